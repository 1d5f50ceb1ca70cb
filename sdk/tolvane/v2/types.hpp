#pragma once
// The records that travel between the library and the controller, the
// envelopes that wrap returned records, and APIError.
//
// Records are plain values. Their JSON forms (key names, order, which keys are
// left out when empty) are declared once, in internal/types_json.hpp.
//
// Several members share the name of their type (AppInstance::Flavor of type
// Flavor); inside such records the type is spelled tolvane::Flavor.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/error.hpp"
#include "tolvane/v2/time.hpp"
#include "tolvane/v2/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
inline namespace v2 {

// The message the controller may put into a returned record instead of data.
// Embedded first in App, AppInstance and Cloudlet; its "message" key belongs
// to the enclosing JSON object.
struct msg {
  std::string Message{};

  [[nodiscard]] const std::string& GetMessage() const noexcept { return Message; }
  bool operator==(const msg&) const = default;
};

struct Flavor {
  std::string Name{};
  bool operator==(const Flavor&) const = default;
};

// Identifies an application.
struct AppKey {
  std::string Organization{};
  std::string Name{};
  std::string Version{};
  bool operator==(const AppKey&) const = default;
};

// Identifies a cloudlet.
struct CloudletKey {
  std::string Organization{};
  std::string Name{};
  bool operator==(const CloudletKey&) const = default;
};

// Identifies an application instance.
struct AppInstanceKey {
  std::string Organization{};
  std::string Name{};
  tolvane::CloudletKey CloudletKey{};
  bool operator==(const AppInstanceKey&) const = default;
};

// One required outbound connection of an application. The maximum port comes
// first on the wire, so it comes first here.
struct SecurityRule {
  std::int64_t PortRangeMax = 0;
  std::int64_t PortRangeMin = 0;
  std::string Protocol{};
  std::string RemoteCIDR{};
  bool operator==(const SecurityRule&) const = default;
};

struct ServerlessConfig {
  std::int64_t MinReplicas = 0;
  std::int64_t RAM = 0;
  std::int64_t VCPUs = 0;
  bool operator==(const ServerlessConfig&) const = default;
};

// Position of an instance's cloudlet.
struct CloudletLoc {
  double Latitude = 0;
  double Longitude = 0;
  bool operator==(const CloudletLoc&) const = default;
};

// Position of a cloudlet.
struct Location {
  double Latitude = 0;
  double Longitude = 0;
  bool operator==(const Location&) const = default;
};

// An application.
struct App : msg {
  AppKey Key{};
  std::string Deployment{};
  std::string ImageType{};
  std::string ImagePath{};
  std::string AccessPorts{};
  bool AllowServerless = false;
  Flavor DefaultFlavor{};
  tolvane::ServerlessConfig ServerlessConfig{};
  std::string DeploymentGenerator{};
  std::string DeploymentManifest{};
  // Absent (written as null) differs from present and empty (written as []).
  std::optional<std::vector<SecurityRule>> RequiredOutboundConnections{};
  std::string GlobalID{};
  // As the controller writes them; never interpreted.
  std::string CreatedAt{};
  std::string UpdatedAt{};
  bool operator==(const App&) const = default;
};

// An application deployed on a cloudlet.
struct AppInstance : msg {
  AppInstanceKey Key{};
  tolvane::AppKey AppKey{};
  tolvane::CloudletLoc CloudletLoc{};
  tolvane::Flavor Flavor{};
  std::string State{};
  std::string IngressURL{};
  std::string UniqueID{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
  bool operator==(const AppInstance&) const = default;
};

// An operator's edge site.
struct Cloudlet : msg {
  CloudletKey Key{};
  tolvane::Location Location{};
  std::string IpSupport{};
  std::int32_t NumDynamicIps = 0;
  std::string State{};
  tolvane::Flavor Flavor{};
  std::string PhysicalName{};
  std::string Region{};
  std::string NotifySrvAddr{};
  bool operator==(const Cloudlet&) const = default;
};

// Request bodies. Creation and deletion bodies put the region first, filters last.

struct NewAppInput {
  std::string Region{};
  tolvane::App App{};
  bool operator==(const NewAppInput&) const = default;
};

struct AppFilter {
  tolvane::App App{};
  std::string Region{};
  bool operator==(const AppFilter&) const = default;
};

struct DeleteAppInput {
  // A deletion carries only the application's key.
  struct AppRef {
    AppKey Key{};
    bool operator==(const AppRef&) const = default;
  };
  std::string Region{};
  AppRef App{};
  bool operator==(const DeleteAppInput&) const = default;
};

struct NewAppInstanceInput {
  std::string Region{};
  AppInstance AppInst{};
  bool operator==(const NewAppInstanceInput&) const = default;
};

struct AppInstanceFilter {
  tolvane::AppInstance AppInstance{};
  std::string Region{};
  bool operator==(const AppInstanceFilter&) const = default;
};

struct DeleteAppInstanceInput {
  // A deletion carries only the instance's key.
  struct AppInstRef {
    AppInstanceKey Key{};
    bool operator==(const AppInstRef&) const = default;
  };
  std::string Region{};
  AppInstRef AppInst{};
  bool operator==(const DeleteAppInstanceInput&) const = default;
};

struct CloudletFilter {
  tolvane::Cloudlet Cloudlet{};
  std::string Region{};
  bool operator==(const CloudletFilter&) const = default;
};

// Replies that come as one plain JSON object.

struct CloudletManifest {
  std::string Manifest{};
  Time LastModified{};
  bool operator==(const CloudletManifest&) const = default;
};

struct CloudletResourceUsage {
  tolvane::CloudletKey CloudletKey{};
  std::string Region{};
  // Absent (or null) differs from an empty object.
  std::optional<std::map<std::string, Value>> Usage{};
  bool operator==(const CloudletResourceUsage&) const = default;
};

// Envelopes: each value of a streamed reply is
// {"result":{"message":...,"code":...},"data":{...}}, either part optional.

struct ResultResponse {
  struct Detail {
    std::string Message{};
    std::int64_t Code = 0;
    bool operator==(const Detail&) const = default;
  };
  Detail Result{};

  [[nodiscard]] std::int64_t GetCode() const noexcept { return Result.Code; }
  [[nodiscard]] const std::string& GetMessage() const noexcept { return Result.Message; }
  // Whether the result part reports a failure: a message with a code outside
  // 200 to 399, the same test the stream decoder applies to its final status.
  [[nodiscard]] bool IsError() const noexcept {
    return !Result.Message.empty() && Result.Code != 0 && (Result.Code < 200 || Result.Code > 399);
  }
  bool operator==(const ResultResponse&) const = default;
};

// One envelope over App, AppInstance or Cloudlet.
template <typename T>
struct Response : ResultResponse {
  T Data{};

  // The envelope carries a controller message in Data rather than a record.
  [[nodiscard]] bool IsMessage() const noexcept { return !Data.GetMessage().empty(); }
  [[nodiscard]] bool HasData() const noexcept { return !IsMessage(); }
  bool operator==(const Response&) const = default;
};

// A decoded envelope stream with its resulting status and the failures found
// in data messages.
template <typename T>
struct Responses {
  std::vector<Response<T>> Responses{};
  std::int64_t StatusCode = 0;
  std::vector<tolvane::Error> Errors{};

  [[nodiscard]] bool IsSuccessful() const noexcept { return Errors.empty() && StatusCode >= 200 && StatusCode <= 399; }
  // No error when successful; otherwise an APIError with the status and GetMessages().
  [[nodiscard]] tolvane::Error Error() const;
  // Per envelope, in order: its data message (when it is a message), then its
  // result message (when not empty).
  [[nodiscard]] std::vector<std::string> GetMessages() const;
  // The records of the envelopes that carry data, in order.
  [[nodiscard]] std::vector<T> GetData() const&;
  [[nodiscard]] std::vector<T> GetData() &&;
};

// What the controller refused: an HTTP status (or one derived from the reply)
// and the messages that explain it. Immutable once built; handed out inside an
// Error, found again with As<APIError>(err).
class APIError final : public ErrorValue {
 public:
  APIError(std::int64_t statusCode, std::vector<std::string> messages, std::string body = {}, std::string code = {});

  std::int64_t StatusCode = 0;
  std::string Code;  // set by no path of this library; kept for the wire form
  std::vector<std::string> Messages;
  std::string Body;  // raw bytes of the error reply; never part of the text

  // "API error: " + {"status_code":..,"code":..,"messages":[..]}, "code" and
  // "messages" only when not empty.
  [[nodiscard]] std::string Message() const override;
  [[nodiscard]] std::string Error() const { return Message(); }
};

// An Error whose node is a new APIError.
[[nodiscard]] tolvane::Error NewAPIError(std::int64_t statusCode, std::vector<std::string> messages,
                                         std::string body = {});

// Definitions of the envelope templates. The library instantiates them once
// for App, AppInstance and Cloudlet.
template <typename T>
std::vector<std::string> Responses<T>::GetMessages() const {
  std::vector<std::string> out;
  for (const auto& r : Responses) {
    if (r.IsMessage()) out.push_back(r.Data.GetMessage());
    if (!r.Result.Message.empty()) out.push_back(r.Result.Message);
  }
  return out;
}

template <typename T>
tolvane::Error Responses<T>::Error() const {
  if (IsSuccessful()) return {};
  return NewAPIError(StatusCode, GetMessages());
}

template <typename T>
std::vector<T> Responses<T>::GetData() const& {
  std::vector<T> out;
  for (const auto& r : Responses) {
    if (r.HasData()) out.push_back(r.Data);
  }
  return out;
}

template <typename T>
std::vector<T> Responses<T>::GetData() && {
  std::vector<T> out;
  out.reserve(Responses.size());
  for (auto& r : Responses) {
    if (r.HasData()) out.push_back(std::move(r.Data));
  }
  return out;
}

extern template struct Responses<App>;
extern template struct Responses<AppInstance>;
extern template struct Responses<Cloudlet>;

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
