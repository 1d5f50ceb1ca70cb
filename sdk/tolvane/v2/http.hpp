#pragma once
// The HTTP pieces a user sees: the settings of an HTTP client, and the outgoing
// request that an AuthProvider puts credentials on.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <chrono>
#include <cstddef>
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
//
// What every request does besides, with any settings:
// - Connecting: a new connection has 30 s for the name lookup, the TCP
//   connect and the TLS handshake together, and 10 s of that for the TLS
//   handshake alone; Timeout still bounds the attempt. TCP keep-alive probes
//   run every 30 s, and a connection idle for 90 s is not reused.
// - Proxies come from the environment, read when a call starts:
//   HTTPS_PROXY/https_proxy for https:// and HTTP_PROXY/http_proxy for
//   http:// URLs (the upper-case name first; under CGI, with REQUEST_METHOD
//   set, only http_proxy), and NO_PROXY/no_proxy, a comma-separated list of
//   hosts reached directly: "*", names (which also match their subdomains;
//   ".example.com" only the subdomains), IP addresses, CIDR ranges, each may
//   carry a ":port". localhost and loopback addresses are never proxied;
//   ALL_PROXY is ignored.
// - Redirects are followed, at most 10, to http:// and https:// URLs only. A
//   307 or 308 repeats the method and body; a 301, 302 or 303 turns a POST into
//   a GET without body. Credentials (the Authorization header) are sent only
//   to the host and port of the request, never to another one a redirect names.
//   No redirect from https to http is followed (the attempt fails), and each
//   hop goes through the proxy (or not) that its own URL calls for.
// - TLS peers are always verified: against CAFile and CAPem when set, and the
//   system's trust store.
//
// MaxResponseBodySize bounds the memory a response takes: a body the caller
// reads (a listing, the login reply) that grows beyond it fails the attempt
// with an error that names this limit, and the attempt is retried like any
// failed one. 1 GiB by default, enough for several million records; 0 means
// no bound. Bodies that are not read (whatever their status, and those that a
// retry follows) are drained: 4 KiB at most, for at most 200 ms after the
// headers. The body of an error status is kept up to 64 KiB for the APIError
// and read for at most 2 s after the headers; what arrived by then is kept.
//
// MaxRecordsPerResponse bounds what a reply decodes into: the records of a
// listing (ShowApps, ShowAppInstances, ShowCloudlets and the others that read
// records), counting the envelopes of a streamed reply and the records
// nested in a record's lists (an App's RequiredOutboundConnections). A reply
// that holds more fails the call, not retried, with an error that names this
// setting. 4,194,304 by default; 0 means no bound. Room for records grows
// only with the records read, never with the size of the body.
//
// Together they bound the memory of a call. While a reply of N bytes is
// read and decoded it takes at most about
//   6·N + 2·S·min(N/2, R)  bytes,
// N up to MaxResponseBodySize and R = MaxRecordsPerResponse: 6·N for the
// body, the parser's index of it (4 bytes a byte at most) and the text the
// records hold; 2·S for each record (S bytes, twice while its list grows),
// of which a reply holds at most one per 2 bytes ("{}"). S is 512 bytes for
// an App, 464 for an AppInstance, 312 for a Cloudlet (64-bit libstdc++); a
// record nested in an App takes 80. The records returned keep S each. The
// worst measured is about 270 bytes per byte of body (a reply of empty App
// records, 4 MB), 340 just past a step of growth. With the defaults (1 GiB,
// 4 Mi records of at most 512 bytes) that is at most about 6 GiB + 4 GiB;
// lower either limit to lower it.
struct HTTPClient {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  std::size_t MaxResponseBodySize = std::size_t{1} << 30;
  std::size_t MaxRecordsPerResponse = std::size_t{1} << 22;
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

#endif  // TOLVANE_CXX20
