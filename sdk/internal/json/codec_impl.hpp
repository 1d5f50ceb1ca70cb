#pragma once
// Template definitions of the codec (included by json.hpp; include that).
//
// The reader walks simdjson's On-Demand API with error codes only: nothing
// here throws. A record's keys are matched against its table first by their
// raw bytes (right whenever the key holds no backslash), then, unescaped,
// ignoring ASCII case. Skipped values are still walked in full, so malformed
// JSON under an unknown key fails as anywhere else.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/json/json.hpp"
#include "internal/json/simdjson.hpp"

namespace tolvane::internal::json {

static_assert(kPadding == simdjson::SIMDJSON_PADDING, "kPadding must match simdjson's padding");

namespace detail {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Deeper nesting fails, so no input can exhaust the stack (the checker's limit too).
inline constexpr int kMaxDepth = 512;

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

// ---------------------------------------------------------------- writing

void writeString(std::string& out, std::string_view s);
void writeInt(std::string& out, std::int64_t v);
void writeUint(std::string& out, std::uint64_t v);
[[nodiscard]] bool writeDouble(std::string& out, double v, Error& err);
[[nodiscard]] bool writeTime(std::string& out, const Time& t, Error& err);
[[nodiscard]] bool writeValue(std::string& out, const Value& v, Error& err);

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

template <typename T, typename F>
bool encodeField(std::string& out, const T& v, const F& f, bool& first, Error& err) {
  const auto& member = v.*(f.member);
  if (f.omit_empty && isEmpty(member)) return true;
  if (!first) out.push_back(',');
  first = false;
  writeString(out, f.key);
  out.push_back(':');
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
    const bool ok =
        std::apply([&](const auto&... f) { return (encodeField(out, v, f, first, err) && ...); }, Fields<T>::value);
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

// ---------------------------------------------------------------- reading

// What went wrong, for the error text: filled only on the way out of a failure.
struct DecodeState {
  std::string detail;             // our description (type or range mismatch); empty for parser errors
  std::vector<std::string> path;  // field keys and element indexes, innermost first
};

// Set detail to "cannot decode <what the JSON holds> into <target>" and give INCORRECT_TYPE.
error_code mismatch(DecodeState& st, od::json_type got, std::string_view target);
// The same for a number that does not fit the integer field (token as written).
error_code numberMismatch(DecodeState& st, std::string_view token, std::string_view target);
// Whether token (as simdjson gives it, maybe with trailing blanks) follows the JSON number grammar.
bool isJSONNumber(std::string_view token) noexcept;
error_code timeMismatch(DecodeState& st, const Error& err);
void pushPath(DecodeState& st, std::string_view key);
void pushIndex(DecodeState& st, std::size_t index);
// The Error for a failed decoding.
Error decodeError(error_code code, const DecodeState& st);
// The thread's reusable parser and copy buffer.
od::parser& threadParser() noexcept;
void releaseLarge(std::size_t size) noexcept;
std::string& threadScratch() noexcept;

inline bool asciiEqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Comparing a raw key with a table key reads that many bytes of the input plus
// one; the key, its colon, a value and a closing brace, plus the padding, are
// always there to read for keys up to this length.
inline constexpr std::size_t kMaxFastKey = 60;

template <Record T>
inline constexpr auto kKeys =
    std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, Fields<T>::value);

// The index of the field for key: exact match first (trying `hint`, the field
// after the previous one, before the others), else ignoring ASCII case; -1 for none.
template <std::size_t N>
inline int matchKey(const std::array<std::string_view, N>& keys, std::string_view key, std::size_t& hint) noexcept {
  if (hint < N && keys[hint] == key) return static_cast<int>(hint++);
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (asciiEqualFold(keys[i], key)) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Sets isNull to whether v is null; fails for a malformed null literal.
template <typename Node>
inline error_code checkNull(Node& v, bool& isNull) noexcept {
  auto e = v.is_null().get(isNull);
  if (e != simdjson::SUCCESS) return simdjson::N_ATOM_ERROR;
  return simdjson::SUCCESS;
}

// The token of v as written (with the blanks after it); empty when unavailable.
template <typename Node>
inline std::string_view rawToken(Node& v) noexcept {
  auto r = v.raw_json_token();
  if constexpr (std::is_same_v<decltype(r), std::string_view>) {
    return r;
  } else {
    std::string_view s;
    if (std::move(r).get(s) != simdjson::SUCCESS) return {};
    return s;
  }
}

// After a getter for a scalar failed with e: null leaves the target unchanged
// (SUCCESS); otherwise a type mismatch or the parser's error.
template <typename Node>
error_code scalarFailure(Node& v, error_code e, DecodeState& st, std::string_view target) {
  if (e != simdjson::INCORRECT_TYPE) return e;
  od::json_type t;
  if (auto te = v.type().get(t)) return te;
  switch (t) {
    case od::json_type::null: {
      bool isNull = false;
      if (auto ne = checkNull(v, isNull)) return ne;
      return isNull ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b) != simdjson::SUCCESS) {
        const std::string_view tok = rawToken(v);
        return !tok.empty() && tok[0] == 'f' ? simdjson::F_ATOM_ERROR : simdjson::T_ATOM_ERROR;
      }
      return mismatch(st, t, target);
    }
    case od::json_type::number: {
      if (!isJSONNumber(rawToken(v))) return simdjson::NUMBER_ERROR;
      return mismatch(st, t, target);
    }
    default:
      return mismatch(st, t, target);
  }
}

template <typename Int>
constexpr std::string_view intName() {
  if constexpr (std::is_signed_v<Int>) {
    switch (sizeof(Int)) {
      case 1:
        return "int8";
      case 2:
        return "int16";
      case 4:
        return "int32";
      default:
        return "int64";
    }
  } else {
    switch (sizeof(Int)) {
      case 1:
        return "uint8";
      case 2:
        return "uint16";
      case 4:
        return "uint32";
      default:
        return "uint64";
    }
  }
}

template <typename Node, typename T>
error_code readInto(Node& v, T& out, DecodeState& st, int depth);

template <typename Node>
error_code skipValue(Node& v, int depth);
template <typename Node>
error_code readGeneric(Node& v, Value& out, int depth);

template <typename Node, typename Int>
error_code readInt(Node& v, Int& out, DecodeState& st) {
  constexpr std::string_view name = intName<Int>();
  using Wide = std::conditional_t<std::is_signed_v<Int>, std::int64_t, std::uint64_t>;
  Wide x;
  error_code e;
  if constexpr (std::is_signed_v<Int>) {
    e = v.get_int64().get(x);
  } else {
    e = v.get_uint64().get(x);
  }
  if (e == simdjson::SUCCESS) {
    if constexpr (sizeof(Int) < sizeof(Wide)) {
      bool outside = x > static_cast<Wide>(std::numeric_limits<Int>::max());
      if constexpr (std::is_signed_v<Int>) outside = outside || x < static_cast<Wide>(std::numeric_limits<Int>::min());
      if (outside) return numberMismatch(st, rawToken(v), name);
    }
    out = static_cast<Int>(x);
    return simdjson::SUCCESS;
  }
  if (e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_OUT_OF_RANGE || e == simdjson::NUMBER_ERROR) {
    // A fraction, an exponent or a number beyond 64 bits: valid JSON, wrong for the field.
    od::json_type t;
    if (v.type().get(t) == simdjson::SUCCESS && t == od::json_type::number) {
      const std::string_view tok = rawToken(v);
      if (isJSONNumber(tok)) return numberMismatch(st, tok, name);
      return simdjson::NUMBER_ERROR;
    }
    e = simdjson::INCORRECT_TYPE;
  }
  return scalarFailure(v, e, st, name);
}

template <Record T, typename Node, std::size_t... I>
error_code readField(std::size_t index, Node& v, T& out, DecodeState& st, int depth, std::index_sequence<I...>) {
  error_code e = simdjson::SUCCESS;
  (void)((index == I ? (e = readInto(v, out.*(std::get<I>(Fields<T>::value).member), st, depth), true) : false) || ...);
  return e;
}

template <Record T, typename Node>
error_code readRecord(Node& v, T& out, DecodeState& st, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;  // a record type that nests itself
  od::object obj;
  if (auto e = v.get_object().get(obj)) return scalarFailure(v, e, st, "object");
  constexpr auto& keys = kKeys<T>;
  constexpr std::size_t n = keys.size();
  std::size_t hint = 0;
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field)) return e;
    const od::raw_json_string rawKey = field.key();
    int index;
    if (hint < n && keys[hint].size() <= kMaxFastKey && rawKey.unsafe_is_equal(keys[hint].size(), keys[hint])) {
      // The usual case: the key of the next field in table order, as written.
      index = static_cast<int>(hint++);
    } else {
      // The raw key ends at its closing quote, which the parser has already found.
      const char* raw = rawKey.raw();
      std::size_t len = 0;
      while (raw[len] != '"' && raw[len] != '\\') ++len;
      if (raw[len] == '"') {
        index = matchKey(keys, std::string_view(raw, len), hint);
      } else {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        index = matchKey(keys, key, hint);
      }
    }
    if (index < 0) {
      if (auto e = skipValue(field.value(), depth + 1)) return e;
      continue;
    }
    if (auto e = readField(static_cast<std::size_t>(index), field.value(), out, st, depth + 1,
                           std::make_index_sequence<n>{})) {
      pushPath(st, keys[static_cast<std::size_t>(index)]);
      return e;
    }
  }
  return simdjson::SUCCESS;
}

