// Standard output, standard error and the exit codes of failed calls.

#include "report.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.hpp"
#include "interrupt.hpp"
#include "output.hpp"
#include "tolvane/v2/terminal.hpp"

namespace vexlo {

// Sends a command's result to standard output and its messages to standard error, and turns
// outcomes into exit codes. PrintErr and Note escape their text before a single write. Failed
// explains a call's error through PrintErr, and Print does the same for text that could not be
// built or written.
void PrintErr(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string line = "vexlo: " + tolvane::EscapeControls(text) + "\n";
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
}

void Note(const std::string& text) {
  const std::string line = tolvane::EscapeControls(text) + "\n";
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
}

int Failed(const tolvane::Context& ctx, const tolvane::Error& err) {
  // Both must hold: a context that is done without an interrupt is reported as an ordinary
  // failure.
  if (ctx.Done() && Interrupted()) {
    PrintErr("interrupted");
    return kExitInterrupted;
  }
  const Explanation e = Explain(err);
  PrintErr(e.Text);
  if (!e.Hint.empty()) PrintErr(e.Hint);
  return tolvane::IsNotFound(err) ? kExitNotFound : kExitFailed;
}

int Print(const tolvane::Result<std::string>& text) {
  if (!text) {
    PrintErr(text.error().Message());
    return kExitFailed;
  }
  if (!WriteStdout(*text)) {
    PrintErr(fmt::format("cannot write standard output: {}", std::strerror(errno)));
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace vexlo
