// The thread's parser for the batched walk over a stream, lent to one walk at
// a time.

#include "internal/json/stream_reader.hpp"

namespace tolvane::internal::json::detail {
inline namespace TOLVANE_JSON_KERNEL_NS {
namespace {

// The document stream finds the next batch's structure on a second thread
// unless told otherwise; decoding stays on the caller's thread.
od::parser makeStreamParser() noexcept {
  od::parser parser;
  parser.threaded = false;
  return parser;
}

struct StreamParserSlot {
  od::parser parser = makeStreamParser();
  bool lent = false;
};

StreamParserSlot& threadStreamParser() noexcept {
  thread_local StreamParserSlot slot;
  return slot;
}

}  // namespace

StreamParserLease::StreamParserLease() noexcept : parser_(nullptr) {
  StreamParserSlot& slot = threadStreamParser();
  if (slot.lent) return;
  slot.lent = true;
  parser_ = &slot.parser;
}

StreamParserLease::~StreamParserLease() {
  if (parser_ == nullptr) return;
  StreamParserSlot& slot = threadStreamParser();
  if (slot.parser.capacity() > kBatchBytes) slot.parser = makeStreamParser();
  slot.lent = false;
}

}  // namespace TOLVANE_JSON_KERNEL_NS
}  // namespace tolvane::internal::json::detail
