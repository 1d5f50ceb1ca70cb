// The full check of a JSON text: simdjson's DOM parser, with the reader's own
// walk where the parser refuses valid JSON, and the reader's rules for what
// the parser calls an error. Built once per kernel (cmake/kernels.cmake);
// validate() calls the chosen build (kernel.cpp).

#include "internal/json/validate.hpp"

#include <string>
#include <string_view>

#include "internal/json/byte_scan.hpp"
#include "internal/json/read_state.hpp"
#include "internal/json/read_values.hpp"
#include "internal/json/simdjson_faults.hpp"
#include "internal/json/utf8_repair.hpp"

namespace tolvane::internal::json::detail {

inline namespace TOLVANE_JSON_KERNEL_NS {

error_code validateText(const char* data, std::size_t size, std::size_t capacity) {
  if (isBareNull(std::string_view(data, size))) return simdjson::SUCCESS;
  const bool padded = capacity >= size && capacity - size >= kPadding;
  simdjson::dom::element root;
  // Unpadded text is copied into the parser's own buffer.
  error_code e = threadDomParser().parse(data, size, !padded).get(root);
  if (e == simdjson::NUMBER_ERROR || e == simdjson::NUMBER_OUT_OF_RANGE) {
    // Valid numbers that the DOM parser refuses (simdjson_faults.hpp): the walk decides.
    if (padded) {
      e = walkAll(data, size, capacity);
    } else {
      std::string& scratch = threadScratch();
      scratch.assign(data, size);
      scratch.reserve(size + kPadding);
      e = walkAll(scratch.data(), scratch.size(), scratch.capacity());
    }
  }
  releaseLarge(size);
  if (e == simdjson::UTF8_ERROR || e == simdjson::STRING_ERROR) {
    // Judged as the reader reads it: with U+FFFD for what the parser refuses.
    std::string repaired;
    if (repairText(std::string_view(data, size), repaired)) {
      return validateText(repaired.data(), repaired.size(), repaired.capacity());
    }
  }
  if (e == simdjson::TAPE_ERROR || e == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) {
    e = trailingOrIncomplete(data, size, capacity, e);
  }
  return e;
}

error_code trailingOrIncomplete(const char* data, std::size_t size, std::size_t capacity, error_code e) {
  const std::size_t first = skipBlanks(data, size, 0);
  if (first >= size || (data[first] != '{' && data[first] != '[')) return e;
  const ValueExtent extent = valueEnd(data, size, first);
  if (extent.cut != simdjson::SUCCESS || skipBlanks(data, size, extent.end) >= size) return e;
  // Only a root value that is sound on its own is followed by "trailing" content.
  if (validateText(data + first, extent.end - first, capacity - first) != simdjson::SUCCESS) return e;
  return simdjson::TRAILING_CONTENT;
}

}  // namespace TOLVANE_JSON_KERNEL_NS

// The parser's description of code, alike in every kernel: in the baseline's
// build of this unit only.
#ifndef TOLVANE_JSON_VECTOR_KERNEL_UNIT
Error invalidJSON(error_code code) { return decodeError(code, DecodeState{}); }
#endif

}  // namespace tolvane::internal::json::detail
