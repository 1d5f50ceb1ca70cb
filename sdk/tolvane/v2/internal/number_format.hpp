#pragma once
// The shortest decimal digits that read back as the same double, and the two
// ways we lay them out: plain (123.45, 0.0001) and with an exponent (1.5e+21).
// The JSON writer and the %v notation differ only in when they switch to the
// exponent form and in how many exponent digits they write.

#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>

namespace tolvane::internal::json {

struct ShortestDigits {
  bool negative = false;
  char digits[20] = {};  // at most 17 significant digits for a double
  int count = 0;
  int exponent = 0;  // power of ten of the first digit: value = d.ddd × 10^exponent
};

// For a finite value. Zero gives the single digit 0 with exponent 0.
inline ShortestDigits Shortest(double v) noexcept {
  char buf[40];
  // Scientific form without a precision is the shortest round-trip one:
  // "-1.048576e+06".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  if (p < res.ptr) {
    ++p;  // 'e'
    const bool negExp = *p == '-';
    ++p;
    int e = 0;
    for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
    d.exponent = negExp ? -e : e;
  }
  return d;
}

// 1234.5, 0.00012, 100000: the digits with the point placed by the exponent.
inline void AppendPlain(std::string& out, const ShortestDigits& d) {
  if (d.negative) out.push_back('-');
  if (d.exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
    return;
  }
  const int intDigits = d.exponent + 1;
  if (d.count <= intDigits) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(intDigits - d.count), '0');
    return;
  }
  out.append(d.digits, static_cast<std::size_t>(intDigits));
  out.push_back('.');
  out.append(d.digits + intDigits, static_cast<std::size_t>(d.count - intDigits));
}

// 1.5e+21, 1e-07 (minExponentDigits 2) or 1e-7 (1): the exponent's sign is
// always written.
inline void AppendExponent(std::string& out, const ShortestDigits& d, int minExponentDigits) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  const int e = d.exponent < 0 ? -d.exponent : d.exponent;
  char buf[8];
  int n = 0;
  for (int rest = e; rest > 0 || n == 0; rest /= 10) buf[n++] = static_cast<char>('0' + rest % 10);
  for (int i = n; i < minExponentDigits; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace tolvane::internal::json
