// The app commands: create, show, list, delete; show and delete also take
// the keys as NAME arguments.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "connection.hpp"
#include "each.hpp"
#include "interrupt.hpp"
#include "records.hpp"
#include "report.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

// Builds App records from the command's input, carries out one verb on them and returns the exit
// code; AddAppCommands binds every app subcommand to it. Record counts and keys are checked before
// Connect, so bad input is refused before a connection is made. create, show and delete go through
// all records, while list uses the first as its filter.
int appCommand(const std::string& verb, const Globals& g, const Flags& f, const Context& ctx) {
  const std::vector<App> apps = AppRecords(f);
  if (verb == "list") NeedOneRecord(apps.size(), f);
  if (verb != "list") {
    // list is left out because a partial key is a valid filter there.
    for (const App& a : apps) NeedAppKey(a.Key);
  }
  const OutputOptions o = OutputOptionsOf(g);
  Connection conn = Connect(g);
  // Named, so that it lasts until the function returns and spans every client call below; an
  // unnamed one would end on this line.
  CallScope call;
  // front() needs a record, so AppRecords must give at least one even when no key flag is set.
  const App& app = apps.front();
  if (verb == "create") {
    // Each record of -f in turn; a refused one does not stop the others.
    int printed = kExitOK;
    const int rc = ForEach(ctx, apps, apps.size() > 1, [&](const App& a) {
      if (auto err = conn.Client->CreateApp(ctx, NewAppInput{.Region = conn.Region, .App = a})) return err;
      Note(fmt::format("app {} created", KeyName(a.Key)));
      // The app exists by now, so a failure to print it is kept aside in `printed` and not
      // returned as a failed create.
      if (int p = PrintCreated(ctx, o, a, [&] { return conn.Client->ShowApp(ctx, a.Key, conn.Region); })) printed = p;
      return Error{};
    });
    // A failed create outranks a failed print; the print code counts only when every create went
    // well.
    return rc != kExitOK ? rc : printed;
  }
  if (verb == "list") return PrintList(ctx, conn.Client->ShowApps(ctx, app.Key, conn.Region), o);
  const bool named = !f.Names.empty();
  if (verb == "show") {
    return ShowEach(ctx, apps, named, o, [&](const App& a) { return conn.Client->ShowApp(ctx, a.Key, conn.Region); });
  }
  return ForEach(ctx, apps, named, [&](const App& a) {
    if (auto err = conn.Client->DeleteApp(ctx, a.Key, conn.Region)) return err;
    Note(fmt::format("app {} deleted", KeyName(a.Key)));
    return Error{};
  });
}

}  // namespace

void AddAppCommands(Commands& c) {
  CLI::App* apps = c.Root.add_subcommand("app", "applications");
  Flags& f = c.F;
  for (auto [name, help] :
       {std::pair{"create", "create an application"}, std::pair{"show", "show one application"},
        std::pair{"list", "list applications (any key flag filters)"}, std::pair{"delete", "delete an application"}}) {
    // Copied into the callback, which runs after this loop has ended. `c` is captured by
    // reference, so the flags are read as parsed, and `c` must outlive the parsing.
    const std::string verb = name;
    CLI::App* cmd =
        c.Leaf(apps, name, help, [&c, verb](const Context& ctx) { return appCommand(verb, c.G, c.F, ctx); });
    AddFlag(cmd, f.Org, "--org", "organization");
    AddFlag(cmd, f.Name, "--name", "application name");
    AddFlag(cmd, f.Version, "--version", "application version");
    if (verb == "create") {
      AddFlag(cmd, f.Deployment, "--deployment", "deployment type, e.g. kubernetes");
      AddFlag(cmd, f.ImageType, "--image-type", "image type, e.g. ImageTypeDocker");
      AddFlag(cmd, f.Image, "--image", "image path");
      AddFlag(cmd, f.Flavor, "--flavor", "default flavor");
    }
    c.FileFlag(cmd, "application");
    if (verb == "show" || verb == "delete") c.NameArgs(cmd, "ORG/NAME/VERSION", true);
  }
}

}  // namespace vexlo
