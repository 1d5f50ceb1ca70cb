#pragma once
// The one sequence every controller operation runs. An operation differs from
// the others only in its row of the table (name, path, whether it treats 404
// itself) and in what it does with a successful reply. Every operation runs
// inside guard, so that no allocation failure leaves the API as an exception.

#include "client/client_transport.hpp"
#include "internal/decode.hpp"
#include "internal/http/transport.hpp"
#include "internal/types_json.hpp"  // the request records' field tables
#include "tolvane/v2/client.hpp"

#include <cstddef>
#include <memory>
#include <new>  // std::bad_alloc
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::internal {

// One row of the operations table.
struct Operation {
  std::string_view Name;  // in "{Name} failed: ..." and in the APIError's first message
  std::string_view Path;  // appended to the client's BaseURL
  bool Handles404;        // false: 404 is an error status like any other
  bool ReadsReply = true; // false: the body of a successful reply is not used
};

// A response that belongs to the operation, closed on every way out, with the
// transport it came through (and so its session) for as long as the body, and
// the records its decoding may make. Like the transport, it lives only within
// the Client method that made it.
class OwnedResponse {
 public:
  // The operation's transport, made for c, with no response yet.
  explicit OwnedResponse(const Client& c)
      : transport_(getTransport(c)),
        maxRecords_(c.HTTPClient ? c.HTTPClient->MaxRecordsPerResponse : HTTPClient{}.MaxRecordsPerResponse) {}
  OwnedResponse(OwnedResponse&&) noexcept = default;
  OwnedResponse& operator=(OwnedResponse&&) = delete;
  OwnedResponse(const OwnedResponse&) = delete;
  OwnedResponse& operator=(const OwnedResponse&) = delete;
  ~OwnedResponse() { resp_.Close(); }

  [[nodiscard]] http::Transport& Transport() { return transport_; }
  // Keeps the response that the transport returned.
  http::Response& Keep(http::Response resp) { return resp_ = std::move(resp); }

  [[nodiscard]] http::Response& operator*() { return resp_; }
  [[nodiscard]] http::Response* operator->() { return &resp_; }
  [[nodiscard]] bool NotFound() const { return resp_.StatusCode == 404; }
  // The settings' MaxRecordsPerResponse, for the decoders.
  [[nodiscard]] std::size_t MaxRecords() const { return maxRecords_; }

 private:
  http::Transport transport_;
  http::Response resp_;
  std::size_t maxRecords_;
};

// Posts record to the operation's path through a transport of its own. A failed
// call becomes "{Name} failed: %w" (after the retries ran out on a retryable
// status, the last status and body are an APIError in its chain); a status of
// 400 or more, except a 404 the operation handles itself, becomes the APIError
// of handleErrorResponse.
template <typename Record>
[[nodiscard]] Result<OwnedResponse> post(const Client& c, const Context& ctx, const Operation& op,
                                         const Record& record) {
  // Made where the result keeps it, and every return is of that result, so
  // it is built in place: the transport is never moved.
  Result<OwnedResponse> owned(tl::in_place, c);
  http::Transport& transport = owned->Transport();
  transport.SetOperation(op.Name, &statusError, op.Handles404);
  std::string url;  // made in one allocation
  url.reserve(c.BaseURL.size() + op.Path.size());
  url.append(c.BaseURL).append(op.Path);
  auto resp = transport.Call(ctx, "POST", std::move(url), record,
                             op.ReadsReply ? http::ReplyBody::Read : http::ReplyBody::Ignored);
  if (!resp) {
    owned = Unexpected(Wrapf(resp.error(), "{} failed", op.Name));
    return owned;
  }
  http::Response& kept = owned->Keep(std::move(*resp));
  if (kept.StatusCode >= 400 && !(op.Handles404 && owned->NotFound())) {
    owned = Unexpected(handleErrorResponse(kept, op.Name));
  }
  return owned;
}

// Wraps a decoder's error as "{Name} failed to parse response: %w".
[[nodiscard]] inline Error parseFailure(const Operation& op, Error err) {
  return Wrapf(std::move(err), "{} failed to parse response", op.Name);
}

// The records of a successful reply in the array or envelope-stream form.
template <typename T>
[[nodiscard]] Result<std::vector<T>> decodeRecords(const Operation& op, OwnedResponse& resp) {
  auto records = parseStreamingResponse<T>(*resp, resp.MaxRecords());
  if (!records) return Unexpected(parseFailure(op, records.error()));
  return records;
}

// Runs the whole of operation op, body(), which returns an Error or a
// Result: a request the allocator refuses (a reply too large for the memory
// there is, say) ends the operation with outOfMemory instead of an
// exception, which would end the process in a caller that expects none. The
// stack unwinds as for any return, so the response is closed.
template <typename Body>
[[nodiscard]] auto guard(const Operation& op, Body&& body) -> std::invoke_result_t<Body&> {
  using R = std::invoke_result_t<Body&>;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if constexpr (std::is_same_v<R, Error>) {
      return outOfMemory(op.Name);
    } else {
      return R(Unexpected(outOfMemory(op.Name)));
    }
  }
}

}  // namespace tolvane::internal