template <typename Node, typename E, typename A>
error_code readVector(Node& v, std::vector<E, A>& out, DecodeState& st, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::array arr;
  if (auto e = v.get_array().get(arr)) {
    e = scalarFailure(v, e, st, "array");
    if (e == simdjson::SUCCESS) out.clear();  // null: the list is absent
    return e;
  }
  out.clear();
  if constexpr (Record<E>) {
    // Counting first (a walk over the structure only) is cheaper than
    // growing a vector of records step by step.
    std::size_t count = 0;
    if (auto e = arr.count_elements().get(count)) return e;
    out.reserve(count);
  }
  std::size_t index = 0;
  for (auto elemResult : arr) {
    od::value elem;
    if (auto e = std::move(elemResult).get(elem)) return e;
    if (auto e = readInto(elem, out.emplace_back(), st, depth + 1)) {
      pushIndex(st, index);
      return e;
    }
    ++index;
  }
  return simdjson::SUCCESS;
}

template <typename Node, typename M>
error_code readMap(Node& v, M& out, DecodeState& st, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::object obj;
  if (auto e = v.get_object().get(obj)) {
    e = scalarFailure(v, e, st, "object");
    if (e == simdjson::SUCCESS) out.clear();  // null: the map is absent
    return e;
  }
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field)) return e;
    std::string_view keyView;
    if (auto e = field.unescaped_key().get(keyView)) return e;
    std::string key(keyView);
    // A repeated key replaces the earlier value.
    typename M::mapped_type element{};
    if (auto e = readInto(field.value(), element, st, depth + 1)) {
      pushPath(st, key);
      return e;
    }
    out.insert_or_assign(std::move(key), std::move(element));
  }
  return simdjson::SUCCESS;
}

