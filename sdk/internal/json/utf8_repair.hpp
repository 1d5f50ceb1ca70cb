#pragma once
// The UTF-8 repair path: the reader and the checker refuse invalid UTF-8 and
// lone surrogates, which read as U+FFFD; a text that holds them is read again
// from a repaired copy, a slow path that valid text never takes.

#include <string>
#include <string_view>

namespace tolvane::internal::json::detail {

// A copy of text with each byte that starts no valid UTF-8 sequence, and each
// escaped surrogate without its other half, replaced by U+FFFD, padded for
// the parser; false (out unspecified) when the text holds neither.
bool repairText(std::string_view text, std::string& out);

}  // namespace tolvane::internal::json::detail
