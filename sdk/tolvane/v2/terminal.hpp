#pragma once
// Text for a person at a terminal: text from outside (a controller's names,
// states and messages, a file's contents) made safe to show, so that it can
// neither move the cursor, change the title, nor forge a line; and the known
// word nearest to a mistyped one, for a "did you mean" hint.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
inline namespace v2 {

// text with its control characters escaped: C0 (ESC, CR and LF among them)
// and DEL as \xHH, C1 (U+0080 to U+009F) as \u00HH, and each byte that starts
// no well-formed UTF-8 sequence (a stray continuation byte, an overlong form,
// a surrogate, a code point beyond U+10FFFF, a cut-off sequence) as \xHH.
// Everything else, UTF-8 and emoji included, comes back unchanged, so the
// escaped text holds no line break and shows as one line.
[[nodiscard]] std::string EscapeControls(std::string_view text);

// How many bytes at the start of text form one character that EscapeControls
// keeps as it is: a well-formed UTF-8 sequence that is no control character.
// 0 when text is empty or starts with a byte that EscapeControls escapes. For
// escaping of one's own (a percent-encoding, say) that draws the line where
// EscapeControls does.
[[nodiscard]] std::size_t PrintableLength(std::string_view text) noexcept;

// The candidate nearest to word by edit distance (bytes inserted, deleted or
// replaced), as candidates spell it, the first of several as near; "" when
// none is within max(2, word.size() / 3) edits, too far to be a likely typo.
// With ignoreCase, ASCII letters compare regardless of case.
[[nodiscard]] std::string NearestWord(std::string_view word, const std::vector<std::string_view>& candidates,
                                      bool ignoreCase = false);

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
