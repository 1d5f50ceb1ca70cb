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
