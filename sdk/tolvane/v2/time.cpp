// Reading and writing RFC 3339 time stamps, and Time's conversions, by calendar
// arithmetic on days since 1970-01-01.

#include "tolvane/v2/time.hpp"

#include <limits>

namespace tolvane {
// Converts between RFC 3339 text and an instant held as seconds, nanoseconds and a zone offset.
// ParseTime checks the text field by field, turns the local date into a day count, subtracts the
// offset and hands the result to FromUnix, which brings the nanoseconds into range. Format goes
// the other way and adds the offset before it splits off the date. Both directions use floored
// division, so instants before 1970 need no path of their own.
inline namespace v2 {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds towards minus infinity where plain division truncates: -1 / 86400 gives -1, not 0. For a
// positive b the remainder a - q * b thus stays in 0 to b - 1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years run from March here, so a leap day is the last day of its year and shifts no later
  // month.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0, 31, 61
  // and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days; 719468 is the count from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of daysFromCivil, through the same 400-year eras and March-based years.
Civil civilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. On the last day of an era, 146096, this gives 145999
  // / 365 = 399; without the final term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysInMonth(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m in 1 to 12, as it indexes the table unchecked.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads n decimal digits at s[pos]; false when any is not a digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) noexcept {
  // On failure out keeps its old value.
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t pos, char c) noexcept { return pos < s.size() && s[pos] == c; }

}  // namespace

Time Time::FromUnix(std::int64_t unixSeconds, std::int64_t nanos, std::int32_t offsetSeconds) noexcept {
  Time t;
  t.sec_ = unixSeconds + floorDiv(nanos, 1000000000);
  t.nsec_ = static_cast<std::int32_t>(nanos - floorDiv(nanos, 1000000000) * 1000000000);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t, std::int32_t offsetSeconds) noexcept {
  // The whole count goes in as nanoseconds, and FromUnix splits it: -1 becomes second -1 and
  // nanosecond 999999999.
  return FromUnix(0, t.time_since_epoch().count(), offsetSeconds);
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::SysTime() const noexcept {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t ns = 0;
  // Both builtins return true when the result does not fit; the sign of sec_ then picks the limit.
  if (__builtin_mul_overflow(sec_, std::int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nsec_, &ns)) {
    ns = sec_ < 0 ? kMin : kMax;
  }
  return std::chrono::sys_time<nanoseconds>(nanoseconds(ns));
}

std::string Time::Format() const {
  const std::int64_t local = sec_ + offset_;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);

  std::string out;
  out.reserve(36);
  // The sign is written apart so that four digits follow it: year -5 gives "-0005".
  if (c.year < 0) {
    fmt::format_to(std::back_inserter(out), "-{:04d}", -c.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}", c.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, secOfDay / 3600,
                 secOfDay / 60 % 60, secOfDay % 60);
  if (nsec_ != 0) {
    char frac[10];
    std::int32_t n = nsec_;
    // Filled from the right to keep leading zeros: 5000000 becomes "005000000", then ".005".
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<std::size_t>(len));
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    const std::int32_t abs = offset_ < 0 ? -offset_ : offset_;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Result<Time> ParseTime(std::string_view s) {
  auto fail = [&] {
    // Quote a bounded prefix: the text comes from the peer.
    constexpr std::size_t kQuoted = 64;
    return Unexpected(Errorf("invalid RFC 3339 time \"{}{}\"", s.substr(0, kQuoted), s.size() > kQuoted ? "..." : ""));
  };
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || !expect(s, 4, '-') || !digits(s, 5, 2, month) || !expect(s, 7, '-') ||
      !digits(s, 8, 2, day) || !expect(s, 10, 'T') || !digits(s, 11, 2, hour) || !expect(s, 13, ':') ||
      !digits(s, 14, 2, minute) || !expect(s, 16, ':') || !digits(s, 17, 2, second)) {
    return fail();
  }
  // The month is tested first because daysInMonth relies on it.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (expect(s, pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    // Reaches 0 after nine digits, so further ones add nothing.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits below a nanosecond are accepted and dropped.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail();
  }
  std::int32_t offset = 0;
  if (expect(s, pos, 'Z')) {
    ++pos;
  } else if (expect(s, pos, '+') || expect(s, pos, '-')) {
    const bool negative = s[pos] == '-';
    unsigned oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || !expect(s, pos + 3, ':') || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
    if (negative) offset = -offset;
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();

  // The fields are local time: 04:34:05+01:30 less 5400 seconds is 03:04:05 UTC.
  const std::int64_t local = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nanos, offset);
}

}  // namespace v2
}  // namespace tolvane
