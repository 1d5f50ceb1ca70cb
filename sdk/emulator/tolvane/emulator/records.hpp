#pragma once
// The emulator's own copy of the controller's records. It keeps them apart
// from the client library's types on purpose: the emulator checks what a
// client sends independently of the code that sends it.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane::emulator {

struct Flavor {
  std::string Name;
};

struct AppKey {
  std::string Organization;
  std::string Name;
  std::string Version;
  friend bool operator==(const AppKey&, const AppKey&) = default;
};

struct CloudletKey {
  std::string Organization;
  std::string Name;
  friend bool operator==(const CloudletKey&, const CloudletKey&) = default;
};

struct AppInstanceKey {
  std::string Organization;
  std::string Name;
  emulator::CloudletKey CloudletKey;
  friend bool operator==(const AppInstanceKey&, const AppInstanceKey&) = default;
};

struct SecurityRule {
  int64_t PortRangeMax = 0;
  int64_t PortRangeMin = 0;
  std::string Protocol;
  std::string RemoteCIDR;
};

struct ServerlessConfig {
  int64_t MinReplicas = 0;
  int64_t RAM = 0;
  int64_t VCPUs = 0;
};

struct Location {
  double Latitude = 0;
  double Longitude = 0;
};

struct App {
  std::string Message;
  AppKey Key;
  std::string Deployment;
  std::string ImageType;
  std::string ImagePath;
  std::string AccessPorts;
  bool AllowServerless = false;
  Flavor DefaultFlavor;
  emulator::ServerlessConfig ServerlessConfig;
  std::string DeploymentGenerator;
  std::string DeploymentManifest;
  // Absent (null on the wire) and present-but-empty ([]) differ.
  std::optional<std::vector<SecurityRule>> RequiredOutboundConnections;
  std::string GlobalID;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct AppInstance {
  std::string Message;
  AppInstanceKey Key;
  emulator::AppKey AppKey;
  Location CloudletLoc;
  emulator::Flavor Flavor;
  std::string State;
  std::string IngressURL;
  std::string UniqueID;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct Cloudlet {
  std::string Message;
  CloudletKey Key;
  emulator::Location Location;
  std::string IpSupport;
  int32_t NumDynamicIps = 0;
  std::string State;
  emulator::Flavor Flavor;
  std::string PhysicalName;
  std::string Region;
  std::string NotifySrvAddr;
};

// One entry of a cloudlet's resource usage: a number, a text or a boolean.
using UsageValue = std::variant<int64_t, double, std::string, bool>;
using Usage = std::vector<std::pair<std::string, UsageValue>>;

// A cloudlet as the emulator serves it: the record, its manifest and usage.
struct CloudletSeed {
  emulator::Cloudlet Cloudlet;  // Cloudlet.Region is the region it is served in
  std::string Manifest;
  emulator::Usage Usage;
};

}  // namespace tolvane::emulator

#endif  // TOLVANE_CXX20
