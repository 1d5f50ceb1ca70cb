#pragma once
// The input files of vexlo: the text of -f files (manifests.hpp reads their
// records), secrets read from a file or standard input. Standard input
// serves one input of a command at most.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "command.hpp"

namespace vexlo {

// All of standard input for what (a flag's name); a usage error when another
// input of the command already took it or it cannot be read.
[[nodiscard]] std::string ReadStdin(std::string_view what);

// All of path ("-": standard input), or a usage error.
[[nodiscard]] std::string ReadFile(const std::string& path);

// The token in the first line of the file at path (--token-file), or a usage error.
[[nodiscard]] std::string ReadTokenFile(const std::string& path);

// The first line, without its line break and trailing blanks.
[[nodiscard]] std::string FirstLine(std::string_view text);

}  // namespace vexlo
