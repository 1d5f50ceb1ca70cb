// The config commands: set-context, use-context, get-contexts, view.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "command.hpp"
#include "completion.hpp"
#include "config.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "report.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

struct ConfigFlags {
  std::string Name;
  Flag URL, Region, Username;
  bool TokenStdin = false;
};

Config loadConfigOrFail(const std::string& path) {
  auto config = LoadConfig(path);
  if (!config) Usage(config.error().Message());
  return *config;
}

int saveConfig(const std::string& path, const Config& config) {
  CallScope noInterrupt;  // a Ctrl-C waits for the rename
  if (auto err = SaveConfig(path, config)) {
    PrintErr(err.Message());
    return kExitFailed;
  }
  return kExitOK;
}

int setContext(const ConfigFlags& f) {
  const std::string path = ConfigPath();
  Config config = loadConfigOrFail(path);
  std::string token;
  if (f.TokenStdin) {
    token = FirstLine(ReadStdin("--token-stdin"));
    if (token.empty()) Usage("--token-stdin: standard input holds no token");
  }
  ContextEntry& entry = config.Contexts[f.Name];
  f.URL.Apply(entry.URL);
  f.Region.Apply(entry.Region);
  f.Username.Apply(entry.Username);
  if (f.TokenStdin) entry.Token = token;
  if (int rc = saveConfig(path, config)) return rc;
  Note(fmt::format("context \"{}\" saved in {}", f.Name, path));
  return kExitOK;
}

int useContext(const ConfigFlags& f) {
  const std::string path = ConfigPath();
  Config config = loadConfigOrFail(path);
  if (config.Contexts.count(f.Name) == 0) Usage(fmt::format("unknown context \"{}\"", f.Name));
  config.CurrentContext = f.Name;
  if (int rc = saveConfig(path, config)) return rc;
  Note(fmt::format("current context is \"{}\"", f.Name));
  return kExitOK;
}

int getContexts(const Globals& g) {
  const Config config = loadConfigOrFail(ConfigPath());
  std::string out;
  std::vector<std::vector<std::string>> rows;
  std::size_t w[4] = {7, 4, 3, 6};
  for (const auto& [name, c] : config.Contexts) {
    std::string auth = !c.Token.empty() ? "token" : (!c.Username.empty() ? "login " + c.Username : "");
    rows.push_back({name == config.CurrentContext ? "*" : "", name, c.URL, c.Region, auth});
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
  c.Leaf(config, "get-contexts", "list the contexts, the current one marked",
         [&c](const Context&) { return getContexts(c.G); });
  c.Leaf(config, "view", "show the file, tokens as xxxxx",
         [](const Context&) { return Print(ViewConfig(loadConfigOrFail(ConfigPath()))); });
}

}  // namespace vexlo
