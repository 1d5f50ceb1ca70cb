// The non-template parts of the compact writer: strings, numbers, times and
// generic values.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "internal/json/writer.hpp"
#include "internal/json/utf8.hpp"
#include "tolvane/v2/internal/number_format.hpp"

namespace tolvane::internal::json::detail {
namespace {

// Bytes that cannot be copied as they are: quote, backslash, controls, the
// three HTML-sensitive characters, and every non-ASCII byte (checked as UTF-8).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void writeEscaped(Out& out, std::string_view s, std::size_t i);

}  // namespace

void Out::grow(std::size_t n) {
  const std::size_t at = Size();
  s_.resize(std::max(2 * s_.size(), at + n));
  p_ = s_.data() + at;
  end_ = s_.data() + s_.size();
}

void writeString(Out& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Copied as it is scanned: most names and values need no escaping, and
  // then this is all there is to do.
  out.Room(n + 2);
  char* d = out.Next();
  d[0] = '"';
  std::size_t i = 0;
  for (; i < n && !kSpecial[p[i]]; ++i) d[1 + i] = s[i];
  if (i < n) {
    out.Advance(1 + i);
    writeEscaped(out, s, i);
    return;
  }
  d[1 + n] = '"';
  out.Advance(n + 2);
}

namespace {

// The rest of s from its first byte to escape, at i (the opening quote and
// the bytes before i are written), and the closing quote. Out of the way of
// the common strings, which need none.
[[gnu::cold, gnu::noinline]] void writeEscaped(Out& out, std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = i;  // first byte not yet copied
  auto flush = [&] { out.Put(s.substr(start, i - start)); };
  while (i < n) {
    const unsigned char c = p[i];
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out.Put("\\\"");
          break;
        case '\\':
          out.Put("\\\\");
          break;
        case '\b':
          out.Put("\\b");
          break;
        case '\f':
          out.Put("\\f");
          break;
        case '\n':
          out.Put("\\n");
          break;
        case '\r':
          out.Put("\\r");
          break;
        case '\t':
          out.Put("\\t");
          break;
        default:  // other controls and < > &
          out.Put(std::array<char, 6>{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]});
      }
      start = ++i;
      continue;
    }
    const std::size_t len = utf8Length(p + i, n - i);
    if (len == 0) {
      flush();
      out.Put("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out.Put(p[i + 2] == 0xA8 ? std::string_view("\\u2028") : std::string_view("\\u2029"));
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out.Put('"');
}

}  // namespace

void writeInt(Out& out, std::int64_t v) {
  out.Room(20);  // "-9223372036854775808"
  char* d = out.Next();
  out.Advance(static_cast<std::size_t>(std::to_chars(d, d + 20, v).ptr - d));
}

void writeUint(Out& out, std::uint64_t v) {
  out.Room(20);  // "18446744073709551615"
  char* d = out.Next();
  out.Advance(static_cast<std::size_t>(std::to_chars(d, d + 20, v).ptr - d));
}

bool writeDouble(Out& out, double v, Error& err) {
  if (!std::isfinite(v)) {
    err = Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "+Inf"));
    return false;
  }
  const double a = std::fabs(v);
  // A whole number below 2^53 goes out as its integer digits, its shortest
  // form: fewer digits name another whole number, another double there.
  // Zero keeps its sign.
  if (a < 0x1p53 && static_cast<double>(static_cast<std::int64_t>(v)) == v) {
    if (std::signbit(v) && v == 0) {
      out.Put("-0");
    } else {
      writeInt(out, static_cast<std::int64_t>(v));
    }
    return true;
  }
  const auto d = Shortest(v);
  std::string text;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    AppendPlain(text, d);
  } else {
    AppendExponent(text, d, 1);
  }
  out.Put(text);
  return true;
}

bool writeTime(Out& out, const Time& t, Error& err) {
  const std::string text = t.Format();
  // Four year digits and no sign: years 0000 to 9999 only.
  if (text.size() < 5 || text[0] == '-' || text[4] != '-') {
    err = NewError("json: Time.MarshalJSON: year outside of range [0,9999]");
    return false;
  }
  out.Put('"');
  out.Put(text);
  out.Put('"');
  return true;
}

bool writeValue(Out& out, const Value& v, Error& err) {
  switch (v.GetKind()) {
    case Value::Kind::Null:
      out.Put("null");
      return true;
    case Value::Kind::Bool:
      if (*v.AsBool()) {
        out.Put("true");
      } else {
        out.Put("false");
      }
      return true;
    case Value::Kind::Number:
      return writeDouble(out, *v.AsNumber(), err);
    case Value::Kind::String:
      writeString(out, *v.AsString());
      return true;
    case Value::Kind::Array: {
      out.Put('[');
      bool first = true;
      for (const Value& e : *v.AsArray()) {
        if (!first) out.Put(',');
        first = false;
        if (!writeValue(out, e, err)) return false;
      }
      out.Put(']');
      return true;
    }
    case Value::Kind::Object: {
      out.Put('{');
      bool first = true;
      for (const auto& [key, e] : *v.AsObject()) {
        if (!first) out.Put(',');
        first = false;
        writeString(out, key);
        out.Put(':');
        if (!writeValue(out, e, err)) return false;
      }
      out.Put('}');
      return true;
    }
  }
  return true;
}

}  // namespace tolvane::internal::json::detail
