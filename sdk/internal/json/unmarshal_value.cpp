// Unmarshal into a Value, the generic reading, for the callers of every
// layer: built once per kernel (cmake/kernels.cmake), called through
// kernel.cpp.

#include "internal/json/read_document.hpp"
#include "tolvane/v2/value.hpp"

namespace tolvane::internal::json::detail {

template Error unmarshal<Value>(PaddedView, Value&, RecordBudget&);

}  // namespace tolvane::internal::json::detail
