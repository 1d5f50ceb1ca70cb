#pragma once
// Outside text that keeps its lines on a terminal: each line escaped on its
// own (tolvane::EscapeControls), its line breaks kept. For documents shown
// whole (a cloudlet's manifest, the contexts file) and the --log-http log.

#include <memory>
#include <string>
#include <string_view>

#include "tolvane/v2/logger.hpp"

namespace vexlo {

[[nodiscard]] std::string EscapeLines(std::string_view text);

// The standard logger on standard error, each message's lines escaped: a
// controller's reply in the log cannot steer the terminal either.
[[nodiscard]] std::shared_ptr<tolvane::Logger> EscapingLogger();

}  // namespace vexlo
