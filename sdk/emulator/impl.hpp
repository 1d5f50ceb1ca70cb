#pragma once
// The emulator's private implementation, shared by its units: the public API
// and its lifecycle (emulator.cpp), the request handlers (handlers.cpp), the
// routes under /_emulator/ (page.cpp) and fault injection (faults.cpp).
// Connections are the server's (http_server).

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "emulator/emulator.hpp"
#include "emulator/http_server.hpp"
#include "emulator/record.hpp"
#include "emulator/store.hpp"

namespace tolvane::emulator {

using SteadyClock = std::chrono::steady_clock;

enum class Endpoint {
  Login,
  CreateApp,
  ShowApp,
  DeleteApp,
  CreateAppInst,
  ShowAppInst,
  RefreshAppInst,
  DeleteAppInst,
  ShowCloudlet,
  GetCloudletManifest,
  GetCloudletResourceUsage,
};

// The endpoint a path names, or nullopt.
[[nodiscard]] std::optional<Endpoint> FindEndpoint(std::string_view path);

struct ScriptedReply {
  int Status;
  std::string Body;
  int Remaining;
};

class Emulator::Impl {
 public:
  explicit Impl(EmulatorOptions options);
  ~Impl() { Stop(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Error Start();
  void Stop();

  // ---- request handling (handlers.cpp)
  // The checks a head passes before its body is read: method, path,
  // credentials, framing and type. A reply when one fails.
  std::optional<http::Reply> OnHead(const http::RequestHead& head);
  http::Reply OnRequest(const http::Request& request);
  http::Reply OnRefused(int status, std::string_view message, const http::RequestHead* head);

  // ---- fault injection (faults.cpp)
  // A fault for the next request, or none; counted.
  std::optional<FaultKind> DrawFault();
  // What the fault makes of a request; nullopt: carry the request out, then
  // pass its reply to AfterFault.
  std::optional<http::Reply> BeforeRequest(FaultKind kind);
  void AfterFault(FaultKind kind, http::Reply& reply) const;

  // ---- the routes under /_emulator/ (page.cpp)
  struct AdminRoute {
    std::string_view Path;
    std::string_view Method;
    bool Token;  // needs the controller's token
    http::Reply (*Serve)(Impl& emu, const http::Request& request);
  };
  [[nodiscard]] static bool IsAdminPath(std::string_view path);
  [[nodiscard]] static const AdminRoute* FindAdminRoute(std::string_view path);
  std::optional<http::Reply> AdminHead(const http::RequestHead& head);
  http::Reply Admin(const http::Request& request);

  EmulatorOptions opts_;
  Store store_;
  Recorder recorder_;
  std::atomic<bool> recordFailed_{false};

  mutable std::mutex countMu_;
  std::map<std::string, int64_t> counts_;
  FaultStats faults_;

  std::mutex tokenMu_;  // login tokens and their expiry
  std::unordered_map<std::string, SteadyClock::time_point> tokens_;

  std::mutex hookMu_;  // test hooks
  std::optional<std::string> failNextCreate_;
  std::map<std::string, std::deque<ScriptedReply>> scripted_;

  std::mutex rngMu_;
  std::mt19937_64 rng_;

  std::atomic<uint64_t> showAppTurn_{0};
  std::atomic<uint64_t> showInstTurn_{0};
  std::string manifestModified_;

  std::unique_ptr<http::Server> server_;
  std::mutex lifecycleMu_;  // Start and Stop may come from different threads
  bool started_ = false;
  int port_ = 0;
  std::string baseURL_;

 private:
  bool authorized(const http::RequestHead& head);
  // Writes the request's log line and its record once its reply is out (or
  // dropped).
  void logWhenDone(http::Reply& reply, const http::RequestHead* head, std::optional<FaultKind> fault,
                   std::string_view body = {});
  http::Reply carryOut(Endpoint ep, const http::Request& request);

  http::Reply login(const std::string& body);
  http::Reply createApp(const std::string& body);
  http::Reply showApp(const std::string& body);
  http::Reply deleteApp(const std::string& body);
  http::Reply createAppInst(const std::string& body);
  http::Reply showAppInst(const std::string& body);
  http::Reply refreshAppInst(const std::string& body);
  http::Reply deleteAppInst(const std::string& body);
  http::Reply showCloudlet(const std::string& body);
  http::Reply getCloudletManifest(const std::string& body);
  http::Reply getCloudletResourceUsage(const std::string& body);
  // Show replies: the records as an array or an envelope stream.
  http::Reply records(std::atomic<uint64_t>& turn, std::vector<std::string> records, std::string_view what) const;
};

// A reply with a JSON body; an error's body is {"message":...}.
[[nodiscard]] http::Reply JSONReply(int status, std::string body);
[[nodiscard]] http::Reply ErrorReply(int status, std::string_view message);
// A stream of JSON values, one per line and one write each.
[[nodiscard]] http::Reply LinesReply(std::vector<std::string> lines);

}  // namespace tolvane::emulator
