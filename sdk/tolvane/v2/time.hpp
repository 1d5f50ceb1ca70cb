#pragma once
// A point in time with nanosecond precision and the zone offset it was written
// with, as the controller's RFC 3339 time stamps carry them.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvane/v2/error.hpp"

namespace tolvane {
inline namespace v2 {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z: what an absent time stamp reads as.
  Time() noexcept = default;

  // The instant unixSeconds + nanos (0 to 999999999, normalised otherwise)
  // after 1970-01-01T00:00:00Z, shown in the zone offsetSeconds east of UTC.
  [[nodiscard]] static Time FromUnix(std::int64_t unixSeconds, std::int64_t nanos = 0,
                                     std::int32_t offsetSeconds = 0) noexcept;
  [[nodiscard]] static Time FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t,
                                        std::int32_t offsetSeconds = 0) noexcept;

  // Whether this is the zero time instant, whatever its offset.
  [[nodiscard]] bool IsZero() const noexcept { return sec_ == kZeroUnix && nsec_ == 0; }
  [[nodiscard]] std::int64_t Unix() const noexcept { return sec_; }
  [[nodiscard]] std::int32_t Nanosecond() const noexcept { return nsec_; }
  // Seconds east of UTC of the zone the time is shown in.
  [[nodiscard]] std::int32_t Offset() const noexcept { return offset_; }
  // The instant; times outside the range of the clock (about 1678 to 2262) saturate.
  [[nodiscard]] std::chrono::sys_time<std::chrono::nanoseconds> SysTime() const noexcept;

  // The same instant (offsets may differ).
  [[nodiscard]] bool Equal(const Time& other) const noexcept { return sec_ == other.sec_ && nsec_ == other.nsec_; }
  // The same instant shown in the same offset.
  friend bool operator==(const Time&, const Time&) = default;

  // RFC 3339 with the fraction of a second as needed (no trailing zeros) and
  // "Z" for offset 0: "2024-01-02T03:04:05.5+01:00". Years outside 0000-9999
  // cannot be written in this form and are written with a sign and more digits.
  [[nodiscard]] std::string Format() const;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroUnix;                           // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec_ = 0;                                  // 0 to 999999999
  std::int32_t offset_ = 0;
};

// Reads an RFC 3339 time stamp: YYYY-MM-DD "T" hh:mm:ss, an optional fraction
// of a second (any number of digits; nanoseconds kept), then "Z" or ±hh:mm.
// Anything else, the empty text included, is an error.
[[nodiscard]] Result<Time> ParseTime(std::string_view text);

}  // namespace v2
}  // namespace tolvane

template <>
struct fmt::formatter<tolvane::Time> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tolvane::Time& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.Format(), ctx);
  }
};

#endif  // TOLVANE_CXX20