template <typename Node, typename T>
error_code readInto(Node& v, T& out, DecodeState& st, int depth) {
  if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    auto e = v.get_string().get(s);
    if (e == simdjson::SUCCESS) {
      out.assign(s.data(), s.size());
      return e;
    }
    return scalarFailure(v, e, st, "string");
  } else if constexpr (std::is_same_v<T, bool>) {
    auto e = v.get_bool().get(out);
    if (e == simdjson::SUCCESS) return e;
    return scalarFailure(v, e, st, "bool");
  } else if constexpr (std::is_integral_v<T>) {
    return readInt(v, out, st);
  } else if constexpr (std::is_same_v<T, double>) {
    auto e = v.get_double().get(out);
    if (e == simdjson::SUCCESS) return e;
    if (e == simdjson::NUMBER_ERROR) {
      // 1e400 is valid JSON but no double.
      const std::string_view tok = rawToken(v);
      if (isJSONNumber(tok)) return numberMismatch(st, tok, "double");
      return e;
    }
    return scalarFailure(v, e, st, "number");
  } else if constexpr (std::is_same_v<T, Time>) {
    std::string_view s;
    auto e = v.get_string().get(s);
    if (e != simdjson::SUCCESS) return scalarFailure(v, e, st, "RFC 3339 time");
    auto t = ParseTime(s);
    if (!t) return timeMismatch(st, t.error());
    out = *t;
    return simdjson::SUCCESS;
  } else if constexpr (std::is_same_v<T, Value>) {
    (void)st;
    return readGeneric(v, out, depth);
  } else if constexpr (Record<T>) {
    return readRecord(v, out, st, depth);
  } else if constexpr (IsVector<T>::value) {
    return readVector(v, out, st, depth);
  } else if constexpr (IsOptional<T>::value) {
    bool isNull = false;
    if (auto e = checkNull(v, isNull)) return e;
    if (isNull) {
      out.reset();
      return simdjson::SUCCESS;
    }
    if (!out) out.emplace();
    return readInto(v, *out, st, depth);
  } else if constexpr (IsStringMap<T>::value) {
    return readMap(v, out, st, depth);
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON reader");
    return simdjson::UNEXPECTED_ERROR;
  }
}

