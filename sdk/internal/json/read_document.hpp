#pragma once
// The reading of a whole text: Unmarshal's definition over the readers of
// values, with the second readings a failure may need (of a repaired copy,
// or counting the lists first). A unit that instantiates Unmarshal includes
// this; reader.hpp holds the rules and the declarations, and a type with an
// entry point on the CPU's kernel (Value here, the wire types in
// types_json.hpp) needs no more.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/json/byte_scan.hpp"
#include "internal/json/padded_view.hpp"
#include "internal/json/read_state.hpp"
#include "internal/json/read_values.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/simdjson_faults.hpp"
#include "internal/json/utf8_repair.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/value.hpp"

namespace tolvane::internal::json {
namespace detail {
inline namespace TOLVANE_JSON_KERNEL_NS {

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
  st.textEnd = data + size;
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
      st.textEnd = data + size;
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

// Unmarshal on this unit's kernel: what the kernel units call, and what
// json::Unmarshal of a type without an entry point of its own runs.
template <typename T>
Error unmarshal(PaddedView json, T& out, RecordBudget& budget) {
  if (!json.Padded()) {
    // The parser reads past the end of its input: work on a padded copy.
    std::string& scratch = threadScratch();
    scratch.assign(json.data(), json.size());
    if (scratch.capacity() - scratch.size() < kPadding) scratch.reserve(scratch.size() + kPadding);
    return unmarshalPadded(scratch.data(), scratch.size(), scratch.capacity(), out, budget);
  }
  return unmarshalPadded(json.data(), json.size(), json.capacity(), out, budget);
}

}  // namespace TOLVANE_JSON_KERNEL_NS
}  // namespace detail

template <typename T>
Error Unmarshal(PaddedView json, T& out, RecordBudget& budget) {
  return detail::unmarshal(json, out, budget);
}

}  // namespace tolvane::internal::json
