#pragma once
// The compact writer: Marshal and the templates that walk a record's field
// table. Encoding needs no parser, so nothing here includes simdjson.
//
// Writing: compact, keys in table order, a kOmitEmpty field left out when it
// holds "", 0, false, an empty list or map, an absent optional or a null Value;
// records are always written ({} when all their fields are left out).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/json/fields.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/time.hpp"
#include "tolvane/v2/value.hpp"

namespace tolvane::internal::json {

// The compact JSON text of v. Fails for a float that is NaN or infinite and
// for a Time whose year lies outside 0000 to 9999.
template <typename T>
[[nodiscard]] Result<std::string> Marshal(const T& v);

namespace detail {

void writeString(std::string& out, std::string_view s);
void writeInt(std::string& out, std::int64_t v);
void writeUint(std::string& out, std::uint64_t v);
[[nodiscard]] bool writeDouble(std::string& out, double v, Error& err);
[[nodiscard]] bool writeTime(std::string& out, const Time& t, Error& err);
[[nodiscard]] bool writeValue(std::string& out, const Value& v, Error& err);

// Appends s between quotes. s must need no escaping.
inline void appendQuoted(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.append(s.size() + 2, '"');
  std::char_traits<char>::copy(out.data() + at + 1, s.data(), s.size());
}

// Whether a key is written as it is: printable ASCII other than the bytes
// writeString escapes. The field tables' keys are checked when compiled.
constexpr bool isPlainKey(std::string_view key) {
  for (const char c : key) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// `,"key":` for field I of T, made when compiled, so that a key goes out in
// one append (without the comma for a record's first field).
template <Record T, std::size_t I>
constexpr auto makeKeyText() {
  constexpr std::string_view key = std::get<I>(Fields<T>::value).key;
  static_assert(isPlainKey(key), "a field key that needs escaping");
  std::array<char, key.size() + 4> t{};
  t[0] = ',';
  t[1] = '"';
  for (std::size_t i = 0; i < key.size(); ++i) t[2 + i] = key[i];
  t[key.size() + 2] = '"';
  t[key.size() + 3] = ':';
  return t;
}

template <Record T, std::size_t I>
inline constexpr auto kKeyText = makeKeyText<T, I>();

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value || IsStringMap<typename T::value_type>::value) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else {
    return false;  // records and times are never left out
  }
}

template <typename T>
bool encode(std::string& out, const T& v, Error& err);

template <typename T, std::size_t I>
bool encodeField(std::string& out, const T& v, bool& first, Error& err) {
  constexpr auto& f = std::get<I>(Fields<T>::value);
  const auto& member = v.*(f.member);
  if (f.omit_empty && isEmpty(member)) return true;
  constexpr auto& text = kKeyText<T, I>;
  const std::size_t skip = first ? 1 : 0;
  out.append(text.data() + skip, text.size() - skip);
  first = false;
  return encode(out, member, err);
}

template <typename T>
bool encode(std::string& out, const T& v, Error& err) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    writeString(out, v);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    writeInt(out, v);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    writeUint(out, v);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return writeDouble(out, v, err);
  } else if constexpr (std::is_same_v<T, Time>) {
    return writeTime(out, v, err);
  } else if constexpr (std::is_same_v<T, Value>) {
    return writeValue(out, v, err);
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::value)>>;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (encodeField<T, I>(out, v, first, err) && ...);
    }(std::make_index_sequence<n>{});
    out.push_back('}');
    return ok;
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      if (!encode(out, e, err)) return false;
    }
    out.push_back(']');
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out.append("null");
      return true;
    }
    return encode(out, *v, err);
  } else if constexpr (IsStringMap<T>::value) {
    // std::map keeps its keys in ascending byte order.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      writeString(out, key);
      out.push_back(':');
      if (!encode(out, e, err)) return false;
    }
    out.push_back('}');
    return true;
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON writer");
    return false;
  }
}

}  // namespace detail

template <typename T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  out.reserve(256);
  Error err;
  if (!detail::encode(out, v, err)) return Unexpected(std::move(err));
  return out;
}

}  // namespace tolvane::internal::json
