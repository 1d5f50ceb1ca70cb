#pragma once
// Shell completion scripts for vexlo, made from its own command tree.

#include <CLI/CLI.hpp>

#include <string>

namespace vexlo {

// A script for shell ("bash" or "zsh") that completes vexlo's commands and,
// after a command, its flags and the global ones.
[[nodiscard]] std::string CompletionScript(CLI::App& root, const std::string& shell);

}  // namespace vexlo
