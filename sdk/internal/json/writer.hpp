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

// The text being written. Bytes go straight into the string's storage, which
// is sized ahead and grows by doubling: a check of room and a copy of text
// whose length is known when compiled come down to a compare and a few moves
// (std::string's append is a call each time). Take gives the string, cut to
// the length written.
class Out {
 public:
  explicit Out(std::size_t size) : s_(size, '\0'), p_(s_.data()), end_(p_ + size) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Room for n more bytes at Next().
  void Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]] grow(n);
  }
  char* Next() { return p_; }
  void Advance(std::size_t n) { p_ += n; }
  std::size_t Size() const { return static_cast<std::size_t>(p_ - s_.data()); }
  char& At(std::size_t pos) { return s_[pos]; }

  void Put(char c) {
    Room(1);
    *p_++ = c;
  }
  void Put(std::string_view t) {
    Room(t.size());
    std::char_traits<char>::copy(p_, t.data(), t.size());
    p_ += t.size();
  }
  // Text whose length is known when compiled: a copy of that many bytes.
  template <std::size_t N>
  void Put(const std::array<char, N>& t) {
    Room(N);
    std::char_traits<char>::copy(p_, t.data(), N);
    p_ += N;
  }
  template <std::size_t N>
  void Put(const char (&t)[N]) {
    Room(N - 1);
    std::char_traits<char>::copy(p_, t, N - 1);
    p_ += N - 1;
  }

  std::string Take() {
    s_.resize(Size());
    return std::move(s_);
  }

 private:
  void grow(std::size_t n);

  std::string s_;
  char* p_;
  char* end_;
};

void writeString(Out& out, std::string_view s);
void writeInt(Out& out, std::int64_t v);
void writeUint(Out& out, std::uint64_t v);
[[nodiscard]] bool writeDouble(Out& out, double v, Error& err);
[[nodiscard]] bool writeTime(Out& out, const Time& t, Error& err);
[[nodiscard]] bool writeValue(Out& out, const Value& v, Error& err);

// Whether a key is written as it is: printable ASCII other than the bytes
// writeString escapes. The field tables' keys are checked when compiled.
constexpr bool isPlainKey(std::string_view key) {
  for (const char c : key) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// `,"key":` for field I of T, made when compiled, so that a key goes out in
// one copy of a known length.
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
bool encode(Out& out, const T& v, Error& err);

template <typename T, std::size_t I>
bool encodeField(Out& out, const T& v, Error& err) {
  constexpr auto& f = std::get<I>(Fields<T>::value);
  const auto& member = v.*(f.member);
  if (f.omit_empty && isEmpty(member)) return true;
  out.Put(kKeyText<T, I>);
  return encode(out, member, err);
}

template <typename T>
bool encode(Out& out, const T& v, Error& err) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    writeString(out, v);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v) {
      out.Put("true");
    } else {
      out.Put("false");
    }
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
    // Every field written goes out as `,"key":value`; the comma of the first
    // one becomes the opening brace.
    const std::size_t open = out.Size();
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::value)>>;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (encodeField<T, I>(out, v, err) && ...);
    }(std::make_index_sequence<n>{});
    if (out.Size() == open) {
      out.Put('{');
    } else {
      out.At(open) = '{';
    }
    out.Put('}');
    return ok;
  } else if constexpr (IsVector<T>::value) {
    out.Put('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.Put(',');
      first = false;
      if (!encode(out, e, err)) return false;
    }
    out.Put(']');
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out.Put("null");
      return true;
    }
    return encode(out, *v, err);
  } else if constexpr (IsStringMap<T>::value) {
    // std::map keeps its keys in ascending byte order.
    out.Put('{');
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) out.Put(',');
      first = false;
      writeString(out, key);
      out.Put(':');
      if (!encode(out, e, err)) return false;
    }
    out.Put('}');
    return true;
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON writer");
    return false;
  }
}

}  // namespace detail

template <typename T>
Result<std::string> Marshal(const T& v) {
  detail::Out out(256);
  Error err;
  if (!detail::encode(out, v, err)) return Unexpected(std::move(err));
  return out.Take();
}

}  // namespace tolvane::internal::json
