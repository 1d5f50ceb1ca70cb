#pragma once
// The emulator's wire format: a small compact JSON writer for the records it
// sends back, and strict readers for the request bodies it accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/emulator/records.hpp"

namespace tolvane::emulator::wire {

// Appends compact JSON to a string. Commas are placed automatically; keys and
// values must alternate inside objects.
class JsonOut {
 public:
  JsonOut& BeginObject();
  JsonOut& EndObject();
  JsonOut& BeginArray();
  JsonOut& EndArray();
  JsonOut& Key(std::string_view key);
  JsonOut& String(std::string_view text);
  JsonOut& Int(int64_t value);
  JsonOut& Double(double value);
  JsonOut& Bool(bool value);
  JsonOut& Null();
  // Inserts already encoded JSON as one value.
  JsonOut& Raw(std::string_view json);

  [[nodiscard]] const std::string& str() const { return out_; }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// Escapes text as a JSON string, quotes included: quotation mark and
// backslash, control characters, "<", ">", "&", U+2028, U+2029, and every
// byte that is not part of valid UTF-8 (as \ufffd).
void AppendQuoted(std::string& out, std::string_view text);
// The shortest decimal form that reads back to the same double, without an
// exponent from 1e-6 up to 1e21 and with one ("1e+21", "1e-7") outside.
void AppendDouble(std::string& out, double value);

// Records in the key order and with the leave-out-when-empty rules of the API.
void WriteApp(JsonOut& out, const App& app);
void WriteAppInstance(JsonOut& out, const AppInstance& inst);
void WriteCloudlet(JsonOut& out, const Cloudlet& cloudlet);
void WriteCloudletKey(JsonOut& out, const CloudletKey& key);
void WriteUsage(JsonOut& out, const Usage& usage);
// The reply of GetCloudletResourceUsage: {"cloudlet_key":...,"region":...,"usage":{...}}.
void WriteResourceUsage(JsonOut& out, const CloudletKey& key, std::string_view region, const Usage& usage);

// {"message":"..."}: the body of every error reply.
[[nodiscard]] std::string MessageBody(std::string_view message);

// Request bodies. Each reader returns an empty text on success, else the
// reason the body was refused (for a 400 reply). Reading is strict: the body
// must be one JSON object; every known key must hold its JSON type (a null
// leaves the field empty); integers must be integral and in range; unknown
// keys are refused, so a misspelt key in a client shows up at once.
struct LoginRequest {
  std::string Username;
  std::string Password;
};
struct AppRequest {  // NewAppInput and AppFilter
  std::string Region;
  emulator::App App;
};
struct AppKeyRequest {  // DeleteAppInput
  std::string Region;
  AppKey Key;
};
struct AppInstanceRequest {  // NewAppInstanceInput and AppInstanceFilter
  std::string Region;
  AppInstance AppInst;
};
struct AppInstanceKeyRequest {  // DeleteAppInstanceInput
  std::string Region;
  AppInstanceKey Key;
};
struct CloudletRequest {  // CloudletFilter
  std::string Region;
  emulator::Cloudlet Cloudlet;
};

[[nodiscard]] std::string ReadLogin(std::string_view body, LoginRequest& out);
[[nodiscard]] std::string ReadAppRequest(std::string_view body, AppRequest& out);
[[nodiscard]] std::string ReadDeleteApp(std::string_view body, AppKeyRequest& out);
[[nodiscard]] std::string ReadAppInstanceRequest(std::string_view body, AppInstanceRequest& out);
[[nodiscard]] std::string ReadDeleteAppInstance(std::string_view body, AppInstanceKeyRequest& out);
[[nodiscard]] std::string ReadCloudletRequest(std::string_view body, CloudletRequest& out);

// The admin API's bodies, as strictly. A null value is the same as none.
struct FaultsRequest {  // PUT /_emulator/faults
  std::optional<double> Rate;
  std::optional<std::vector<std::string>> Kinds;
  std::optional<uint64_t> Seed;
  std::optional<std::string> Latency;
  std::optional<std::string> Stall;
  std::optional<bool> Login;
};
struct InstanceStateRequest {  // PUT /_emulator/instance-state
  std::string Region;
  AppInstanceKey Key;
  std::string State;
};
[[nodiscard]] std::string ReadFaultsRequest(std::string_view body, FaultsRequest& out);
[[nodiscard]] std::string ReadInstanceStateRequest(std::string_view body, InstanceStateRequest& out);

// One record in the form the writers above give it, as the state file keeps
// it; the usage with its keys in their order.
[[nodiscard]] std::string ReadApp(std::string_view json, App& out);
[[nodiscard]] std::string ReadAppInstance(std::string_view json, AppInstance& out);
[[nodiscard]] std::string ReadCloudlet(std::string_view json, Cloudlet& out);
[[nodiscard]] std::string ReadUsage(std::string_view json, Usage& out);

}  // namespace tolvane::emulator::wire
