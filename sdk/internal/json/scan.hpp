#pragma once
// The walk over concatenated JSON values (envelope streams, JSON lines).

#include <functional>
#include <string_view>

#include "internal/json/padded_view.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::internal::json {

// Calls fn with the exact bytes of each consecutive JSON value in data, without
// the whitespace around them. Values may be separated by any whitespace or, for
// objects, arrays and strings, by nothing. Returns no error at a clean end,
// the parser's description for a malformed or cut-off value, and fn's error
// unchanged when fn fails (which stops the walk). Each value is checked before
// fn sees it; what follows it is not examined before fn returns.
[[nodiscard]] Error ForEachValue(std::string_view data, const std::function<Error(std::string_view)>& fn);
// The same over padded text; each value comes as a view into data that keeps
// the rest of data as its padding, so Unmarshal(value, out) parses in place.
[[nodiscard]] Error ForEachValue(PaddedView data, const std::function<Error(PaddedView)>& fn);

}  // namespace tolvane::internal::json
