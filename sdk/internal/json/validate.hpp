#pragma once
// Checks shared by the re-indenter and the value scanner.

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

// "json: invalid JSON: " and the parser's description of code.
[[nodiscard]] Error invalidJSON(simdjson::error_code code);

}  // namespace tolvane::internal::json::detail
