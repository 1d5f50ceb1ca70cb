// Completion: the scripts for each shell, and the walk of the command tree
// that answers them.

#include "completion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace vexlo {
namespace {

// Both forms: eval "$(vexlo completion bash)" and a file in the completions
// directory. The program asked is the one on the command line.
const char* const kBash = R"sh(# vexlo completion for bash: eval "$(vexlo completion bash)"
_vexlo() {
  local cur="${COMP_WORDS[COMP_CWORD]}" out
  out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null) || return 0
  if [[ "$out" == ":files" ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
    return 0
  fi
  local IFS=$'\n'
  COMPREPLY=($out)
}
complete -F _vexlo vexlo
)sh";

const char* const kZsh = R"sh(#compdef vexlo
# vexlo completion for zsh: eval "$(vexlo completion zsh)", or this file as _vexlo in $fpath
_vexlo() {
  local -a out
  out=("${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  if [[ "${out[1]}" == ":files" ]]; then
    _files
    return
  fi
  compadd -- "${out[@]}"
}
if [[ "${funcstack[1]}" == "_vexlo" ]]; then
  _vexlo "$@"
else
  compdef _vexlo vexlo
fi
)sh";

const char* const kFish = R"sh(# vexlo completion for fish: vexlo completion fish | source
function __vexlo_complete
  set -l words (commandline -opc) (commandline -ct)
  set -l out ($words[1] __complete $words[2..-1] 2>/dev/null)
  if test "$out[1]" = ":files"
    __fish_complete_path (commandline -ct)
    return
  end
  printf '%s\n' $out
end
complete -c vexlo -f -a '(__vexlo_complete)'
)sh";

bool visible(const CLI::App* cmd) { return !cmd->get_group().empty(); }

CLI::App* subcommandNamed(CLI::App* cmd, const std::string& name) {
  for (CLI::App* sub : cmd->get_subcommands([](CLI::App*) { return true; })) {
    if (visible(sub) && sub->get_name() == name) return sub;
  }
  return nullptr;
}

// The named flag of cmd or of a command above it (their flags apply below).
const CLI::Option* flagNamed(const CLI::App* cmd, std::string_view word) {
  for (; cmd != nullptr; cmd = cmd->get_parent()) {
    for (const CLI::Option* o : cmd->get_options()) {
      if (o->get_positional()) continue;
      for (const auto& l : o->get_lnames()) {
        if (word == "--" + l) return o;
      }
      for (const auto& s : o->get_snames()) {
        if (word == "-" + s) return o;
      }
    }
  }
  return nullptr;
}

std::vector<std::string> subcommandsOf(CLI::App* cmd) {
  std::vector<std::string> out;
  for (CLI::App* sub : cmd->get_subcommands([](CLI::App*) { return true; })) {
    if (visible(sub)) out.push_back(sub->get_name());
  }
  return out;
}

bool takesValue(const CLI::Option* o) { return o->get_items_expected_max() > 0; }

// The values an option or positional takes, when known.
std::vector<std::string> valuesOf(const CLI::Option* o, const std::function<std::vector<std::string>()>& contexts) {
  const std::string type = o->get_type_name();
  if (type == kFileType) return {":files"};
  if (type == kContextType) return contexts();
  // CLI::IsMember shows its set in the type name: TEXT:{a,b,c}.
  const auto open = type.find('{');
  const auto close = type.rfind('}');
  std::vector<std::string> out;
  if (open == std::string::npos || close == std::string::npos || close < open) return out;
  std::string_view set = std::string_view(type).substr(open + 1, close - open - 1);
  while (!set.empty()) {
    const auto comma = set.find(',');
    out.emplace_back(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view{} : set.substr(comma + 1);
  }
  return out;
}

std::string lines(const std::vector<std::string>& words, std::string_view prefix, std::string_view add = {}) {
  if (words.size() == 1 && words.front() == ":files") return ":files\n";
  std::string out;
  for (const auto& w : words) {
    if (w.compare(0, prefix.size(), prefix) == 0) out += std::string(add) + w + "\n";
  }
  return out;
}

}  // namespace

std::string CompletionScript(const std::string& shell) {
  if (shell == "zsh") return kZsh;
  if (shell == "fish") return kFish;
  return kBash;
}

std::string Complete(CLI::App& root, const std::vector<std::string>& words,
                     const std::function<std::vector<std::string>()>& contexts) {
  if (words.empty()) return Complete(root, {""}, contexts);
  CLI::App* at = &root;
  const CLI::Option* valueOf = nullptr;  // the flag whose value comes next
  std::size_t positionals = 0;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (valueOf != nullptr) {
      valueOf = nullptr;
    } else if (w.rfind("-", 0) == 0 && w.size() > 1) {
      const CLI::Option* o = flagNamed(at, w);
      if (o != nullptr && takesValue(o) && w.find('=') == std::string::npos) valueOf = o;
    } else if (CLI::App* sub = subcommandNamed(at, w)) {
      at = sub;
      positionals = 0;
    } else if (subcommandsOf(at).empty()) {
      ++positionals;
    } else {
      return "";  // not a command here: nothing fits after it
    }
  }
  const std::string& cur = words.back();
  if (valueOf != nullptr) return lines(valuesOf(valueOf, contexts), cur);
  if (cur.rfind("--", 0) == 0 && cur.find('=') != std::string::npos) {
    const std::string flag = cur.substr(0, cur.find('='));
    const CLI::Option* o = flagNamed(at, flag);
    if (o == nullptr) return "";
    return lines(valuesOf(o, contexts), cur.substr(flag.size() + 1), flag + "=");
  }
  std::vector<std::string> out;
  if (cur.rfind("-", 0) == 0) {
    for (const CLI::App* cmd = at; cmd != nullptr; cmd = cmd->get_parent()) {
      for (const CLI::Option* o : cmd->get_options()) {
        if (o->get_group().empty() || o->get_positional()) continue;
        for (const auto& l : o->get_lnames()) {
          if (std::find(out.begin(), out.end(), "--" + l) == out.end()) out.push_back("--" + l);
        }
      }
    }
    return lines(out, cur);
  }
  out = subcommandsOf(at);
  if (!out.empty()) return lines(out, cur);
  std::size_t n = 0;
  for (const CLI::Option* o : at->get_options()) {
    if (!o->get_positional()) continue;
    if (n++ == positionals) return lines(valuesOf(o, contexts), cur);
  }
  return "";
}

}  // namespace vexlo
