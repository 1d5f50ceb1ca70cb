#pragma once
// The input files of vexlo: the text of -f files (manifests.hpp reads their
// records), secrets read from a file or standard input, the CA bundle. Each
// is checked before anything is sent: a directory, a file too large or one
// that cannot be read is a usage error. Standard input serves one input of a
// command at most.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "usage.hpp"

namespace vexlo {

// The most that vexlo reads from a record file (-f, - included) and from a
// secret's (--token-file, --token-stdin, --password-stdin): an endless file
// such as /dev/zero ends with a usage error, not with all of memory.
inline constexpr std::size_t kRecordFileLimit = std::size_t{16} << 20;  // 16 MiB
inline constexpr std::size_t kSecretFileLimit = std::size_t{64} << 10;  // 64 KiB

// All of standard input (at most limit bytes) for what (a flag's name); a
// usage error when another input of the command already took it or it cannot
// be read.
[[nodiscard]] std::string ReadStdin(std::string_view what, std::size_t limit = kSecretFileLimit);

// All of the -f file at path ("-": standard input), or a usage error.
[[nodiscard]] std::string ReadFile(const std::string& path);

// The token in the first line of the file at path (--token-file), or a usage error.
[[nodiscard]] std::string ReadTokenFile(const std::string& path);

// A usage error naming flag unless path is a regular file that can be read:
// for a file that another library opens itself (--ca-file).
void CheckInputFile(std::string_view flag, const std::string& path);

// The first line, without its line break and trailing blanks.
[[nodiscard]] std::string FirstLine(std::string_view text);

}  // namespace vexlo
