#pragma once
// The body of every json::Unmarshal target: the text decoded into a fresh T
// three ways (as text, in place with exact padding, and from a view without
// padding, which the reader copies). All three must agree.

#include "fuzz_common.hpp"
#include "internal/json/json.hpp"
#include "internal/types_json.hpp"

namespace tolvane::fuzz {

template <typename T>
void FuzzUnmarshal(std::string_view text) {
  T fromText{};
  const Error errText = internal::json::Unmarshal(text, fromText);

  const ExactPadded padded(text);
  T inPlace{};
  const Error errPadded = internal::json::Unmarshal(padded.View(), inPlace);

  T copied{};
  const Error errCopied = internal::json::Unmarshal(internal::json::PaddedView(text.data(), text.size(), text.size()), copied);

  Check(static_cast<bool>(errText) == static_cast<bool>(errPadded), "text and in-place decoding disagree", text);
  Check(static_cast<bool>(errText) == static_cast<bool>(errCopied), "text and copied decoding disagree", text);
  if (errText) {
    Check(errText.Message() == errPadded.Message(), "text and in-place errors differ", errText.Message());
    Check(!errText.Message().empty(), "an empty error message");
    return;
  }
  Check(fromText == inPlace, "text and in-place results differ", text);
  Check(fromText == copied, "text and copied results differ", text);
}

}  // namespace tolvane::fuzz
