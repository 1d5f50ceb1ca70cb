#pragma once
// The duration notation of log lines and error texts: "1.5s", "5m0s",
// "1h2m3s", "250ms", "0s"; below a millisecond "µs" and "ns".

#include <chrono>
#include <string>

namespace tolvane {
inline namespace v2 {

[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace v2
}  // namespace tolvane
