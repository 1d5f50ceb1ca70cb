#pragma once
// Shell completion for vexlo: small bash, zsh and fish scripts that ask the
// program itself (vexlo __complete WORDS...) for the words that fit, so the
// completions follow the command tree and the contexts file as they are now.

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace vexlo {

// Option type names that completion knows: a file path, a context's name.
inline constexpr const char* kFileType = "FILE";
inline constexpr const char* kContextType = "CONTEXT";

// The script for shell ("bash", "zsh" or "fish").
[[nodiscard]] std::string CompletionScript(const std::string& shell);

// The words that may follow words (the command line after "vexlo", its last
// element the word being typed, maybe empty), one per line: the commands
// and flags of the command reached, the values of a flag (its member set,
// context names), or the single line ":files" when a file path fits.
[[nodiscard]] std::string Complete(CLI::App& root, const std::vector<std::string>& words,
                                   const std::function<std::vector<std::string>()>& contexts);

}  // namespace vexlo
