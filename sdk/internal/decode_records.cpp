// The decoders of listing replies in their two body forms: the JSON array of
// records and the stream of envelopes, with the status and marker-word rules
// of the stream. Built once per kernel of the reader (cmake/kernels.cmake),
// each build in that kernel's namespace; decode_dispatch.cpp calls the one
// chosen for the process.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "internal/json/read_document.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/scan.hpp"
#include "internal/json/stream_reader.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/types.hpp"

namespace tolvane::internal::TOLVANE_JSON_KERNEL_NS {
namespace {

// Words in a data message by which the controller reports a failed change on
// a successful HTTP status. Matched case-sensitively.
constexpr std::array<std::string_view, 3> kMarkerWords = {"CreateError", "UpdateError", "DeleteError"};

// The string_view forms decode a padded copy; parseStreamingResponse uses the
// in-place forms.
std::string paddedCopy(std::string_view body) {
  std::string copy;
  copy.reserve(body.size() + json::kPadding);
  copy.assign(body.data(), body.size());
  return copy;
}

// The status and marker-word rules for one envelope.
template <typename T>
void applyEnvelopeRules(Responses<T>& out, const ResultResponse::Detail& result, const std::string& message) {
  if (!result.Message.empty() && result.Code != 0) out.StatusCode = result.Code;
  if (message.empty()) return;  // nearly every envelope: a record without a message
  for (std::string_view word : kMarkerWords) {
    if (message.find(word) != std::string::npos) out.Errors.push_back(Errorf("server responded with: {}", word));
  }
}

// The values of an envelope stream from offset `from` on, one by one: each
// checked in full, then decoded into a fresh envelope within budget, the
// rules applied to out, and the envelope handed to keep. This is the path for
// whatever the batched walk leaves (a malformed or cut-off value, say), so
// failures read as they always did.
template <typename T, typename Keep>
Error decodeEnvelopesFrom(json::PaddedView body, std::size_t from, Responses<T>& out, Keep& keep,
                          json::RecordBudget& budget) {
  return json::ForEachValue(body.Sub(body.View().substr(from)), [&](json::PaddedView value) -> Error {
    // A fresh envelope per value: nothing carries over from the previous one.
    Response<T> envelope;
    if (auto decodeErr = json::detail::unmarshal(value, envelope, budget)) return decodeErr;
    applyEnvelopeRules(out, envelope.Result, envelope.Data.GetMessage());
    keep(std::move(envelope));
    return {};
  });
}

// Decodes each value of an envelope stream into a fresh envelope within
// budget, applies the rules to out, and hands the envelope to keep: the run
// of well-formed envelopes parsed a batch at a time, the rest by
// decodeEnvelopesFrom.
template <typename T, typename Keep>
Error decodeEnvelopes(json::PaddedView body, Responses<T>& out, Keep&& keep, json::RecordBudget& budget) {
  auto take = [&out, &keep](Response<T>&& envelope) -> Error {
    applyEnvelopeRules(out, envelope.Result, envelope.Data.GetMessage());
    keep(std::move(envelope));
    return {};
  };
  auto taken = json::UnmarshalLeadingObjects<Response<T>>(body, take, [] { return Response<T>{}; }, budget);
  Error err = taken ? decodeEnvelopesFrom<T>(body, *taken, out, keep, budget) : taken.error();
  if (err) return Wrap("error in parsing json object into Message", err);
  return {};
}

// err, or the error that names the limit when the decoding stopped on its
// budget (json::RecordBudget::Of(maxRecords)).
Error orOverBudget(const json::RecordBudget& budget, std::size_t maxRecords, Error err) {
  return budget.Exceeded ? tooManyRecords(maxRecords) : err;
}

// An envelope whose data is decoded straight into a record of the result, so
// that no record is moved after decoding.
template <typename T>
struct EnvelopeInto {
  ResultResponse::Detail Result{};
  T* Data = nullptr;
};

}  // namespace
}  // namespace tolvane::internal::TOLVANE_JSON_KERNEL_NS

