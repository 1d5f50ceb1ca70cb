#pragma once
// UnmarshalEach: each value of a concatenation decoded into a fresh record as
// the stream decoders decode them (the batched walk over the leading objects,
// then one reading per value), with the reader's own checks standing in for
// ForEachValue's. The tests and the fuzz targets hold it against ForEachValue
// plus one Unmarshal per value.

#include <string>
#include <string_view>
#include <utility>

#include "internal/json/byte_scan.hpp"
#include "internal/json/padded_view.hpp"
#include "internal/json/read_document.hpp"
#include "internal/json/stream_reader.hpp"
#include "internal/json/validate.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::testing {

// Decodes each consecutive JSON value of data (split as ForEachValue splits
// them) into a fresh T and calls fn(T&&), which returns an Error. Stops at the
// first value that does not decode (malformed, cut off by the end of data, or
// of the wrong type: the reader's error) and at fn's first error (returned
// unchanged). No error at a clean end. A leading run of objects is decoded as
// by UnmarshalLeadingObjects, the rest with one parse per value.
template <typename T, typename Fn>
[[nodiscard]] Error UnmarshalEach(internal::json::PaddedView data, Fn&& fn);

// The same over unpadded text, which is copied once.
template <typename T, typename Fn>
[[nodiscard]] Error UnmarshalEach(std::string_view data, Fn&& fn) {
  namespace json = internal::json;
  // Our own copy, not the thread's scratch buffer: fn may decode too.
  std::string padded;
  padded.reserve(data.size() + json::kPadding);
  padded.assign(data.data(), data.size());
  return UnmarshalEach<T>(json::PaddedView(padded.data(), padded.size(), padded.capacity()), std::forward<Fn>(fn));
}

template <typename T, typename Fn>
Error UnmarshalEach(internal::json::PaddedView data, Fn&& fn) {
  namespace json = internal::json;
  if (!data.Padded()) return UnmarshalEach<T>(data.View(), std::forward<Fn>(fn));
  const char* d = data.data();
  const std::size_t n = data.size();
  auto taken = json::UnmarshalLeadingObjects<T>(data, fn);
  if (!taken) return std::move(taken.error());
  for (std::size_t pos = json::detail::skipBlanks(d, n, *taken); pos < n; pos = json::detail::skipBlanks(d, n, pos)) {
    const auto [end, cut] = json::detail::valueEnd(d, n, pos);
    if (cut != simdjson::SUCCESS) return json::detail::invalidJSON(cut);
    T value{};
    if (Error err = json::Unmarshal(json::PaddedView(d + pos, end - pos, data.capacity() - pos), value)) return err;
    if (Error err = fn(std::move(value))) return err;
    pos = end;
  }
  return {};
}

}  // namespace tolvane::testing
