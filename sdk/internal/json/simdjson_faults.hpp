#pragma once
// Workarounds for faults of simdjson 3.0.1, all in this one place. Each says
// which input shows the fault and what simdjson does wrong with it; the inputs
// are kept as tests (json_test.cpp, tests/robustness/fuzz_findings_test.cpp).
// Machinery: included through read_values.hpp.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "internal/json/byte_scan.hpp"
#include "internal/json/padded_view.hpp"
#include "internal/json/read_state.hpp"
#include "internal/json/simdjson.hpp"

namespace tolvane::internal::json::detail {
inline namespace TOLVANE_JSON_KERNEL_NS {

// "tru", "fals", "nul": On-Demand's getters call a malformed literal
// INCORRECT_TYPE, a value of another type; it is T_, F_ or N_ATOM_ERROR.
// Sets isNull to whether v is null; fails for a malformed null literal.
template <typename Node>
inline error_code checkNull(Node& v, bool& isNull) noexcept {
  auto e = v.is_null().get(isNull);
  if (e != simdjson::SUCCESS) return simdjson::N_ATOM_ERROR;
  return simdjson::SUCCESS;
}
// The error of a boolean or null literal that the getter refused.
template <typename Node>
error_code atomError(Node& v) {
  const std::string_view tok = rawToken(v);
  if (!tok.empty() && tok[0] == 't') return simdjson::T_ATOM_ERROR;
  if (!tok.empty() && tok[0] == 'f') return simdjson::F_ATOM_ERROR;
  return simdjson::N_ATOM_ERROR;
}

// "null\n" as the whole text: the root null check tests the second byte after
// "null" instead of the first, so a null followed by a blank reads as no null.
// Whether the text is a null and blanks, judged here instead.
inline bool isBareNull(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\n\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last + 1 - first) == "null";
}

// "false1", "1.5" and 1,100 blanks as the whole text: On-Demand copies a root
// number or literal into a small buffer and drops what does not fit, so it
// reads the first as false and refuses the second. So a text that is one
// scalar (text has no blanks around it) is decoded as the element of a
// one-element list; anything after the scalar is trailing content.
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

// "{} x": content after a complete root object or array is called
// INCOMPLETE_ARRAY_OR_OBJECT (or, by the DOM parser, TAPE_ERROR), as if the
// root were cut off. Given e, one of those: TRAILING_CONTENT when the root
// value is complete and valid on its own and something follows it, e
// otherwise. Not noexcept: the check of the root value may copy the text.
// Defined with the checker (validate.cpp), which it calls.
error_code trailingOrIncomplete(const char* data, std::size_t size, std::size_t capacity, error_code e);

// "1e400", "18446744073709551616": the DOM parser refuses numbers beyond a
// double and integers of 2^64 and more, which are valid JSON; and as the whole
// text such a number is not consumed by On-Demand's document walk either. So
// the check walks the text with On-Demand, as the reader does a skipped value,
// and judges a lone number by its grammar. The text must be padded.
inline error_code walkAll(const char* data, std::size_t size, std::size_t capacity) {
  constexpr std::string_view kBlanks = " \t\n\r";
  std::string_view text(data, size);
  text = text.substr(0, text.find_last_not_of(kBlanks) + 1);
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(kBlanks)));
  if (!text.empty() && text.front() != '{' && text.front() != '[') {
    return isJSONNumber(text) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
  }
  od::document doc;
  error_code e = threadParser().iterate(data, size, capacity).get(doc);
  if (e == simdjson::SUCCESS) e = skipValue(doc, 0);
  if (e == simdjson::SUCCESS && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    e = simdjson::TRAILING_CONTENT;
  }
  return e;
}

// A document stream's values: the index the stream gives the first value of
// each batch is the batch's start, which may lie on blanks before the value.
// Where the value at index of the stream begun at from really begins.
inline std::size_t streamValueStart(const char* d, std::size_t n, std::size_t from, std::size_t index) noexcept {
  return skipBlanks(d, n, from + index);
}

}  // namespace TOLVANE_JSON_KERNEL_NS
}  // namespace tolvane::internal::json::detail
