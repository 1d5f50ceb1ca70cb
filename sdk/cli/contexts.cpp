// The config commands: set-context, use-context, get-contexts, view,
// current-context, delete-context, rename-context.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command.hpp"
#include "completion.hpp"
#include "config.hpp"
#include "escape.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "report.hpp"
#include "trusted_file.hpp"
#include "tolvane/v2/terminal.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

// One instance, made in AddConfigCommands, backs the commands that change the file. Name is bound
// by all four of them; NewName is filled by rename-context alone, and the URL, Region, Username
// and TokenStdin flags by set-context.
struct ConfigFlags {
  std::string Name, NewName;
  Flag URL, Region, Username;
  bool TokenStdin = false;
};

// For the commands that only read. The result is dereferenced right after the check, so this
// relies on Usage not returning.
Config loadConfigOrFail(const std::string& path) {
  auto config = LoadConfig(path);
  if (!config) Usage(config.error().Message());
  return *config;
}

// Returned as an Error instead of ending the process, so that a change running inside updateConfig
// can hand it back; currentContext takes only its message.
Error unknownContext(const std::string& name) {
  return Refuse(fmt::format("unknown context \"{}\" (vexlo config get-contexts lists them)", name));
}

// Changes the file under its lock; a refused file or change is a usage error.
int updateConfig(const std::string& path, const std::function<Error(Config&)>& change) {
  CallScope noInterrupt;  // a Ctrl-C waits for the rename
  // Errors of the file and errors returned by the change both end here, so callers print their
  // success note only after comparing the result with kExitOK.
  if (auto err = UpdateConfig(path, change)) return FileFailed(err);
  return kExitOK;
}

int setContext(const ConfigFlags& f) {
  const std::string path = ConfigPath();
  std::string token;
  // Standard input is read before updateConfig, so the file's lock is not held while waiting for
  // it and an empty token ends the command with the file untouched. Only the first line counts:
  // "abc \r\n" gives "abc".
  if (f.TokenStdin) {
    token = FirstLine(ReadStdin("--token-stdin"));
    if (token.empty()) Usage("--token-stdin: standard input holds no token");
  }
  const int rc = updateConfig(path, [&](Config& config) {
    // Indexing adds an empty entry when the name is new, which is how one command both creates and
    // updates.
    ContextEntry& entry = config.Contexts[f.Name];
    f.URL.Apply(entry.URL);
    f.Region.Apply(entry.Region);
    f.Username.Apply(entry.Username);
    // Without --token-stdin a token already stored stays as it is.
    if (f.TokenStdin) entry.Token = token;
    return Error();
  });
  if (rc == kExitOK) Note(fmt::format("context \"{}\" saved in {}", f.Name, path));
  return rc;
}

int useContext(const ConfigFlags& f) {
  const int rc = updateConfig(ConfigPath(), [&](Config& config) {
    // Checked first, so this command cannot make a missing context the current one.
    if (config.Contexts.count(f.Name) == 0) return unknownContext(f.Name);
    config.CurrentContext = f.Name;
    return Error();
  });
  if (rc == kExitOK) Note(fmt::format("current context is \"{}\"", f.Name));
  return rc;
}

int deleteContext(const ConfigFlags& f) {
  // Set inside the change and read after it, for the wording of the note.
  bool wasCurrent = false;
  const int rc = updateConfig(ConfigPath(), [&](Config& config) {
    // The erase is also the existence check: it returns 0 when no entry had that name.
    if (config.Contexts.erase(f.Name) == 0) return unknownContext(f.Name);
    wasCurrent = config.CurrentContext == f.Name;
    // Otherwise the file would go on naming a context that is gone.
    if (wasCurrent) config.CurrentContext.clear();
    return Error();
  });
  if (rc != kExitOK) return rc;
  Note(fmt::format("context \"{}\" deleted{}", f.Name,
                   wasCurrent ? "; it was the current one, so none is now (vexlo config use-context NAME)" : ""));
  return kExitOK;
}

int renameContext(const ConfigFlags& f) {
  const int rc = updateConfig(ConfigPath(), [&](Config& config) {
    auto it = config.Contexts.find(f.Name);
    if (it == config.Contexts.end()) return unknownContext(f.Name);
    // Renaming a context to its own name is refused here too, since that name is taken.
    if (config.Contexts.count(f.NewName) != 0) {
      return Refuse(fmt::format("context \"{}\" already exists", f.NewName));
    }
    // The entry moves to the new key before the old one goes. The erase below still uses the
    // iterator, so Contexts must be a container whose iterators survive an insertion, as those of
    // std::map do.
    config.Contexts.emplace(f.NewName, std::move(it->second));
    config.Contexts.erase(it);
    if (config.CurrentContext == f.Name) config.CurrentContext = f.NewName;
    return Error();
  });
  if (rc == kExitOK) Note(fmt::format("context \"{}\" renamed to \"{}\"", f.Name, f.NewName));
  return rc;
}

