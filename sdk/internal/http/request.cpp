// The header operations of an outgoing Request (names compared without regard
// to ASCII case).

#include "tolvane/v2/http.hpp"

#include <algorithm>

#include "internal/ascii.hpp"

namespace tolvane {
inline namespace v2 {

void Request::SetHeader(std::string_view name, std::string_view value) {
  // Replace the first value in place so the header keeps its position, and drop the rest.
  auto first = std::find_if(Header.begin(), Header.end(),
                            [&](const auto& h) { return internal::equalFoldASCII(h.first, name); });
  if (first == Header.end()) {
    Header.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second.assign(value.data(), value.size());
  Header.erase(std::remove_if(std::next(first), Header.end(),
                              [&](const auto& h) { return internal::equalFoldASCII(h.first, name); }),
               Header.end());
}

std::optional<std::string> Request::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (internal::equalFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

void Request::DelHeader(std::string_view name) {
  Header.erase(std::remove_if(Header.begin(), Header.end(),
                              [&](const auto& h) { return internal::equalFoldASCII(h.first, name); }),
               Header.end());
}

}  // namespace v2
}  // namespace tolvane
