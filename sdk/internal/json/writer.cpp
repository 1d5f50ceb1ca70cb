// The non-template parts of the compact writer: strings, numbers, times and
// generic values.

#include <array>
#include <charconv>
#include <cmath>

#include "internal/json/writer.hpp"
#include "internal/json/number_format.hpp"
#include "internal/json/utf8.hpp"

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

}  // namespace

void writeString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && !kSpecial[p[i]]) ++i;
  if (i == n) {  // nothing to escape, as in most names and values
    appendQuoted(out, s);
    return;
  }
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  auto flush = [&] { out.append(s.data() + start, i - start); };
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
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other controls and < > &
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const std::size_t len = utf8Length(p + i, n - i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

void writeInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void writeUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

bool writeDouble(std::string& out, double v, Error& err) {
  if (!std::isfinite(v)) {
    err = Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "+Inf"));
    return false;
  }
  const auto d = Shortest(v);
  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    AppendPlain(out, d);
  } else {
    AppendExponent(out, d, 1);
  }
  return true;
}

bool writeTime(std::string& out, const Time& t, Error& err) {
  const std::string text = t.Format();
  // Four year digits and no sign: years 0000 to 9999 only.
  if (text.size() < 5 || text[0] == '-' || text[4] != '-') {
    err = NewError("json: Time.MarshalJSON: year outside of range [0,9999]");
    return false;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return true;
}

bool writeValue(std::string& out, const Value& v, Error& err) {
  switch (v.GetKind()) {
    case Value::Kind::Null:
      out.append("null");
      return true;
    case Value::Kind::Bool:
      out.append(*v.AsBool() ? "true" : "false");
      return true;
    case Value::Kind::Number:
      return writeDouble(out, *v.AsNumber(), err);
    case Value::Kind::String:
      writeString(out, *v.AsString());
      return true;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (!writeValue(out, e, err)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : *v.AsObject()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, key);
        out.push_back(':');
        if (!writeValue(out, e, err)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return true;
}

}  // namespace tolvane::internal::json::detail
