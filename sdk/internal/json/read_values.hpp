#pragma once
// The readers of values: the templates that fill a record, a list, a map, a
// Value or a scalar from simdjson's On-Demand API, by the record's field
// table. Machinery: only the units that instantiate a decoder include it
// (through read_document.hpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/json/byte_scan.hpp"
#include "internal/json/fields.hpp"
#include "internal/json/keys.hpp"
#include "internal/json/read_state.hpp"
#include "internal/json/simdjson_faults.hpp"
#include "tolvane/v2/time.hpp"
#include "tolvane/v2/value.hpp"

namespace tolvane::internal::json::detail {
inline namespace TOLVANE_JSON_KERNEL_NS {

// The text of the string v. A string without escapes (nearly all of them) is
// viewed where it lies in the input instead of being unescaped into the
// parser's string buffer, which saves a copy and the buffer's pages. The
// parser has checked UTF-8 and control characters for the whole text already,
// so such a string needs no further check. Values only: a document's scalar
// goes through simdjson's own checks for the end of the document.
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
// made where out lies, which is cheaper than moving a temporary into it.
// Should the allocation fail, out is an empty string again before the
// failure goes on.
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
        // A malformed literal (simdjson_faults.hpp).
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

// Room for more records in out, a list of the records of a whole reply,
// which is full: eight times what it holds (at least four), never more than
// the `left` records still allowed. Only records already read justify room:
// nothing is reserved from the size of the text, where blanks, or records of
// two bytes before a long one, would claim room for records never sent.
// Eightfold rather than twofold, so that fewer records are moved.
// Room of kHugeRoom bytes and more is fresh memory of its own (the
// allocator maps it), first touched by the records read into it: it is made
// before the records already read move in, and advised to huge pages. A huge
// page is touched whole, so where `expected` (0: unknown) says how many
// records the list will hold in all, only the whole huge pages below that
// many records are advised, and the last records go to ordinary pages.
template <typename V>
void grow(V& out, std::size_t left, std::size_t expected = 0) {
  constexpr std::size_t kFirst = 4;
  constexpr std::size_t kFactor = 8;
  constexpr std::size_t kHugeRoom = std::size_t{4} << 20;
  using E = typename V::value_type;
  const std::size_t room = out.size() + std::min(std::max(out.size() * (kFactor - 1), kFirst), left);
  if constexpr (std::is_nothrow_move_constructible_v<E>) {
    if (room >= kHugeRoom / sizeof(E)) {
      V bigger;
      bigger.reserve(room);
      const std::size_t advised = expected == 0 ? room : std::min(room, expected);
      adviseHugePages(bigger.data(), advised * sizeof(E));
      bigger.insert(bigger.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
      out.swap(bigger);
      return;
    }
  }
  out.reserve(room);
}

// The records a list will likely hold in all, for grow: `read` records took
// the text's bytes from `first` up to `at`, and the rest of the text, up to
// `end`, holds as many per byte, less a 1/64 margin for records that vary in
// size; 0 when nothing is known. Only advice follows from it, never room.
inline std::size_t expectedRecords(std::size_t read, const char* first, const char* at, const char* end) noexcept {
  if (read == 0 || first == nullptr || at <= first || end < at) return 0;
  const double perByte = static_cast<double>(read) / static_cast<double>(at - first);
  const double more = perByte * static_cast<double>(end - at) * (1.0 - 1.0 / 64);
  return read + static_cast<std::size_t>(more);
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
  // would cost a second walk over the whole reply. A nested one is counted
  // first when st.countLists says so.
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
  const char* first = nullptr;  // where the first record of a top-level list begins
  for (auto elemResult : arr) {
    if (auto e = elemResult.error()) return e;
    od::value&& elem = std::move(elemResult).value_unsafe();
    if constexpr (Record<E>) {
      if (!st.budget.Take()) return overBudget(st);
      // A nested list is small, and doubling keeps it so.
      if (top && out.size() == out.capacity()) {
        const char* at = rawToken(elem).data();
        if (index == 0) first = at;
        grow(out, st.budget.Left + 1, expectedRecords(out.size(), first, at, st.textEnd));
      }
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

}  // namespace TOLVANE_JSON_KERNEL_NS
}  // namespace tolvane::internal::json::detail
