#pragma once
// The duration notation of log lines, error texts and command-line flags:
// "1.5s", "5m0s", "1h2m3s", "250ms", "0s"; below a millisecond "µs" and "ns".

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tolvane {
inline namespace v2 {

[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// Reads the notation back: "250ms", "1.5s", "2m30s", "1h", "0" (numbers with
// the units ns, us, µs, ms, s, m and h, summed; no sign). What FormatDuration
// writes for a non-negative duration reads back to it.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
