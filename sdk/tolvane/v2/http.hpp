#pragma once
// The HTTP pieces a user sees: the settings of an HTTP client, and the outgoing
// request that an AuthProvider puts credentials on.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {
inline namespace v2 {

// The HTTP settings a user chooses for the controller calls of a Client (and
// for the login of UsernamePasswordProvider).
//
// Timeout bounds each attempt of a call as a whole (connect, send, wait for
// the answer, read it); 0 means no bound. We apply it to every attempt of
// every controller call, so a controller that accepts a connection and never
// answers cannot hang a call forever; the retries and the context still bound
// the call as a whole.
struct HTTPClient {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  // Extra trust for TLS: a CA bundle file, or PEM text held in memory. Both
  // empty means the system's trust store. Peer verification is always on.
  std::string CAFile;
  std::string CAPem;
};

// An outgoing HTTP request. Header names compare ASCII case-insensitively.
class Request {
 public:
  Request() = default;
  Request(std::string method, std::string url, std::optional<std::string> body = std::nullopt)
      : Method(std::move(method)), URL(std::move(url)), Body(std::move(body)) {}

  std::string Method;
  std::string URL;
  std::optional<std::string> Body;  // absent: a request without a body
  std::vector<std::pair<std::string, std::string>> Header;

  // Sets a header, replacing every earlier value of that name.
  void SetHeader(std::string_view name, std::string_view value);
  // The first value of a header, or nullopt.
  [[nodiscard]] std::optional<std::string> GetHeader(std::string_view name) const;
  void DelHeader(std::string_view name);
};

}  // namespace v2
}  // namespace tolvane
