#pragma once
// The record reader: Unmarshal and the templates that fill a record from
// simdjson's On-Demand API by its field table.
//
// The reader works with error codes only: nothing here throws. Skipped values
// are still walked in full, so malformed JSON under an unknown key fails as
// anywhere else.
//
// Reading: the key of a field matches exactly or else ignoring ASCII case;
// unknown keys are skipped (but must be valid JSON); null leaves a text, number,
// boolean, time or record unchanged and makes a list, map or optional absent;
// a value of the wrong type fails the whole decoding. A byte that starts no
// valid UTF-8 sequence and an escaped surrogate without its other half read as
// U+FFFD (the writer writes them so), on a slow path that valid text never takes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/json/fields.hpp"
#include "internal/json/keys.hpp"
#include "internal/json/padded_view.hpp"
#include "internal/json/simdjson.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/time.hpp"
#include "tolvane/v2/value.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvane::internal::json {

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

// How many more records a decoding may make: each element of a list of
// records takes one, at any depth (an App in a reply, a rule in that App), and
// so does each value of a stream of records (stream_reader.hpp). A list that
// would go beyond it fails the decoding with Exceeded set. One budget may be
// handed from value to value to bound a whole reply.
struct RecordBudget {
  std::size_t Left = std::numeric_limits<std::size_t>::max();
  bool Exceeded = false;

  // A budget of at most max records; 0 means none.
  static RecordBudget Of(std::size_t max) noexcept {
    return {.Left = max == 0 ? std::numeric_limits<std::size_t>::max() : max};
  }
  // Takes one record; false, with Exceeded set, when none is left.
  [[nodiscard]] bool Take() noexcept {
    if (Left == 0) {
      Exceeded = true;
      return false;
    }
    --Left;
    return true;
  }
};

// Unmarshal within a budget of records, which is left with what the decoding
// did not use (on a failure, unspecified but for Exceeded). A record decoded
// from the whole text takes one, as a value of a stream does.
template <typename T>
[[nodiscard]] Error Unmarshal(PaddedView json, T& out, RecordBudget& budget);

static_assert(kPadding == simdjson::SIMDJSON_PADDING, "kPadding must match simdjson's padding");

// A top-level list of records of which only the first is kept: read into
// *first, which must start as a fresh record; the others are read (and so
// checked) as the elements of a std::vector<T> are, then dropped. count is
// the number of records in the list (on a failure, of those begun).
template <Record T>
struct FirstRecord {
  T* first = nullptr;
  std::size_t count = 0;
};

