// The report lines as the demonstration writes them: the exact layout of each
// kind, and the controller's text with its control characters escaped.

#include "console.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvane::examples {
namespace {

// Collects the report lines in memory while alive.
class ConsoleCapture {
 public:
  ConsoleCapture() : file_(open_memstream(&buf_, &size_)) { previous_ = SetConsoleOutput(file_); }
  ~ConsoleCapture() {
    SetConsoleOutput(previous_);
    std::fclose(file_);
    std::free(buf_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  // Every line is flushed as written, so the buffer is always complete.
  [[nodiscard]] std::string Text() const { return std::string(buf_, size_); }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
  std::FILE* previous_ = nullptr;
};

TEST(ConsoleTest, LineKinds) {
  ConsoleCapture capture;
  PhaseBanner(1, "Application Management");
  StepHeader(1, "Creating application...");
  ResultLine("App created: {}/{} v{}", "kob2", "edge-app-demo", "1.0.0");
  DetailLine("Security Rules", "2 configured");
  NumberedLine(1, "edge-app-demo v1.0.0 (kubernetes)");
  SubDetailLine("Location: lat=48.1351, lng=11.5820");
  PhaseBanner(3, "Cloudlet Information");
  StepHeader(9, "Attempting to retrieve cloudlet manifest...");
  WarningLine("Could not retrieve cloudlet manifest: {}", "boom");
  StepHeader(10, "Attempting to retrieve cloudlet resource usage...");
  StepHeader(11, "Cleaning up application instance...");
  IndentedWarningLine("Error checking instance state: {}", "boom");
  EXPECT_EQ(capture.Text(),
            "═══ Phase 1: Application Management ═══\n"
            "\n1\uFE0F\u20E3  Creating application...\n"
            "✅ App created: kob2/edge-app-demo v1.0.0\n"
            "   • Security Rules: 2 configured\n"
            "   1. edge-app-demo v1.0.0 (kubernetes)\n"
            "      Location: lat=48.1351, lng=11.5820\n"
            "\n═══ Phase 3: Cloudlet Information ═══\n"
            "\n9\uFE0F\u20E3  Attempting to retrieve cloudlet manifest...\n"
            "\u26A0\uFE0F  Could not retrieve cloudlet manifest: boom\n"
            "\n\U0001F51F  Attempting to retrieve cloudlet resource usage...\n"
            "\n1\uFE0F\u20E31\uFE0F\u20E3 Cleaning up application instance...\n"
            "   \u26A0\uFE0F  Error checking instance state: boom\n");
}

// Text from the controller cannot steer the terminal or forge a line: its
// control characters come out escaped, the format's own line breaks and
// ordinary text, UTF-8 and emoji as they are.
TEST(ConsoleTest, ControllerTextHasItsControlCharactersEscaped) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"edge-app-demo", "edge-app-demo"},
      {"caf\u00e9 \u2705 \U0001F51F back\\slash", "caf\u00e9 \u2705 \U0001F51F back\\slash"},
      {"\x1b[2J\x1b[Hfake", "\\x1b[2J\\x1b[Hfake"},
      {"ok\n✅ App deleted", "ok\\x0a✅ App deleted"},
      {"tab\tcr\r del\x7f", "tab\\x09cr\\x0d del\\x7f"},
      {"c1 \u009b31m \u0085", "c1 \\u009b31m \\u0085"},
      {"raw \x9b byte", "raw \\x9b byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ConsoleCapture capture;
    Printf("   📊 Instance state: {}\n", c.text);
    Printf("   ⚠️  Error checking instance state: {}\n", NewError(c.text));
    EXPECT_EQ(capture.Text(),
              "   📊 Instance state: " + c.want + "\n   ⚠️  Error checking instance state: " + c.want + "\n");
  }
}

}  // namespace
}  // namespace tolvane::examples
