#pragma once
// The record reader's face: the reading rules, Unmarshal and what its callers
// hand it. No parser here: the definitions are the reading machinery
// (read_document.hpp over simdjson's On-Demand API), which only the units that
// instantiate a decoder include.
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

#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>

#include "internal/json/fields.hpp"
#include "internal/json/padded_view.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/value.hpp"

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

// A Value is read on the CPU's kernel (kernel.hpp; unmarshal_value.cpp).
// So is each wire type that types_json.hpp lists; any other type is read
// where Unmarshal is called (read_document.hpp), on the build's baseline.
template <>
[[nodiscard]] Error Unmarshal<Value>(PaddedView json, Value& out, RecordBudget& budget);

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

// The name of an integer type in the reader's errors ("into uint8").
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

}  // namespace detail
}  // namespace tolvane::internal::json
