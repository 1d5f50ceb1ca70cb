// Proxy selection: the environment read once, and the proxy (or none) for one
// scheme, host and port.

#include "internal/http/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolvane::internal::http {

namespace {

// An IP address in its 16-byte form; IPv4 as IPv4-mapped IPv6, so that
// "::ffff:10.0.0.1" and "10.0.0.1" compare equal.
using IP = std::array<std::uint8_t, 16>;

std::optional<IP> parseIP(const std::string& s) {
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    // in_addr is in network byte order, so the first octet lands in ip[12], where isLoopback looks
    // for 127.
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const IP& ip) {
  static constexpr std::uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(kV4Prefix), std::end(kV4Prefix), ip.begin());
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  IP one{};
  one[15] = 1;
  return ip == one;
}

// Compares the leading bits of two addresses, byte by byte, masking the last one when it is only
// partly covered. With 10 bits, byte 0 is compared under 0xff and byte 1 under 0xc0. Zero bits
// match every address.
bool prefixMatch(const IP& a, const IP& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string stripBrackets(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// "host:port" or "[v6]:port" into host and port; nullopt when there is no
// single port separator (a bare IPv6 address has several colons).
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& s) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    // A port has to follow the bracket: "[2001:db8::1]:8443" gives "2001:db8::1" and "8443".
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::make_pair(s.substr(1, close - 1), s.substr(close + 2));
  }
  std::size_t colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return std::nullopt;
  return std::make_pair(s.substr(0, colon), s.substr(colon + 1));
}

// Whether NO_PROXY says to reach host (lower case, no brackets) on port directly.
bool bypassed(std::string_view noProxy, const std::string& host, const std::string& port) {
  std::optional<IP> ip = parseIP(host);
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string entry = lower(trim(noProxy.substr(0, comma)));
    // Without a comma, substr(0, npos) above took the whole rest, so the list becomes empty and
    // the loop ends after this entry.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // Address ranges: "10.0.0.0/8", "fd00::/8"; ports do not apply.
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<IP> net = parseIP(entry.substr(0, slash));
      std::string bitsText = entry.substr(slash + 1);
      bool digits = !bitsText.empty() && bitsText.size() <= 3 &&
                    std::all_of(bitsText.begin(), bitsText.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
      if (!net || !digits) continue;
      int bits = std::atoi(bitsText.c_str());
      if (bits > (isV4(*net) ? 32 : 128)) continue;
      if (ip && prefixMatch(*ip, *net, isV4(*net) ? bits + 96 : bits)) return true;
      continue;
    }

    std::string entryHost = entry;
    std::string entryPort;
    if (auto hp = splitHostPort(entry)) {
      if (hp->first.empty()) continue;  // ":80" names no host
      entryHost = stripBrackets(hp->first);
      entryPort = hp->second;
    }
    if (std::optional<IP> entryIP = parseIP(entryHost)) {
      // Addresses compare by their bytes, so two spellings of one IPv6 address are equal.
      if (ip && *ip == *entryIP && (entryPort.empty() || entryPort == port)) return true;
      continue;
    }
    // Domains: "example.com" matches itself and its subdomains; ".example.com"
    // and "*.example.com" only the subdomains.
    if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 1);
    if (entryHost.empty()) continue;
    bool matchesItself = entryHost.front() != '.';
    // The dot makes the suffix test stop at a label boundary: ".example.com" ends "a.example.com"
    // but not "myexample.com". The host itself is then compared without that dot.
    if (matchesItself) entryHost = std::string(1, '.').append(entryHost);
    bool suffix = host.size() >= entryHost.size() &&
                  host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0;
    if ((suffix || (matchesItself && host == std::string_view(entryHost).substr(1))) &&
        (entryPort.empty() || entryPort == port)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const Lookup& lookup) {
  auto get = [&](const char* name) -> std::string {
    if (lookup) return lookup(name).value_or("");
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  auto first = [&](const char* upper, const char* lowerName) {
    std::string v = get(upper);
    return v.empty() ? get(lowerName) : v;
  };
  ProxyConfig cfg;
  cfg.HTTPSProxy = first("HTTPS_PROXY", "https_proxy");
  // HTTPS_PROXY needs no such exception, since a "Proxy:" header can only arrive as HTTP_PROXY.
  cfg.HTTPProxy = get("REQUEST_METHOD").empty() ? first("HTTP_PROXY", "http_proxy") : get("http_proxy");
  cfg.NoProxy = first("NO_PROXY", "no_proxy");
  return cfg;
}

// Picks the proxy by scheme first, then rules out loopback, and consults NO_PROXY last, so no
// setting can send loopback through a proxy. The proxy's text is returned just as the environment
// gave it.
std::string ProxyFor(const ProxyConfig& cfg, std::string_view scheme, std::string_view host, int port) {
  // Most environments name no proxy at all; every attempt asks.
  if (cfg.HTTPProxy.empty() && cfg.HTTPSProxy.empty()) return "";
  std::string s = lower(scheme);
  const std::string* proxy = s == "https" ? &cfg.HTTPSProxy : s == "http" ? &cfg.HTTPProxy : nullptr;
  if (proxy == nullptr || proxy->empty()) return "";
  std::string h = stripBrackets(lower(host));
  if (h.empty() || h == "localhost") return "";
  if (std::optional<IP> ip = parseIP(h); ip && isLoopback(*ip)) return "";
  if (port == 0) port = s == "https" ? 443 : 80;
  if (bypassed(cfg.NoProxy, h, std::to_string(port))) return "";
  return *proxy;
}

}  // namespace tolvane::internal::http