namespace tolvane::internal::json {
template <typename T>
struct Fields<TOLVANE_JSON_KERNEL_NS::EnvelopeInto<T>> {
  using Envelope = TOLVANE_JSON_KERNEL_NS::EnvelopeInto<T>;
  static constexpr auto value =
      std::make_tuple(Field("result", &Envelope::Result), Field("data", &Envelope::Data));
};
}  // namespace tolvane::internal::json

namespace tolvane::internal::TOLVANE_JSON_KERNEL_NS {

template <typename T>
Result<std::vector<T>> parseStreamingResponseV2(std::int64_t /*statusCode*/, json::PaddedView body,
                                                std::size_t maxRecords) {
  std::vector<T> records;
  auto budget = json::RecordBudget::Of(maxRecords);
  if (auto err = json::detail::unmarshal(body, records, budget)) {
    return Unexpected(orOverBudget(budget, maxRecords, Wrap("failed to read response body", err)));
  }
  return records;
}

template <typename T>
Result<std::vector<T>> parseStreamingResponseV2(std::int64_t statusCode, std::string_view body,
                                                std::size_t maxRecords) {
  std::string copy = paddedCopy(body);
  return parseStreamingResponseV2<T>(statusCode, json::PaddedView::Of(copy), maxRecords);
}

template <typename T>
Result<Responses<T>> parseStreamingResponseV1(std::int64_t statusCode, json::PaddedView body,
                                              std::size_t maxRecords) {
  Responses<T> out;
  out.StatusCode = statusCode;
  auto budget = json::RecordBudget::Of(maxRecords);
  const std::size_t limit = budget.Left;
  auto keepAll = [&out, limit](Response<T>&& envelope) {
    if (out.Responses.size() == out.Responses.capacity()) json::detail::grow(out.Responses, limit - out.Responses.size());
    out.Responses.push_back(std::move(envelope));
  };
  if (auto err = decodeEnvelopes<T>(body, out, keepAll, budget)) return Unexpected(orOverBudget(budget, maxRecords, err));
  return out;
}

template <typename T>
Result<Responses<T>> parseStreamingResponseV1(std::int64_t statusCode, std::string_view body,
                                              std::size_t maxRecords) {
  std::string copy = paddedCopy(body);
  return parseStreamingResponseV1<T>(statusCode, json::PaddedView::Of(copy), maxRecords);
}

namespace {

// A reply's body, read whole, and whether it is the array form.
struct ReplyBody {
  std::string text;
  bool isV2 = false;
};

Result<ReplyBody> readReplyBody(http::Response& resp) {
  ReplyBody body;
  if (resp.body) {
    auto read = http::ReadAll(*resp.body);
    if (read.err) return Unexpected(Wrap("failed to read response body", read.err));
    body.text = std::move(read.data);
  }
  auto isV2 = isV2Response(body.text);
  if (!isV2) return Unexpected(Wrap("failed to parse streaming response", isV2.error()));
  body.isV2 = *isV2;
  return body;
}

// The outcome of parseStreamingResponseV1 followed by GetData, without
// holding every envelope: each record goes straight into the result, and
// only the envelopes that carry a message are kept, which is all that
// Error() reads.
template <typename T>
Result<std::vector<T>> recordsOfStream(std::int64_t statusCode, json::PaddedView padded, std::size_t maxRecords) {
  Responses<T> outcome;
  outcome.StatusCode = statusCode;
  std::vector<T> records;
  std::size_t envelopes = 0;  // taken so far
  auto budget = json::RecordBudget::Of(maxRecords);
  const std::size_t limit = budget.Left;  // no more records than that are ever held
  // A message's record or result goes to the outcome, as a whole envelope.
  auto keepMessage = [&outcome](ResultResponse::Detail&& result, T* message) {
    Response<T> kept;
    kept.Result = std::move(result);
    if (message != nullptr) kept.Data = std::move(*message);
    outcome.Responses.push_back(std::move(kept));
  };

  // The batched walk decodes each envelope's data into a new last record.
  std::size_t slots = 0;
  auto fresh = [&] {
    if (records.size() == records.capacity()) json::detail::grow(records, limit - records.size());
    ++slots;
    return EnvelopeInto<T>{{}, &records.emplace_back()};
  };
  auto takeInPlace = [&](EnvelopeInto<T>&& envelope) -> Error {
    ++envelopes;
    applyEnvelopeRules(outcome, envelope.Result, envelope.Data->GetMessage());
    if (!envelope.Data->GetMessage().empty()) {
      keepMessage(std::move(envelope.Result), &records.back());
      records.pop_back();
    } else if (!envelope.Result.Message.empty()) {
      keepMessage(std::move(envelope.Result), nullptr);
    }
    return {};
  };
  auto taken = json::UnmarshalLeadingObjects<EnvelopeInto<T>>(padded, takeInPlace, fresh, budget);
  if (slots > envelopes) records.pop_back();  // the value that did not decode
  if (!taken) return Unexpected(Wrap("error in parsing json object into Message", taken.error()));

  auto keepRest = [&](Response<T>&& envelope) {
    ++envelopes;
    if (envelope.IsMessage()) {
      outcome.Responses.push_back(std::move(envelope));
      return;
    }
    if (records.size() == records.capacity()) json::detail::grow(records, limit - records.size());
    records.push_back(std::move(envelope.Data));
    if (!envelope.Result.Message.empty()) keepMessage(std::move(envelope.Result), nullptr);
  };
  if (auto err = decodeEnvelopesFrom<T>(padded, *taken, outcome, keepRest, budget)) {
    return Unexpected(orOverBudget(budget, maxRecords, Wrap("error in parsing json object into Message", err)));
  }
  if (!outcome.IsSuccessful()) return Unexpected(outcome.Error());
  return records;
}

}  // namespace

// The body is read whole, once, and decoded in place (PaddedView::Of adds the
// parser's padding, reallocating only when the buffer has no slack).
template <typename T>
Result<std::vector<T>> parseStreamingResponse(http::Response& resp, std::size_t maxRecords) {
  auto body = readReplyBody(resp);
  if (!body) return Unexpected(body.error());
  const json::PaddedView padded = json::PaddedView::Of(body->text);
  if (body->isV2) return parseStreamingResponseV2<T>(resp.StatusCode, padded, maxRecords);
  return recordsOfStream<T>(resp.StatusCode, padded, maxRecords);
}

template <typename T>
Result<bool> parseFirstRecord(http::Response& resp, T& first, std::size_t maxRecords) {
  auto body = readReplyBody(resp);
  if (!body) return Unexpected(body.error());
  const json::PaddedView padded = json::PaddedView::Of(body->text);
  if (body->isV2) {
    // Read where the caller keeps it: no vector to move it out of.
    json::FirstRecord<T> records{&first};
    auto budget = json::RecordBudget::Of(maxRecords);
    if (auto err = json::detail::unmarshal(padded, records, budget)) {
      return Unexpected(orOverBudget(budget, maxRecords, Wrap("failed to read response body", err)));
    }
    return records.count != 0;
  }
  auto records = recordsOfStream<T>(resp.StatusCode, padded, maxRecords);
  if (!records) return Unexpected(records.error());
  if (records->empty()) return false;
  first = std::move(records->front());
  return true;
}

template Result<bool> parseFirstRecord<App>(http::Response&, App&, std::size_t);

TOLVANE_DECODERS_FOR(App, )
TOLVANE_DECODERS_FOR(AppInstance, )
TOLVANE_DECODERS_FOR(Cloudlet, )

}  // namespace tolvane::internal::TOLVANE_JSON_KERNEL_NS
