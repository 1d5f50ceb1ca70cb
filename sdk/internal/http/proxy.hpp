#pragma once
// Proxy selection from the environment, by the convention most HTTP stacks
// share rather than libcurl's own: upper case wins, HTTP_PROXY is honoured
// except under CGI, ALL_PROXY is ignored, loopback is never proxied, and
// NO_PROXY entries may carry ports.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::internal::http {

// The proxy settings read from the environment once per connection pool.
struct ProxyConfig {
  std::string HTTPProxy;   // for http:// URLs
  std::string HTTPSProxy;  // for https:// URLs
  std::string NoProxy;     // comma-separated hosts reached directly

  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  // HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and NO_PROXY/no_proxy, the
  // upper-case name first, empty values counting as unset. When REQUEST_METHOD
  // is set (a CGI program, where a client's "Proxy:" request header arrives as
  // HTTP_PROXY), only the lower-case http_proxy is read. Without a lookup the
  // process environment is read.
  [[nodiscard]] static ProxyConfig FromEnvironment(const Lookup& lookup = nullptr);
};

// The proxy for a request to scheme://host:port, or "" for a direct
// connection. host may be in brackets for IPv6; port 0 means the scheme's
// default port.
[[nodiscard]] std::string ProxyFor(const ProxyConfig& cfg, std::string_view scheme, std::string_view host, int port);

}  // namespace tolvane::internal::http
