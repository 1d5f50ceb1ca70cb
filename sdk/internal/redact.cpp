// Redaction of the password in URL text, for logs and error texts.

#include "internal/redact.hpp"

#include <algorithm>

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
  std::size_t colon = std::string_view::npos;
  if (at != std::string_view::npos) {
    colon = authority.substr(0, at).find(':');
    at += start;
  } else {
    // A password holding an unencoded "/", "?" or "#" ends the authority too
    // early: "user:S3CR#ET@host". When what follows the first ":" is no port,
    // the user information runs to the last "@" before the path that follows
    // the next "@".
    std::size_t c = authority.find(':');
    std::string_view after = c == std::string_view::npos ? std::string_view() : authority.substr(c + 1);
    bool port = !after.empty() && std::all_of(after.begin(), after.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    std::size_t next = url.find('@', auth_end);
    if (c == std::string_view::npos || port || next == std::string_view::npos) return std::string(url);
    std::size_t path = url.find('/', next);
    at = url.rfind('@', path == std::string_view::npos ? std::string_view::npos : path - 1);
    colon = c;
  }
  if (colon == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(at));
  return out;
}

}  // namespace tolvane::internal
