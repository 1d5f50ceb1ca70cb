#pragma once
// The report lines of the demonstration. Every line goes out in one write and
// is flushed at once, so progress shows while a step is still waiting. Write
// errors are ignored: the report is best effort.

#include <fmt/format.h>

#include "tolvane/v2/error.hpp"
#include "tolvane/v2/terminal.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvane::examples {

// Where the report goes (standard output unless a test redirects it); returns
// the previous destination.
std::FILE* SetConsoleOutput(std::FILE* out);

// Writes text exactly as given (it carries its own line breaks), then flushes.
void Write(std::string_view text);

namespace detail {
// A Printf argument as it is formatted: text (strings, errors) with its
// control characters escaped (tolvane::EscapeControls), so a crafted name can
// neither move the cursor nor forge a line; the rest as it is.
template <typename T>
decltype(auto) shown(const T& arg) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return EscapeControls(std::string_view(arg));
  } else if constexpr (std::is_same_v<T, tolvane::Error>) {
    return EscapeControls(arg.Message());
  } else {
    return (arg);
  }
}
}  // namespace detail

// Writes the formatted text, then flushes. The format's own text goes out
// exactly as given; the arguments' text (controller names, states, messages)
// with its control characters escaped.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Write(fmt::format(fmt::runtime(fmt::string_view(format)), detail::shown(args)...));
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
  Println("✅ " + fmt::format(fmt::runtime(fmt::string_view(format)), detail::shown(args)...));
}

// "   • label: value".
template <typename T>
void DetailLine(std::string_view label, const T& value) {
  Println(fmt::format("   • {}: {}", label, detail::shown(value)));
}

// "   n. entry", n counted from 1.
void NumberedLine(std::size_t position, std::string_view entry);

// Six spaces, then the text.
void SubDetailLine(std::string_view text);

// "⚠️  " and the formatted text, at the start of the line.
template <typename... Args>
void WarningLine(fmt::format_string<Args...> format, Args&&... args) {
  Println("⚠️  " + fmt::format(fmt::runtime(fmt::string_view(format)), detail::shown(args)...));
}

// The same after three spaces, as the readiness poller prints it.
template <typename... Args>
void IndentedWarningLine(fmt::format_string<Args...> format, Args&&... args) {
  Println("   ⚠️  " + fmt::format(fmt::runtime(fmt::string_view(format)), detail::shown(args)...));
}

}  // namespace tolvane::examples
