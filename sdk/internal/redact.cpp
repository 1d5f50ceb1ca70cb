#include "internal/redact.hpp"

namespace tolvane::internal {

std::string RedactURL(std::string_view url) {
  // Parsed by hand rather than by a URL library so that even a malformed URL
  // never leaks its password, and a URL without one is left byte for byte.
  std::size_t scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t auth_end = url.find_first_of("/?#", start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(start, auth_end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(start + at));
  return out;
}

}  // namespace tolvane::internal