// The context that commands use now: --context, VEXLO_CONTEXT or the file's.
int currentContext(const Globals& g) {
  const Config config = loadConfigOrFail(ConfigPath());
  const std::string name = ChosenContext(g.Context, config);
  if (name.empty()) Usage("no current context (vexlo config use-context NAME sets one)");
  // The chosen name need not come from the file, so it is looked up before it is printed.
  if (config.Contexts.count(name) == 0) Usage(unknownContext(name).Message());
  return Print(name + "\n");
}

int getContexts(const Globals& g) {
  const Config config = loadConfigOrFail(ConfigPath());
  std::string out;
  std::vector<std::vector<std::string>> rows;
  // Starting widths are the lengths of the first four headers, CURRENT, NAME, URL and REGION. A
  // URL of 9 characters raises the third from 3 to 9. They hold even when the headers are not
  // printed.
  std::size_t w[4] = {7, 4, 3, 6};
  for (const auto& [name, c] : config.Contexts) {
    // A token wins over a user name, and only the word "token" is shown, not its value; with
    // neither, the cell is blank.
    std::string auth = !c.Token.empty() ? "token" : (!c.Username.empty() ? "login " + c.Username : "");
    // The mark follows the file's own CurrentContext, not ChosenContext as in currentContext, so
    // --context does not move it.
    rows.push_back({name == config.CurrentContext ? "*" : "", name, c.URL, c.Region, auth});
    // Escaping comes before measuring because an escape can lengthen a cell; the other order would
    // break the alignment.
    for (auto& cell : rows.back()) cell = EscapeControls(cell);
    // AUTH, the fifth cell, is last in the line and needs no width.
    for (std::size_t i = 0; i < 4; ++i) w[i] = std::max(w[i], rows.back()[i].size());
  }
  auto line = [&](const std::vector<std::string>& r) {
    out +=
        fmt::format("{:<{}}   {:<{}}   {:<{}}   {:<{}}   {}\n", r[0], w[0], r[1], w[1], r[2], w[2], r[3], w[3], r[4]);
  };
  if (!g.NoHeaders) line({"CURRENT", "NAME", "URL", "REGION", "AUTH"});
  for (const auto& r : rows) line(r);
  return Print(out);
}

}  // namespace

void AddConfigCommands(Commands& c) {
  // Bound to the flags below, which live as long as the command tree.
  auto f = std::make_shared<ConfigFlags>();
  CLI::App* config = c.Root.add_subcommand("config", "contexts, in $XDG_CONFIG_HOME/vexlo/config.json (else ~/.config/vexlo/config.json)");
  CLI::App* set =
      c.Leaf(config, "set-context", "create or update a context", [f](const Context&) { return setContext(*f); });
  set->add_option("name", f->Name, "context name")->required();
  AddFlag(set, f->URL, "--url", "controller URL");
  AddFlag(set, f->Region, "--region", "region");
  AddFlag(set, f->Username, "--username", "user name for logins (the password never goes into the file)");
  set->add_flag("--token-stdin", f->TokenStdin, "read the context's token from standard input");
  c.Leaf(config, "use-context", "make a context the current one", [f](const Context&) { return useContext(*f); })
      ->add_option("name", f->Name, "context name")
      ->type_name(kContextType)
      ->required();
  // Captures the command tree by reference and reads c.G when the command runs, so c must outlive
  // the parsing.
  c.Leaf(config, "get-contexts", "list the contexts, the current one marked",
         [&c](const Context&) { return getContexts(c.G); });
  c.Leaf(config, "view", "show the file, tokens as xxxxx",
         [](const Context&) {
           // Still the same JSON: the writer escapes C0 itself, and C1 comes out as its \u00HH escape.
           auto text = ViewConfig(loadConfigOrFail(ConfigPath()));
           // Only a successful text is escaped; a failed result goes to Print as it is.
           return Print(text ? Result<std::string>(EscapeLines(*text)) : text);
         });
  c.Leaf(config, "current-context", "print the name of the context in use (--context, VEXLO_CONTEXT or the file's)",
         [&c](const Context&) { return currentContext(c.G); });
  c.Leaf(config, "delete-context", "delete a context", [f](const Context&) { return deleteContext(*f); })
      ->add_option("name", f->Name, "context name")
      ->type_name(kContextType)
      ->required();
  CLI::App* rename = c.Leaf(config, "rename-context", "rename a context (the current one stays current)",
                            [f](const Context&) { return renameContext(*f); });
  // Arguments that name an existing context carry kContextType; the new name here and the name in
  // set-context do not, as they may not exist yet.
  rename->add_option("old", f->Name, "its name now")->type_name(kContextType)->required();
  rename->add_option("new", f->NewName, "its new name")->required();
}

}  // namespace vexlo
