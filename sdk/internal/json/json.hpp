#pragma once
// The JSON codec: field tables, the compact writer, the record reader over
// simdjson, the re-indenter and the scanner for concatenated values.
//
// A record declares its fields once by specialising Fields<T>; the writer and
// the reader both walk that table:
//
//   template <> struct Fields<AppKey> {
//     static constexpr auto value = std::make_tuple(
//         Field("organization", &AppKey::Organization),
//         Field("name", &AppKey::Name, kOmitEmpty),
//         Field("version", &AppKey::Version, kOmitEmpty));
//   };
//
// Supported member types: std::string, bool, signed and unsigned integers
// (std::int32_t, std::int64_t, ...), double, records (types with Fields),
// std::vector<T>, std::optional<T> (absent = null; std::optional<std::vector<T>>
// is a list that can be absent), std::map<std::string, T> (keys written in
// ascending order), tolvane::Value (any JSON value) and tolvane::Time (RFC 3339);
// for reading only, a pointer to a record (read into the record it points at).
//
// Writing: compact, keys in table order, a kOmitEmpty field left out when it
// holds "", 0, false, an empty list or map, an absent optional or a null Value;
// records are always written ({} when all their fields are left out).
//
// Reading: the key of a field matches exactly or else ignoring ASCII case;
// unknown keys are skipped (but must be valid JSON); null leaves a text, number,
// boolean, time or record unchanged and makes a list, map or optional absent;
// a value of the wrong type fails the whole decoding.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "tolvane/v2/error.hpp"
#include "tolvane/v2/time.hpp"
#include "tolvane/v2/value.hpp"

namespace tolvane::internal::json {

inline constexpr bool kOmitEmpty = true;

template <typename Owner, typename Member>
struct FieldDef {
  std::string_view key;
  Member Owner::*member;
  bool omit_empty;  // leave the key out when the value is empty ("", 0, false)
};

template <typename Owner, typename Member>
constexpr FieldDef<Owner, Member> Field(std::string_view key, Member Owner::*member, bool omit_empty = false) {
  return {key, member, omit_empty};
}

// Specialise with `static constexpr auto value = std::make_tuple(Field(...), ...);`
template <typename T>
struct Fields;

template <typename T>
concept Record = requires {
  Fields<T>::value;
};

// How many readable bytes the parser needs after the end of the text.
inline constexpr std::size_t kPadding = 64;

// JSON text followed by at least kPadding readable bytes (of any content), so
// the reader parses it where it lies instead of copying it first. A view
// whose buffer is too short is still accepted: it is then copied.
class PaddedView {
 public:
  // data[0, size) is the text; data[0, capacity) must be readable.
  constexpr PaddedView(const char* data, std::size_t size, std::size_t capacity) noexcept
      : data_(data), size_(size), capacity_(capacity) {}

  // The text of s, reserving kPadding spare bytes in s when it has fewer
  // (which reallocates s once). s must stay unchanged while the view is used.
  [[nodiscard]] static PaddedView Of(std::string& s) {
    if (s.capacity() - s.size() < kPadding) s.reserve(s.size() + kPadding);
    return PaddedView(s.data(), s.size(), s.capacity());
  }

  [[nodiscard]] constexpr std::string_view View() const noexcept { return {data_, size_}; }
  [[nodiscard]] constexpr const char* data() const noexcept { return data_; }
  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
  [[nodiscard]] constexpr std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] constexpr bool Padded() const noexcept { return capacity_ >= size_ && capacity_ - size_ >= kPadding; }

  // The part of this text that `part` (a view into it) covers; the rest of the
  // buffer stays readable after it and serves as its padding.
  [[nodiscard]] constexpr PaddedView Sub(std::string_view part) const noexcept {
    const auto offset = static_cast<std::size_t>(part.data() - data_);
    return PaddedView(part.data(), part.size(), capacity_ - offset);
  }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t capacity_;
};

// The compact JSON text of v. Fails for a float that is NaN or infinite and
// for a Time whose year lies outside 0000 to 9999.
template <typename T>
[[nodiscard]] Result<std::string> Marshal(const T& v);

