// ParseJSONLines: a body of consecutive JSON values handed to a callback one
// value at a time; and the words of its failure.

#include "internal/http/json_lines.hpp"

#include <utility>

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
  return jsonLineFailure(std::move(in.err), std::move(err));
}

Error jsonLineFailure(Error readErr, Error scanErr) {
  if (readErr) return Wrap("failed to decode JSON line", std::move(readErr));
  if (scanErr) return Wrap("failed to decode JSON line", std::move(scanErr));
  return {};
}

}  // namespace tolvane::internal::http
