// ForEachValue: the scanner (byte_scan.cpp) finds where each value of a
// concatenation ends (brackets and strings only, no checking), then the parser
// checks that slice in full before the callback sees it. A value cut off by the end of the input
// (a string or bracket left open) is an error, never a silently dropped value.

#include "internal/json/scan.hpp"

#include "internal/json/byte_scan.hpp"
#include "internal/json/validate.hpp"

namespace tolvane::internal::json {

using detail::skipBlanks;
using detail::valueEnd;

Error ForEachValue(std::string_view data, const std::function<Error(std::string_view)>& fn) {
  const char* d = data.data();
  const std::size_t n = data.size();
  for (std::size_t pos = skipBlanks(d, n, 0); pos < n; pos = skipBlanks(d, n, pos)) {
    const auto [end, cut] = valueEnd(d, n, pos);
    if (cut != simdjson::SUCCESS) return detail::invalidJSON(cut);
    const std::string_view value(d + pos, end - pos);
    if (auto e = detail::validate(value)) return detail::invalidJSON(e);
    if (Error err = fn(value)) return err;
    pos = end;
  }
  return {};
}

Error ForEachValue(PaddedView data, const std::function<Error(PaddedView)>& fn) {
  if (!data.Padded()) {
    return ForEachValue(data.View(), [&](std::string_view value) { return fn(data.Sub(value)); });
  }
  const char* d = data.data();
  const std::size_t n = data.size();
  for (std::size_t pos = skipBlanks(d, n, 0); pos < n; pos = skipBlanks(d, n, pos)) {
    const auto [end, cut] = valueEnd(d, n, pos);
    if (cut != simdjson::SUCCESS) return detail::invalidJSON(cut);
    const PaddedView value(d + pos, end - pos, data.capacity() - pos);
    if (auto e = detail::validate(value.data(), value.size(), value.capacity())) return detail::invalidJSON(e);
    if (Error err = fn(value)) return err;
    pos = end;
  }
  return {};
}

}  // namespace tolvane::internal::json
