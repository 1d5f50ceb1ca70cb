// Unmarshal of the wire types that types_json.hpp lists, for the callers
// outside the kernel units: built once per kernel (cmake/kernels.cmake), each
// build in that kernel's namespace; decode_dispatch.cpp calls the one chosen
// for the process.

#include <vector>

#include "internal/json/read_document.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane::internal::json::detail {

#define TOLVANE_WIRE_INSTANCE_(T) template Error unmarshal<T>(PaddedView, T&, RecordBudget&);
TOLVANE_WIRE_DECODED(TOLVANE_WIRE_INSTANCE_)
#undef TOLVANE_WIRE_INSTANCE_

}  // namespace tolvane::internal::json::detail