// A boolean or null literal that the getter refused is malformed.
template <typename Node>
error_code atomError(Node& v) {
  const std::string_view tok = rawToken(v);
  if (!tok.empty() && tok[0] == 't') return simdjson::T_ATOM_ERROR;
  if (!tok.empty() && tok[0] == 'f') return simdjson::F_ATOM_ERROR;
  return simdjson::N_ATOM_ERROR;
}

// Walks v in full, checking every part of it, and keeps nothing.
template <typename Node>
error_code skipValue(Node& v, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      for (auto fieldResult : obj) {
        od::field field;
        if (auto e = std::move(fieldResult).get(field)) return e;
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        if (auto e = skipValue(field.value(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto elemResult : arr) {
        od::value elem;
        if (auto e = std::move(elemResult).get(elem)) return e;
        if (auto e = skipValue(elem, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::number: {
      double d;
      const auto e = v.get_double().get(d);
      // Beyond the range of a double (1e400) is still valid JSON.
      if (e == simdjson::NUMBER_ERROR && isJSONNumber(rawToken(v))) return simdjson::SUCCESS;
      return e;
    }
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return atomError(v);
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return simdjson::N_ATOM_ERROR;
      return simdjson::SUCCESS;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// Any JSON value as a Value: every number becomes a double (integers of any
// size included), objects keep the last of repeated keys.
template <typename Node>
error_code readGeneric(Node& v, Value& out, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      Value::Object members;
      for (auto fieldResult : obj) {
        od::field field;
        if (auto e = std::move(fieldResult).get(field)) return e;
        std::string_view keyView;
        if (auto e = field.unescaped_key().get(keyView)) return e;
        std::string key(keyView);
        Value member;
        if (auto e = readGeneric(field.value(), member, depth + 1)) return e;
        members.insert_or_assign(std::move(key), std::move(member));
      }
      out = Value(std::move(members));
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      Value::Array elements;
      for (auto elemResult : arr) {
        od::value elem;
        if (auto e = std::move(elemResult).get(elem)) return e;
        if (auto e = readGeneric(elem, elements.emplace_back(), depth + 1)) return e;
      }
      out = Value(std::move(elements));
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      out = Value(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      double d;
      if (auto e = v.get_double().get(d)) return e;
      out = Value(d);
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return atomError(v);
      out = Value(b);
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return simdjson::N_ATOM_ERROR;
      out = Value();
      return simdjson::SUCCESS;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// Whether the text is a null and blanks. simdjson 3.0.1 misreads a top-level
// null followed by blanks ("null\n") as no null, so we look at it ourselves.
bool isBareNull(std::string_view text) noexcept;

// What a null does to a value: lists, maps and optionals become absent, a
// Value null; everything else stays as it is.
template <typename T>
void assignNull(T& out) {
  if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    out.clear();
  } else if constexpr (IsOptional<T>::value) {
    out.reset();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = Value();
  }
}

// The scanner behind ForEachValue: the first non-blank position from pos, and
// one past the last byte of the value starting at pos. It follows brackets
// and strings only (the parser checks the rest); cut is the parser's error for
// a value that the end of the text cuts off (an open string or bracket).
std::size_t skipBlanks(const char* d, std::size_t n, std::size_t pos) noexcept;
struct ValueExtent {
  std::size_t end;
  error_code cut;
};
ValueExtent valueEnd(const char* d, std::size_t n, std::size_t pos) noexcept;

// Decodes the one value of a padded text into out.
template <typename T>
Error unmarshalPadded(const char* data, std::size_t size, std::size_t capacity, T& out) {
  if (isBareNull(std::string_view(data, size))) {
    assignNull(out);
    return {};
  }
  DecodeState st;
  error_code e;
  {
    od::document doc;
    e = threadParser().iterate(data, size, capacity).get(doc);
    if (e == simdjson::SUCCESS) e = readInto(doc, out, st, 0);
    // Anything but blanks after the value fails.
    if (e == simdjson::SUCCESS && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      e = simdjson::TRAILING_CONTENT;
    }
  }
  releaseLarge(size);
  if (e != simdjson::SUCCESS) return decodeError(e, st);
  return {};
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

template <typename T>
Error Unmarshal(PaddedView json, T& out) {
  if (!json.Padded()) return Unmarshal(json.View(), out);
  return detail::unmarshalPadded(json.data(), json.size(), json.capacity(), out);
}

template <typename T>
Error Unmarshal(std::string_view json, T& out) {
  // The parser reads past the end of its input: work on a padded copy.
  std::string& scratch = detail::threadScratch();
  scratch.assign(json.data(), json.size());
  if (scratch.capacity() - scratch.size() < kPadding) scratch.reserve(scratch.size() + kPadding);
  return detail::unmarshalPadded(scratch.data(), scratch.size(), scratch.capacity(), out);
}

template <typename T, typename Fn>
Error UnmarshalEach(PaddedView data, Fn&& fn) {
  if (!data.Padded()) return UnmarshalEach<T>(data.View(), std::forward<Fn>(fn));
  const char* d = data.data();
  const std::size_t n = data.size();
  for (std::size_t pos = detail::skipBlanks(d, n, 0); pos < n; pos = detail::skipBlanks(d, n, pos)) {
    const auto [end, cut] = detail::valueEnd(d, n, pos);
    if (cut != simdjson::SUCCESS) return detail::decodeError(cut, detail::DecodeState{});
    T value{};
    if (Error err = detail::unmarshalPadded(d + pos, end - pos, data.capacity() - pos, value)) return err;
    if (Error err = fn(std::move(value))) return err;
    pos = end;
  }
  return {};
}

template <typename T, typename Fn>
Error UnmarshalEach(std::string_view data, Fn&& fn) {
  // Our own copy, not the thread's scratch buffer: fn may decode too.
  std::string padded;
  padded.reserve(data.size() + kPadding);
  padded.assign(data.data(), data.size());
  return UnmarshalEach<T>(PaddedView(padded.data(), padded.size(), padded.capacity()), std::forward<Fn>(fn));
}

}  // namespace tolvane::internal::json
