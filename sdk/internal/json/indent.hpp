#pragma once
// The re-indenter that shows a request body in the debug log.

#include <string>
#include <string_view>

#include "tolvane/v2/error.hpp"

namespace tolvane::internal::json {

// Valid JSON re-indented with two spaces per nesting level and no prefix; a
// blank after each colon; empty {} and [] stay on one line; strings are copied
// as they stand (escapes kept). Invalid JSON gives an error.
[[nodiscard]] Result<std::string> Indent(std::string_view json);

}  // namespace tolvane::internal::json
