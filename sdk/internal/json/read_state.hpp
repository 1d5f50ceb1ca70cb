#pragma once
// The ground of the reading machinery: simdjson's On-Demand API under one
// name (od), the state of one decoding with its strategy flags, the error
// texts and the thread's parsers. Machinery: only the units that instantiate
// a decoder include it (through read_document.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/json/padded_view.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/simdjson.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/value.hpp"

namespace tolvane::internal::json {

static_assert(kPadding == simdjson::SIMDJSON_PADDING, "kPadding must match simdjson's padding");

namespace detail {
inline namespace TOLVANE_JSON_KERNEL_NS {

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
  const char* textEnd = nullptr;  // the end of the whole text read, when known (sizes the records' room)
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
// The thread's checker (validate.hpp): simdjson's DOM parser, which runs on
// the CPU's best kernels, faster than a full On-Demand walk.
simdjson::dom::parser& threadDomParser() noexcept;
void releaseLarge(std::size_t size) noexcept;
// Asks the kernel to back the 2 MiB pages that lie wholly within
// [begin, begin + bytes) with huge pages when first touched. For room that
// nothing has touched yet: a fault per 4 KiB page cost 1.4 us here, 16 ms of
// the 48 of decoding 100,000 records into fresh room; with huge pages 0.7 ms.
void adviseHugePages(void* begin, std::size_t bytes) noexcept;
std::string& threadScratch() noexcept;
// releaseLarge(size) when it goes out of scope, also when a failure to
// allocate unwinds the decoding: the buffers of a large text go back then too.
struct ReleaseLarge {
  std::size_t size;
  ~ReleaseLarge() { releaseLarge(size); }
};

// The error of a list that the budget of records cannot hold.
error_code overBudget(DecodeState& st);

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

// The readers of values (read_values.hpp), for the parts declared before them.
template <typename Node, typename T>
error_code readInto(Node& v, T& out, DecodeState& st, int depth);

template <typename Node>
error_code skipValue(Node& v, int depth);
template <typename Node>
error_code readGeneric(Node& v, Value& out, DecodeState& st, int depth);

}  // namespace TOLVANE_JSON_KERNEL_NS
}  // namespace detail
}  // namespace tolvane::internal::json
