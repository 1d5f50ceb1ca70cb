// The emulator's JSON writer. The emulator has its own codec so that it
// checks a client's bytes apart from the library's code.

#include "emulator/wire_json.hpp"

#include <charconv>
#include <cmath>

namespace tolvane::emulator::wire {

void JsonOut::separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonOut& JsonOut::BeginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

JsonOut& JsonOut::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonOut& JsonOut::BeginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonOut& JsonOut::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonOut& JsonOut::Key(std::string_view key) {
  separate();
  AppendQuoted(out_, key);
  out_ += ':';
  needComma_ = false;  // the value follows without a comma
  return *this;
}

JsonOut& JsonOut::String(std::string_view text) {
  separate();
  AppendQuoted(out_, text);
  return *this;
}

JsonOut& JsonOut::Int(int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonOut& JsonOut::Double(double value) {
  separate();
  AppendDouble(out_, value);
  return *this;
}

JsonOut& JsonOut::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonOut& JsonOut::Null() {
  separate();
  out_ += "null";
  return *this;
}

JsonOut& JsonOut::Raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON cannot carry these; the emulator's records never hold them.
    out += "null";
    return;
  }
  char buf[64];
  const double mag = std::fabs(value);
  if (value == 0 || (mag >= 1e-6 && mag < 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, res.ptr);
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  // to_chars writes at least two exponent digits ("1e-07"); the wire form has
  // no leading zero in the exponent.
  const size_t e = s.find('e');
  out.append(s.substr(0, e + 2));  // mantissa, 'e' and the sign
  std::string_view digits = s.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
}

std::string MessageBody(std::string_view message) {
  JsonOut out;
  out.BeginObject().Key("message").String(message).EndObject();
  return out.Take();
}

}  // namespace tolvane::emulator::wire
