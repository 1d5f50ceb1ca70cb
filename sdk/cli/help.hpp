#pragma once
// The help of every command, made from the command tree once it is built:
// an Examples section per command, the key flags a command needs marked, the
// global flags and exit codes below, and the man pages of the same text.

#include <CLI/CLI.hpp>
#include <string>

namespace vexlo {

// The exit codes as the help of every command lists them.
extern const char* const kExitCodesHelp;

// Adds the examples, the marks of required flags and the footer to every
// command under root. Call after every command is added.
void AddHelp(CLI::App& root);

// "vexlo app create" for the command cmd.
[[nodiscard]] std::string CommandPath(const CLI::App* cmd);

// One man page (roff, section 1) per command, written into dir as
// vexlo.1, vexlo-app.1, vexlo-app-create.1, ...; an error text or "".
[[nodiscard]] std::string WriteManPages(CLI::App& root, const std::string& dir, const std::string& version);

}  // namespace vexlo
