#pragma once
// The failure of a body read as JSON lines, worded once for ParseJSONLines
// (transport.hpp) and for the cloudlet decoder, which reads its body the same way.

#include "tolvane/v2/error.hpp"

namespace tolvane::internal::http {

// "failed to decode JSON line: %w" around readErr, the body's read failure
// (which explains a value cut off at the end better than the parser does),
// or else scanErr, the walk's; none when both are none.
[[nodiscard]] Error jsonLineFailure(Error readErr, Error scanErr);

}  // namespace tolvane::internal::http
