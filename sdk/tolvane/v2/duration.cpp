// Writing and reading the duration notation ("1.5s", "1h2m3s", "250ms").

#include "tolvane/v2/duration.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tolvane {
// Both directions work on a count of nanoseconds. FormatDuration fills a buffer from its end,
// because the digits come out lowest first: the unit, then the fraction, then the whole part, with
// the sign last. ParseDuration goes left to right, cutting off one number and one unit per round
// and adding their product to a total, which is checked for range before it becomes an integer.
inline namespace v2 {
namespace {

// Writes v / 10^prec with up to prec decimals and no trailing zeros, right to
// left into buf ending at w; returns the new start and v's integer part.
int FormatFraction(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Once a nonzero digit is seen, later zeros are kept: 1050000001 with prec 9 gives
    // ".050000001", while 1500 with prec 3 gives ".5".
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  // A fraction of zeros alone writes no point, so 1000000000 gives "1s".
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text, that of the minimum value, takes 25 bytes.
  char buf[40];
  int w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negate in unsigned arithmetic so the minimum value does not overflow.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    w -= 1;
    buf[w] = 's';
    w -= 1;
    if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w -= 1;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // FormatFraction has reduced u to whole seconds. For 61.5s it is now 61: this writes 1, and
    // the division below leaves 1 minute.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto bad = [&] { return Unexpected(Errorf("invalid duration \"{}\" (e.g. 250ms, 1.5s, 2m)", text)); };
  // The only number accepted without a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad();
  long double total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '.')) ++n;
    if (n == 0) return bad();
    const std::string number(rest.substr(0, n));
    // find and rfind differ only when there are two or more points, as in "1.2.3".
    if (number.find('.') != number.rfind('.') || number == ".") return bad();
    const long double value = std::strtold(number.c_str(), nullptr);
    rest.remove_prefix(n);
    size_t u = 0;
    while (u < rest.size() && !std::isdigit(static_cast<unsigned char>(rest[u])) && rest[u] != '.') ++u;
    const std::string_view unit = rest.substr(0, u);
    rest.remove_prefix(u);
    long double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return bad();
    // "2m30s" adds 120e9 and 30e9 to make 150e9. Units may come in any order and may repeat.
    total += value * scale;
  }
  // Must precede llround, whose result is unspecified for values outside its range. The limit lies
  // a little below the int64 maximum of about 9.22e18.
  if (total > 9e18L) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total)));
}

}  // namespace v2
}  // namespace tolvane
