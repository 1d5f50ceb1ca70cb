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
// Supported member types: std::string, bool, std::int32_t, std::int64_t,
// double, records (types with Fields), std::vector<T>, std::optional<std::vector<T>>
// (absent list = null), std::optional<std::map<std::string, Value>> and
// std::map<std::string, Value> (generic values), tolvane::Time (RFC 3339).

#include "tolvane/v2/error.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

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
concept Record = requires { Fields<T>::value; };

// The compact JSON text of v. Fails only for a float that is NaN or infinite.
template <typename T>
[[nodiscard]] Result<std::string> Marshal(const T& v);

// Fills `out` from `json`, which must hold exactly one JSON value (surrounding
// whitespace allowed). `out` should start empty; on failure its contents are
// unspecified and callers discard it. The error carries the parser's description.
template <typename T>
[[nodiscard]] Error Unmarshal(std::string_view json, T& out);

// Valid JSON re-indented with two spaces per nesting level and no prefix; a
// blank after each colon; empty {} and [] stay on one line.
[[nodiscard]] Result<std::string> Indent(std::string_view json);

// Calls fn with the exact bytes of each consecutive JSON value in data, without
// the whitespace around them. Values may be separated by any whitespace or, for
// objects, arrays and strings, by nothing. Returns no error at a clean end,
// the parser's description for a malformed or cut-off value, and fn's error
// unchanged when fn fails (which stops the walk).
[[nodiscard]] Error ForEachValue(std::string_view data, const std::function<Error(std::string_view)>& fn);

}  // namespace tolvane::internal::json

// The definitions of the templates above.
#include "internal/json/codec_impl.hpp"  // IWYU pragma: export
