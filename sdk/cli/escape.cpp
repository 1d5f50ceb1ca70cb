// Escaping line by line, and the logger that does it.

#include "escape.hpp"

#include "tolvane/v2/terminal.hpp"

namespace vexlo {
namespace {

// Formats the whole message before escaping it, so control characters that arrive through the
// arguments are covered too.
class EscapingStandardLogger final : public tolvane::Logger {
 public:
  void Printf(fmt::string_view format, fmt::format_args args) override {
    tolvane::DefaultLogger()->Print(EscapeLines(fmt::vformat(format, args)));
  }
};

}  // namespace

std::string EscapeLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out += tolvane::EscapeControls(text.substr(0, end));
    // Without this break, end + 1 would wrap to 0 and the loop would never finish. A final line
    // break is kept, none added.
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    text.remove_prefix(end + 1);
  }
  return out;
}

std::shared_ptr<tolvane::Logger> EscapingLogger() { return std::make_shared<EscapingStandardLogger>(); }

}  // namespace vexlo