namespace detail {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Deeper nesting fails, so no input can exhaust the stack: a value may lie at
// most this many levels down, the root's level included (the root is at depth
// 0, so any value at depth kMaxDepth is one too deep). The same limit as the
// checker's (simdjson's DOM parser with this maximum depth), so that a value
// is refused by both or by neither.
inline constexpr int kMaxDepth = 512;

// What went wrong, for the error text: filled only on the way out of a
// failure; and the records the decoding may still make.
struct DecodeState {
  std::string detail;             // our description (type or range mismatch); empty for parser errors
  std::vector<std::string> path;  // field keys and element indexes, innermost first
  RecordBudget budget;            // taken from by every element of a list of records
  bool wholeText = false;         // decoding a whole text, whose top-level list is not counted first
  bool uncounted = false;         // the top-level list was read without counting it first
  bool countLists = true;         // count a nested list of records before reading it
  bool listsUncounted = false;    // a nested list of records was read without counting it first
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
// releaseLarge(size) when it goes out of scope, also when a failure to
// allocate unwinds the decoding: the buffers of a large text go back then too.
struct ReleaseLarge {
  std::size_t size;
  ~ReleaseLarge() { releaseLarge(size); }
};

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

// The offset of the first quote or backslash at p, 16 bytes at a time. p is
// just inside a key or string, which the parser has seen closed by a quote,
// and the padding after the text is readable, so reading up to 15 bytes past
// that quote is safe.
inline std::size_t quoteOrBackslash(const char* p) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (std::size_t i = 0;; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#else
  std::size_t len = 0;
  while (p[len] != '"' && p[len] != '\\') ++len;
  return len;
#endif
}

// The text of the string v. A string without escapes (nearly all of them) is
// viewed where it lies in the input instead of being unescaped into the
// parser's string buffer: that saves a copy, and the buffer's pages (as large
// as all the strings of a reply together) are never touched. The parser has
// checked UTF-8 and control characters for the whole text already, so such a
// string needs no further check. Values only: a document's scalar goes
// through simdjson's own checks for the end of the document.
template <typename Node>
[[gnu::always_inline]] inline error_code getString(Node& v, std::string_view& out) noexcept {
  if constexpr (std::is_same_v<Node, od::value>) {
    // The parser has found the string's closing quote, so a first quote or
    // backslash after the opening one lies inside the text: when it is a
    // quote, that is the closing one and there is no escape before it.
    const char* start = v.raw_json_token().data();
    if (*start == '"') {
      const std::size_t len = quoteOrBackslash(start + 1);
      if (start[1 + len] == '"') {
        od::raw_json_string raw;
        if (auto e = v.get_raw_json_string().get(raw)) return e;
        out = std::string_view(start + 1, len);
        return simdjson::SUCCESS;
      }
    }
  }
  return v.get_string().get(out);
}

// Copies s into out. A fresh string gets exactly the capacity it needs
// (assigning to an empty string would round small texts up to 30 bytes),
// made where out lies: moving a temporary into it cost about 40
// instructions a string. Should the allocation fail, out is an empty string
// again before the failure goes on.
inline void assignString(std::string& out, std::string_view s) {
  if (s.size() > out.capacity()) {
    std::destroy_at(&out);
    try {
      std::construct_at(&out, s);
    } catch (...) {
      std::construct_at(&out);
      throw;
    }
  } else if (out.empty()) {
    out.append(s.data(), s.size());  // cheaper than assign, which must allow for overlap
  } else {
    out.assign(s.data(), s.size());
  }
}

// The key of a field: viewed where it lies in the input when it holds no
// escape (the raw key ends at its closing quote, which the parser has already
// found), else unescaped, which also checks its escapes.
inline error_code fieldKey(od::field& field, std::string_view& key) noexcept {
  const char* raw = field.key().raw();
  const std::size_t len = quoteOrBackslash(raw);
  if (raw[len] == '"') {
    key = std::string_view(raw, len);
    return simdjson::SUCCESS;
  }
  return field.unescaped_key().get(key);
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
error_code readGeneric(Node& v, Value& out, DecodeState& st, int depth);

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
  od::object obj;
  if (auto e = v.get_object().get(obj)) return scalarFailure(v, e, st, "object");
  constexpr auto& keys = kKeys<T>;
  constexpr std::size_t n = keys.size();
  static_assert(distinctKeys(keys), "two fields of a record have the same key");
  std::size_t hint = 0;
  for (auto fieldResult : obj) {
    if (auto e = fieldResult.error()) return e;
    od::field&& field = std::move(fieldResult).value_unsafe();
    const od::raw_json_string rawKey = field.key();
    int index;
    if (hint < n && isHintedKey<T>(hint, rawKey.raw(), std::make_index_sequence<n>{})) {
      // The usual case: the key of the next field in table order, as written.
      index = static_cast<int>(hint++);
    } else if ((index = findFieldKeyFrom<T>(hint, rawKey.raw(), std::make_index_sequence<n>{})) >= 0) {
      hint = static_cast<std::size_t>(index) + 1;
    } else {
      std::string_view key;
      if (auto e = fieldKey(field, key)) return e;
      index = matchKey(keys, key, hint);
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

// The error of a list that the budget of records cannot hold.
error_code overBudget(DecodeState& st);

// Room for more records in out, a list of the records of a whole reply,
// which is full: eight times what it holds (at least four), never more than
// the `left` records still allowed. Only records already read justify room:
// nothing is reserved from the size of the text, where blanks, or records of
// two bytes before a long one, would claim room for records never sent.
// Growing eightfold moves between a seventh of the records and 8/7 of them
// in all, where doubling moved between all and twice all, and the pages of
// room that no record reaches are never touched.
template <typename V>
void grow(V& out, std::size_t left) {
  constexpr std::size_t kFirst = 4;
  constexpr std::size_t kFactor = 8;
  out.reserve(out.size() + std::min(std::max(out.size() * (kFactor - 1), kFirst), left));
}

template <typename Node, typename E, typename A>
error_code readVector(Node& v, std::vector<E, A>& out, DecodeState& st, int depth) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) {
    e = scalarFailure(v, e, st, "array");
    if (e == simdjson::SUCCESS) out.clear();  // null: the list is absent
    return e;
  }
  out.clear();
  // A top-level list of records (a whole reply) is not counted first: that
  // would cost a second walk over the whole reply (count_elements took 1,100
  // instructions per record here, the moves of growing eightfold 100 to 500).
  // A nested one is counted first when st.countLists says so.
  const bool top = Record<E> && depth == 0 && st.wholeText;
  st.uncounted = st.uncounted || top;
  if constexpr (Record<E>) {
    if (!top && st.countLists) {
      std::size_t count = 0;
      if (auto e = arr.count_elements().get(count)) return e;
      out.reserve(std::min(count, st.budget.Left));
    } else if (!top) {
      // Growing by doubling moves each record about once, where counting
      // first walks every token of the list a second time.
      st.listsUncounted = true;
    }
  }
  std::size_t index = 0;
  for (auto elemResult : arr) {
    if (auto e = elemResult.error()) return e;
    od::value&& elem = std::move(elemResult).value_unsafe();
    if constexpr (Record<E>) {
      if (!st.budget.Take()) return overBudget(st);
      // A nested list is small, and doubling keeps it so.
      if (top && out.size() == out.capacity()) grow(out, st.budget.Left + 1);
    }
    if (auto e = readInto(elem, out.emplace_back(), st, depth + 1)) {
      pushIndex(st, index);
      return e;
    }
    ++index;
  }
  return simdjson::SUCCESS;
}

template <typename T>
struct IsFirstRecord : std::false_type {};
template <typename T>
struct IsFirstRecord<FirstRecord<T>> : std::true_type {};

// As readVector into a std::vector<T>, keeping the first record only.
template <typename Node, typename T>
error_code readFirstRecord(Node& v, FirstRecord<T>& out, DecodeState& st, int depth) {
  // A second reading (of a repaired text, say) starts from a fresh record again.
  if (out.count != 0) *out.first = T{};
  out.count = 0;
  od::array arr;
  if (auto e = v.get_array().get(arr)) return scalarFailure(v, e, st, "array");  // null: no records
  st.uncounted = st.uncounted || (depth == 0 && st.wholeText);
  std::optional<T> other;
  for (auto elemResult : arr) {
    if (auto e = elemResult.error()) return e;
    od::value&& elem = std::move(elemResult).value_unsafe();
    if (!st.budget.Take()) return overBudget(st);
    T& target = out.count++ == 0 ? *out.first : other.emplace();
    if (auto e = readInto(elem, target, st, depth + 1)) {
      pushIndex(st, out.count - 1);
      return e;
    }
  }
  return simdjson::SUCCESS;
}

template <typename Node, typename M>
error_code readMap(Node& v, M& out, DecodeState& st, int depth) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) {
    e = scalarFailure(v, e, st, "object");
    if (e == simdjson::SUCCESS) out.clear();  // null: the map is absent
    return e;
  }
  for (auto fieldResult : obj) {
    if (auto e = fieldResult.error()) return e;
    od::field&& field = std::move(fieldResult).value_unsafe();
    std::string_view keyView;
    if (auto e = fieldKey(field, keyView)) return e;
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
  if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;  // also a record type that nests itself
  if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    auto e = getString(v, s);
    if (e == simdjson::SUCCESS) {
      assignString(out, s);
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
    auto e = getString(v, s);
    if (e != simdjson::SUCCESS) return scalarFailure(v, e, st, "RFC 3339 time");
    auto t = ParseTime(s);
    if (!t) return timeMismatch(st, t.error());
    out = *t;
    return simdjson::SUCCESS;
  } else if constexpr (std::is_same_v<T, Value>) {
    (void)st;
    return readGeneric(v, out, st, depth);
  } else if constexpr (Record<T>) {
    return readRecord(v, out, st, depth);
  } else if constexpr (IsVector<T>::value) {
    return readVector(v, out, st, depth);
  } else if constexpr (IsFirstRecord<T>::value) {
    return readFirstRecord(v, out, st, depth);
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
  } else if constexpr (std::is_pointer_v<T> && Record<std::remove_pointer_t<T>>) {
    // A record held elsewhere (reading only): decoded where it points.
    if (out == nullptr) return simdjson::UNEXPECTED_ERROR;
    return readInto(v, *out, st, depth);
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

// Walks v in full, checking every part of it. With kKeep it also keeps what
// it read in *out as a Value: every number becomes a double (integers of any
// size included), objects keep the last of repeated keys. Without (an unknown
// key's value), out and st are unused and a number beyond the range of a
// double (1e400) is still valid JSON.
template <bool kKeep, typename Node>
error_code walkValue(Node& v, [[maybe_unused]] Value* out, [[maybe_unused]] DecodeState* st, int depth) {
  if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      [[maybe_unused]] Value::Object members;
      for (auto fieldResult : obj) {
        if (auto e = fieldResult.error()) return e;
        od::field&& field = std::move(fieldResult).value_unsafe();
        std::string_view key;
        if (auto e = fieldKey(field, key)) return e;
        if constexpr (kKeep) {
          Value member;
          if (auto e = walkValue<true>(field.value(), &member, st, depth + 1)) {
            pushPath(*st, key);
            return e;
          }
          members.insert_or_assign(std::string(key), std::move(member));
        } else {
          if (auto e = walkValue<false>(field.value(), nullptr, nullptr, depth + 1)) return e;
        }
      }
      if constexpr (kKeep) *out = Value(std::move(members));
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      [[maybe_unused]] Value::Array elements;
      for (auto elemResult : arr) {
        if (auto e = elemResult.error()) return e;
        od::value&& elem = std::move(elemResult).value_unsafe();
        if constexpr (kKeep) {
          if (auto e = walkValue<true>(elem, &elements.emplace_back(), st, depth + 1)) {
            pushIndex(*st, elements.size() - 1);
            return e;
          }
        } else {
          if (auto e = walkValue<false>(elem, nullptr, nullptr, depth + 1)) return e;
        }
      }
      if constexpr (kKeep) *out = Value(std::move(elements));
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = getString(v, s)) return e;
      if constexpr (kKeep) *out = Value(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      double d;
      if (auto e = v.get_double().get(d)) {
        const std::string_view tok = rawToken(v);
        if (e != simdjson::NUMBER_ERROR || !isJSONNumber(tok)) return e;
        // Valid JSON, but no double.
        if constexpr (kKeep) return numberMismatch(*st, tok, "double");
        return simdjson::SUCCESS;
      }
      if constexpr (kKeep) *out = Value(d);
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return atomError(v);
      if constexpr (kKeep) *out = Value(b);
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return simdjson::N_ATOM_ERROR;
      if constexpr (kKeep) *out = Value();
      return simdjson::SUCCESS;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

template <typename Node>
error_code skipValue(Node& v, int depth) {
  return walkValue<false>(v, nullptr, nullptr, depth);
}

template <typename Node>
error_code readGeneric(Node& v, Value& out, DecodeState& st, int depth) {
  return walkValue<true>(v, &out, &st, depth);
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

// Decodes a text that is one scalar (a string, number or literal; text has
// no blanks around it) as the element of a one-element list: simdjson 3.0.1's
// On-Demand reader copies a top-level number or literal into a small buffer
// and drops what does not fit, which read "false1" as false and refused
// "1.5" followed by many blanks. Anything after the scalar is trailing content.
template <typename T>
error_code decodeScalar(std::string_view text, T& out, DecodeState& st) {
  std::string wrapped;
  wrapped.reserve(text.size() + 2 + kPadding);
  wrapped.push_back('[');
  wrapped.append(text);
  wrapped.push_back(']');
  const ReleaseLarge release{wrapped.size()};
  error_code e;
  {
    od::document doc;
    od::array arr;
    e = threadParser().iterate(wrapped.data(), wrapped.size(), wrapped.capacity()).get(doc);
    if (e == simdjson::SUCCESS) e = doc.get_array().get(arr);
    std::size_t count = 0;
    if (e == simdjson::SUCCESS) {
      for (auto elemResult : arr) {
        if (count++ == 1) {
          e = simdjson::TRAILING_CONTENT;
          break;
        }
        if ((e = elemResult.error()) != simdjson::SUCCESS) break;
        od::value&& elem = std::move(elemResult).value_unsafe();
        if ((e = readInto(elem, out, st, 0)) != simdjson::SUCCESS) break;
      }
    }
    if (e == simdjson::SUCCESS && count == 0) e = simdjson::TAPE_ERROR;  // a stray closing bracket
    if (e == simdjson::SUCCESS && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      e = simdjson::TRAILING_CONTENT;
    }
  }
  return e;
}

// INCOMPLETE_ARRAY_OR_OBJECT is simdjson's word for a root object or array
// that is not the last thing in the text: TRAILING_CONTENT when the root
// value is complete and valid on its own and something follows it, e otherwise.
// Not noexcept: the check of the root value may copy the text.
error_code trailingOrIncomplete(const char* data, std::size_t size, std::size_t capacity, error_code e);

// A copy of text with each byte that starts no valid UTF-8 sequence, and each
// escaped surrogate without its other half, replaced by U+FFFD, padded for
// the parser; false (out unspecified) when the text holds neither.
bool repairText(std::string_view text, std::string& out);

// The one value of a padded text read into out, and nothing but blanks after it.
template <typename T>
error_code readDocument(const char* data, std::size_t size, std::size_t capacity, T& out, DecodeState& st) {
  od::document doc;
  error_code e = threadParser().iterate(data, size, capacity).get(doc);
  if (e == simdjson::SUCCESS) e = readInto(doc, out, st, 0);
  if (e == simdjson::SUCCESS && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    e = simdjson::TRAILING_CONTENT;
  }
  return e;
}

// One decoding of the one value of a padded text into out.
template <typename T>
error_code decodeText(const char* data, std::size_t size, std::size_t capacity, T& out, DecodeState& st) {
  const std::size_t first = skipBlanks(data, size, 0);
  // A text that opens with a bracket (every reply but a bare scalar) is no null either.
  if (first < size && data[first] != '{' && data[first] != '[') {
    if (isBareNull(std::string_view(data + first, size - first))) {
      assignNull(out);
      return simdjson::SUCCESS;
    }
    std::size_t last = size;
    while (last > first &&
           (data[last - 1] == ' ' || data[last - 1] == '\t' || data[last - 1] == '\n' || data[last - 1] == '\r')) {
      --last;
    }
    return decodeScalar(std::string_view(data + first, last - first), out, st);
  }
  const RecordBudget budget = st.budget;  // what a second reading starts from
  st.wholeText = true;
  st.countLists = false;
  error_code e;
  {
    const ReleaseLarge release{size};
    e = readDocument(data, size, capacity, out, st);
    if (e != simdjson::SUCCESS && !st.budget.Exceeded && st.listsUncounted) {
      // Counting a nested list first would have found a malformed list before
      // any fault of its elements: read again counting, so that the error
      // reported stays the one the count gives.
      st = DecodeState{};
      st.budget = budget;
      st.wholeText = true;
      e = readDocument(data, size, capacity, out, st);
    }
    if (e != simdjson::SUCCESS && !st.budget.Exceeded && st.uncounted) {
      // A list read without counting its elements first: the count's walk over
      // the whole list would have found a malformed structure further on before
      // any element's own fault, and that stays the error reported.
      od::document doc;
      od::array arr;
      std::size_t count = 0;
      if (threadParser().iterate(data, size, capacity).get(doc) == simdjson::SUCCESS &&
          doc.get_array().get(arr) == simdjson::SUCCESS) {
        if (const error_code counted = arr.count_elements().get(count)) {
          e = counted;
          st = DecodeState{};
        }
      }
    }
  }
  if (e == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) e = trailingOrIncomplete(data, size, capacity, e);
  return e;
}

// The slow path of unmarshalPadded: the text read again from a copy with
// U+FFFD for what the parser refused, within budget again; e unchanged when
// there is nothing to repair. Every part of out that the first reading
// filled is filled again.
template <typename T>
[[gnu::noinline]] error_code decodeRepaired(std::string_view text, T& out, DecodeState& st, error_code e,
                                            const RecordBudget& budget) {
  std::string repaired;
  if (!repairText(text, repaired)) return e;
  st = DecodeState{};
  st.budget = budget;
  return decodeText(repaired.data(), repaired.size(), repaired.capacity(), out, st);
}

// Decodes the one value of a padded text into out within budget. The parser
// refuses invalid UTF-8 and lone surrogates, which the peers read as U+FFFD:
// such a text is read again from a repaired copy, a slow path that valid
// text never takes.
template <typename T>
Error unmarshalPadded(const char* data, std::size_t size, std::size_t capacity, T& out, RecordBudget& budget) {
  DecodeState st;
  // A record that is the whole text (a value of a stream) is one record too.
  if constexpr (Record<T>) {
    if (!budget.Take()) return decodeError(overBudget(st), st);
  }
  const RecordBudget start = budget;
  st.budget = start;
  error_code e = decodeText(data, size, capacity, out, st);
  if (e == simdjson::UTF8_ERROR || e == simdjson::STRING_ERROR) {
    e = decodeRepaired(std::string_view(data, size), out, st, e, start);
  }
  budget = st.budget;
  if (e == simdjson::SUCCESS) return {};
  return decodeError(e, st);
}

// The same without a bound on the records.
template <typename T>
Error unmarshalPadded(const char* data, std::size_t size, std::size_t capacity, T& out) {
  RecordBudget unbounded;
  return unmarshalPadded(data, size, capacity, out, unbounded);
}

}  // namespace detail

template <typename T>
Error Unmarshal(PaddedView json, T& out, RecordBudget& budget) {
  if (!json.Padded()) {
    // The parser reads past the end of its input: work on a padded copy.
    std::string& scratch = detail::threadScratch();
    scratch.assign(json.data(), json.size());
    if (scratch.capacity() - scratch.size() < kPadding) scratch.reserve(scratch.size() + kPadding);
    return detail::unmarshalPadded(scratch.data(), scratch.size(), scratch.capacity(), out, budget);
  }
  return detail::unmarshalPadded(json.data(), json.size(), json.capacity(), out, budget);
}

template <typename T>
Error Unmarshal(PaddedView json, T& out) {
  RecordBudget unbounded;
  return Unmarshal(json, out, unbounded);
}

template <typename T>
Error Unmarshal(std::string_view json, T& out) {
  RecordBudget unbounded;
  return Unmarshal(PaddedView(json.data(), json.size(), json.size()), out, unbounded);
}

}  // namespace tolvane::internal::json
