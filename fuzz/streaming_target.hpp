#pragma once
// parseStreamingResponse<T> over a reply body, checked against the plain
// decoders it is built from: the array form must give what
// parseStreamingResponseV2 gives, the envelope form what
// parseStreamingResponseV1 followed by Error()/GetData() gives (the operation's
// own path keeps only the envelopes it needs, so the two can drift apart).

#include "fuzz_common.hpp"
#include "internal/decode.hpp"
#include "tolvane/v2/types.hpp"

#include <vector>

namespace tolvane::fuzz {

template <typename T>
void FuzzStreaming(std::string_view body) {
  using internal::parseStreamingResponse;
  auto resp = ResponseOf(200, body);
  const Result<std::vector<T>> got = parseStreamingResponse<T>(resp);
  resp.Close();

  if (body.empty()) {
    Check(!got, "an empty body decoded");
  } else if (body.front() == '[') {
    const auto v2 = internal::parseStreamingResponseV2<T>(200, body);
    Check(got.has_value() == v2.has_value(), "array form disagrees with parseStreamingResponseV2", body);
    if (got) Check(*got == *v2, "array form records differ from parseStreamingResponseV2", body);
    const ExactPadded padded(body);
    const auto inPlace = internal::parseStreamingResponseV2<T>(200, padded.View());
    Check(inPlace.has_value() == v2.has_value(), "array form: in-place and copied decoding disagree", body);
  } else {
    const auto v1 = internal::parseStreamingResponseV1<T>(200, body);
    if (!v1) {
      Check(!got, "envelope stream decoded although parseStreamingResponseV1 failed", body);
      Check(got.error().Message() == v1.error().Message(), "envelope stream errors differ", got.error().Message());
    } else if (Error want = v1->Error()) {
      Check(!got, "envelope stream decoded although it reports a failure", body);
      Check(got.error().Message() == want.Message(), "envelope stream failure texts differ",
            got.error().Message() + "\n" + want.Message());
    } else {
      Check(got.has_value(), "envelope stream failed although parseStreamingResponseV1 succeeded", body);
      Check(*got == v1->GetData(), "envelope stream records differ from GetData()", body);
    }
    const ExactPadded padded(body);
    const auto inPlace = internal::parseStreamingResponseV1<T>(200, padded.View());
    Check(inPlace.has_value() == v1.has_value(), "envelope stream: in-place and copied decoding disagree", body);
  }

  // A transfer that broke off must never pass for a complete reply.
  auto cut = CutOffResponseOf(200, body);
  Check(!parseStreamingResponse<T>(cut), "a cut-off body decoded", body);
}

}  // namespace tolvane::fuzz
