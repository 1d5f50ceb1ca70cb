// The report lines of the demonstration: their layouts, the escaping of the
// controller's text in them, and one write per line.

#include "console.hpp"

#include <atomic>

namespace tolvane::examples {
namespace {
std::atomic<std::FILE*> output{nullptr};  // null: standard output

std::FILE* destination() {
  std::FILE* out = output.load();
  return out != nullptr ? out : stdout;
}
}  // namespace

std::FILE* SetConsoleOutput(std::FILE* out) { return output.exchange(out); }

std::string EscapeControls(std::string_view text) {
  auto isControl = [](char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); };
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t done = 0;  // bytes of text already in out
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7f) {  // printable ASCII, the common case
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length and code point, or 0 when it is invalid.
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xc2 && c <= 0xf4) {
      len = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      cp = c & (0x3f >> (len - 1));
      for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n || (p[i + k] & 0xc0) != 0x80) {
          len = 0;
          break;
        }
        cp = (cp << 6) | (p[i + k] & 0x3f);
      }
      // Overlong forms, surrogates and code points beyond U+10FFFF.
      if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) len = 0;
      if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) len = 0;
    }
    if (len != 0 && !isControl(cp)) {
      i += len;
      continue;
    }
    out.append(text.substr(done, i - done));
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);  // a byte that is no UTF-8
      i += 1;
    } else if (cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      i += len;
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      i += len;
    }
    done = i;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

void Write(std::string_view text) {
  std::FILE* out = destination();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void Println(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  Write(line);
}

void PhaseBanner(int phase, std::string_view title) {
  Println(fmt::format("{}═══ Phase {}: {} ═══", phase > 1 ? "\n" : "", phase, title));
}

std::string StepNumber(int step) {
  static constexpr std::string_view kKeycap = "\uFE0F\u20E3";
  if (step == 10) return "🔟  ";
  std::string digits = std::to_string(step);
  std::string out;
  for (char d : digits) {
    out.push_back(d);
    out.append(kKeycap);
  }
  out.append(digits.size() == 1 ? "  " : " ");
  return out;
}

void StepHeader(int step, std::string_view action) { Println(fmt::format("\n{}{}", StepNumber(step), action)); }

void NumberedLine(std::size_t position, std::string_view entry) {
  Println(fmt::format("   {}. {}", position, EscapeControls(entry)));
}

void SubDetailLine(std::string_view text) { Println(fmt::format("      {}", EscapeControls(text))); }

}  // namespace tolvane::examples