// Fills `out` from `json`, which must hold exactly one JSON value (surrounding
// whitespace allowed). `out` should start empty; on failure its contents are
// unspecified and callers discard it. The error carries the parser's description.
// Besides records, `out` may be any supported member type: a std::vector<T>
// of records for a top-level array, a Value, a map. A top-level null leaves a
// record unchanged.
template <typename T>
[[nodiscard]] Error Unmarshal(std::string_view json, T& out);
// The same, parsing the padded text in place (no copy of the body).
template <typename T>
[[nodiscard]] Error Unmarshal(PaddedView json, T& out);

// Decodes each consecutive JSON value of data (split as ForEachValue splits
// them) into a fresh T and calls fn(T&&), which returns an Error. Stops at the
// first value that does not decode (malformed, cut off by the end of data, or
// of the wrong type: the reader's error) and at fn's first error (returned
// unchanged). No error at a clean end. The reader's own checks stand in for
// ForEachValue's. A leading run of objects is decoded as by
// UnmarshalLeadingObjects (below), the rest with one parse per value.
template <typename T, typename Fn>
[[nodiscard]] Error UnmarshalEach(PaddedView data, Fn&& fn);
// The same over unpadded text, which is copied once.
template <typename T, typename Fn>
[[nodiscard]] Error UnmarshalEach(std::string_view data, Fn&& fn);

// The fast front of a stream decoder. Decodes the values at the start of data
// that are objects into fresh Ts and calls fn(T&&), which returns an Error,
// parsing the text a batch of values at a time (simdjson's document stream)
// rather than value by value. It stops before the first value it cannot take:
// one that is not an object, is malformed or cut off, does not decode into T,
// or one before which the text holds anything but blanks. Returns the offset
// just past the last value it took (0 when it took none); the caller goes on
// from there its own way (ForEachValue, UnmarshalEach), so a failure is
// always described by the caller's path. A value it takes is one
// that Unmarshal and ForEachValue's check accept on their own, decoded as
// Unmarshal decodes it. fn's error ends the walk and is returned unchanged.
// fn may take a second argument, the offset in data where the value begins
// (for sizing a result by the bytes per value so far). Gives 0 (nothing
// taken) for unpadded text and for a T that is no record.
template <typename T, typename Fn>
[[nodiscard]] Result<std::size_t> UnmarshalLeadingObjects(PaddedView data, Fn&& fn);
// The same, decoding each value into what fresh() gives instead of T{} (a T
// whose pointer members lead into the caller's own storage, say: a member
// that points at a record is read into that record). A value that then does
// not decode is dropped with fn never called for it.
template <typename T, typename Fn, typename Fresh>
[[nodiscard]] Result<std::size_t> UnmarshalLeadingObjects(PaddedView data, Fn&& fn, Fresh&& fresh);

// Valid JSON re-indented with two spaces per nesting level and no prefix; a
// blank after each colon; empty {} and [] stay on one line; strings are copied
// as they stand (escapes kept). Invalid JSON gives an error.
[[nodiscard]] Result<std::string> Indent(std::string_view json);

// Calls fn with the exact bytes of each consecutive JSON value in data, without
// the whitespace around them. Values may be separated by any whitespace or, for
// objects, arrays and strings, by nothing. Returns no error at a clean end,
// the parser's description for a malformed or cut-off value, and fn's error
// unchanged when fn fails (which stops the walk). Each value is checked before
// fn sees it; what follows it is not examined before fn returns.
[[nodiscard]] Error ForEachValue(std::string_view data, const std::function<Error(std::string_view)>& fn);
// The same over padded text; each value comes as a view into data that keeps
// the rest of data as its padding, so Unmarshal(value, out) parses in place.
[[nodiscard]] Error ForEachValue(PaddedView data, const std::function<Error(PaddedView)>& fn);

}  // namespace tolvane::internal::json

// The definitions of the templates above.
#include "internal/json/codec_impl.hpp"  // IWYU pragma: export
