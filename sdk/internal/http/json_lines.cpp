// ParseJSONLines: a body of consecutive JSON values handed to a callback one
// value at a time.

#include "internal/http/transport.hpp"
#include "internal/json/scan.hpp"

namespace tolvane::internal::http {

Error ParseJSONLines(Body& body, const std::function<Error(std::string_view)>& callback) {
  // The bodies are buffered already, so reading them whole costs no extra
  // round trip; the values before a read failure still reach the callback.
  ReadResult in = ReadAll(body);
  Error callbackErr;
  // Checked in place: the padding the parser needs goes into the buffer.
  Error err = json::ForEachValue(json::PaddedView::Of(in.data), [&](json::PaddedView value) {
    callbackErr = callback(value.View());
    return callbackErr;
  });
  if (callbackErr) return callbackErr;
  // A read failure explains a value cut off at the end better than the parser does.
  if (in.err) return Wrap("failed to decode JSON line", in.err);
  if (err) return Wrap("failed to decode JSON line", err);
  return {};
}

}  // namespace tolvane::internal::http
