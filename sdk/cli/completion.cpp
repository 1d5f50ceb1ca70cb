// The completion scripts: one table of words per command path, and a small
// bash function that walks the words typed so far to find the path.

#include "completion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vexlo {
namespace {

// "path) echo 'words';;" for cmd and everything below it.
void cases(CLI::App* cmd, const std::string& path, const std::vector<std::string>& inherited, std::string& out) {
  std::vector<std::string> flags = inherited;
  for (const CLI::Option* o : cmd->get_options()) {
    if (o->get_group().empty()) continue;
    for (const auto& l : o->get_lnames()) {
      if (std::find(flags.begin(), flags.end(), "--" + l) == flags.end()) flags.push_back("--" + l);
    }
  }
  std::string words;
  auto subs = cmd->get_subcommands([](CLI::App*) { return true; });
  for (CLI::App* sub : subs) words += sub->get_name() + " ";
  for (const auto& f : flags) words += f + " ";
  if (!words.empty()) words.pop_back();
  out += fmt::format("    \"{}\") echo '{}';;\n", path, words);
  for (CLI::App* sub : subs) cases(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), flags, out);
}

}  // namespace

std::string CompletionScript(CLI::App& root, const std::string& shell) {
  std::string table;
  cases(&root, "", {}, table);
  std::string out;
  if (shell == "zsh") out += "#compdef vexlo\nautoload -U +X bashcompinit && bashcompinit\n";
  out += "# vexlo completion: eval \"$(vexlo completion " + shell + ")\"\n";
  out += "_vexlo_words() {\n  case \"$1\" in\n" + table + "  esac\n}\n";
  out += R"sh(_vexlo() {
  local cur="${COMP_WORDS[COMP_CWORD]}" path="" w i
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${COMP_WORDS[i]}"
    [[ "$w" == -* ]] && continue
    case " $(_vexlo_words "$path") " in *" $w "*) path="${path:+$path }$w" ;; esac
  done
  COMPREPLY=($(compgen -W "$(_vexlo_words "$path")" -- "$cur"))
}
complete -F _vexlo vexlo
)sh";
  return out;
}

}  // namespace vexlo
