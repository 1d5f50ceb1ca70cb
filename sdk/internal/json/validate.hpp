#pragma once
// Checks shared by the re-indenter and the value scanner, on the CPU's kernel
// (kernel.hpp).

#include <cstddef>
#include <string_view>

#include "internal/json/simdjson.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::internal::json::detail {

// Whether the text holds exactly one valid JSON value (blanks around it
// allowed), walking all of it. Invalid UTF-8 and lone surrogates do not make
// it invalid: the reader reads them as U+FFFD. The first form needs
// capacity - size >= kPadding readable bytes after the text; the second
// copies the text first.
[[nodiscard]] simdjson::error_code validate(const char* data, std::size_t size, std::size_t capacity);
[[nodiscard]] simdjson::error_code validate(std::string_view json);

inline namespace TOLVANE_JSON_KERNEL_NS {
// validate() on this unit's kernel (validate.cpp, built once per kernel).
[[nodiscard]] simdjson::error_code validateText(const char* data, std::size_t size, std::size_t capacity);
}  // namespace TOLVANE_JSON_KERNEL_NS

// "json: invalid JSON: " and the parser's description of code.
[[nodiscard]] Error invalidJSON(simdjson::error_code code);

}  // namespace tolvane::internal::json::detail
