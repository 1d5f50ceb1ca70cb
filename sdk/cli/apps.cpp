// The app commands: create, show, list, delete.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "command.hpp"
#include "connection.hpp"
#include "interrupt.hpp"
#include "records.hpp"
#include "report.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

int appCommand(const std::string& verb, const Globals& g, const Flags& f, const Context& ctx) {
  const auto records = AppRecords(f, verb == "create");
  if (verb != "list") {
    for (const auto& r : records) NeedAppKey(r.Record.Key);
  }
  const OutputOptions o = OutputOptionsOf(g);
  Connection conn = Connect(g, {.RegionOptional = AllNameRegions(records), .ClientOptions = {}});
  CallScope call;
  if (verb == "create") {
    // Each record in turn; a refused one does not stop the others.
    int rc = kExitOK;
    for (const auto& [app, region] : records) {
      NewAppInput input{.Region = region.empty() ? conn.Region : region, .App = app};
      if (auto err = conn.Client->CreateApp(ctx, input)) {
        rc = Failed(ctx, err);
        if (rc == kExitInterrupted) return rc;
        continue;
      }
      Note(fmt::format("app {} created", KeyName(app.Key)));
      if (int printed = PrintCreated(o, app)) return printed;
    }
    return rc;
  }
  const App& app = records.front().Record;
  const std::string& region = RegionOf(records.front(), conn.Region);
  if (verb == "show") return PrintOne(ctx, conn.Client->ShowApp(ctx, app.Key, region), o);
  if (verb == "list") return PrintList(ctx, conn.Client->ShowApps(ctx, app.Key, region), o);
  if (auto err = conn.Client->DeleteApp(ctx, app.Key, region)) return Failed(ctx, err);
  Note(fmt::format("app {} deleted", KeyName(app.Key)));
  return kExitOK;
}

}  // namespace

void AddAppCommands(Commands& c) {
  CLI::App* apps = c.Root.add_subcommand("app", "applications");
  Flags& f = c.F;
  for (auto [name, help] :
       {std::pair{"create", "create an application"}, std::pair{"show", "show one application"},
        std::pair{"list", "list applications (any key flag filters)"}, std::pair{"delete", "delete an application"}}) {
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
  }
}

}  // namespace vexlo
