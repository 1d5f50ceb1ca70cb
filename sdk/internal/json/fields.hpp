#pragma once
// The field tables of the wire records and the type traits that the writer
// and the reader share. No parser here: a unit that only encodes sees this,
// the writer and nothing of the reader.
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
// for reading only, a pointer to a record, never null (read into the record it
// points at).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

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

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename A>
struct IsStringMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <typename V, typename A>
struct IsStringMap<std::map<std::string, V, std::less<>, A>> : std::true_type {};

template <typename T>
inline constexpr bool kUnsupported = false;

}  // namespace detail
}  // namespace tolvane::internal::json
