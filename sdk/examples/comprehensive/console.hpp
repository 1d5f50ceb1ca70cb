#pragma once
// The report lines of the demonstration. Every line goes out in one write and
// is flushed at once, so progress shows while a step is still waiting. Write
// errors are ignored: the report is best effort.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::examples {

// Where the report goes (standard output unless a test redirects it); returns
// the previous destination.
std::FILE* SetConsoleOutput(std::FILE* out);

// Writes text exactly as given (it carries its own line breaks), then flushes.
void Write(std::string_view text);

// Writes the formatted text exactly as given, then flushes.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Write(fmt::format(format, std::forward<Args>(args)...));
}

// text followed by a line break.
void Println(std::string_view text);

// "═══ Phase n: title ═══"; phases after the first get an empty line before.
void PhaseBanner(int phase, std::string_view title);

// An empty line, the step number as keycaps, then the action ("Creating
// application..."): one keycap and two spaces for 1 to 9, "🔟" and two spaces
// for 10, two keycaps and one space for 11 and up.
void StepHeader(int step, std::string_view action);
// The keycap form of a step number alone, with its spacing.
[[nodiscard]] std::string StepNumber(int step);

// "✅ " and the formatted result.
template <typename... Args>
void ResultLine(fmt::format_string<Args...> format, Args&&... args) {
  Println("✅ " + fmt::format(format, std::forward<Args>(args)...));
}

// "   • label: value".
template <typename T>
void DetailLine(std::string_view label, const T& value) {
  Println(fmt::format("   • {}: {}", label, value));
}

// "   n. entry", n counted from 1.
void NumberedLine(std::size_t position, std::string_view entry);

// Six spaces, then the text.
void SubDetailLine(std::string_view text);

// "⚠️  " and the formatted text, at the start of the line.
template <typename... Args>
void WarningLine(fmt::format_string<Args...> format, Args&&... args) {
  Println("⚠️  " + fmt::format(format, std::forward<Args>(args)...));
}

// The same after three spaces, as the readiness poller prints it.
template <typename... Args>
void IndentedWarningLine(fmt::format_string<Args...> format, Args&&... args) {
  Println("   ⚠️  " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tolvane::examples
