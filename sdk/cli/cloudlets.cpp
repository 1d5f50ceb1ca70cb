// The cloudlet commands: list, manifest, usage; manifest and usage also take
// the key as a NAME argument.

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

// Carries out one cloudlet verb on a single record and returns the exit code; AddCloudletCommands
// binds each subcommand to it. More than one record, or an incomplete key for manifest and usage,
// is refused before Connect. list passes its key, which may be partial, as a filter.
int cloudletCommand(const std::string& verb, const Globals& g, const Flags& f, const Context& ctx) {
  const auto records = CloudletRecords(f);
  NeedOneRecord(records.size(), f);
  const Cloudlet& c = records.front();
  if (verb != "list") NeedCloudletKey(c.Key);
  const OutputOptions o = OutputOptionsOf(g);
  Connection conn = Connect(g);
  CallScope call;
  if (verb == "list") return PrintList(ctx, conn.Client->ShowCloudlets(ctx, c.Key, conn.Region), o);
  if (verb == "manifest") {
    auto got = conn.Client->GetCloudletManifest(ctx, c.Key, conn.Region);
    // The result holds either a value or an error, so it must be tested before it is dereferenced.
    if (!got) return Failed(ctx, got.error());
    return Print(Render(*got, c.Key, o));
  }
  // Reached by every verb that is not list or manifest, so a new verb needs its own branch above.
  auto got = conn.Client->GetCloudletResourceUsage(ctx, c.Key, conn.Region);
  if (!got) return Failed(ctx, got.error());
  return Print(Render(*got, c.Key, o));
}

}  // namespace

void AddCloudletCommands(Commands& c) {
  CLI::App* cloudlets = c.Root.add_subcommand("cloudlet", "cloudlets");
  for (auto [name, help] :
       {std::pair{"list", "list cloudlets (any key flag filters)"}, std::pair{"manifest", "show a cloudlet's manifest"},
        std::pair{"usage", "show a cloudlet's resource usage"}}) {
    const std::string verb = name;
    // The flags are bound to c.F now but read only when the callback runs, after parsing.
    CLI::App* cmd =
        c.Leaf(cloudlets, name, help, [&c, verb](const Context& ctx) { return cloudletCommand(verb, c.G, c.F, ctx); });
    AddFlag(cmd, c.F.Org, "--org", "organization of the cloudlet");
    AddFlag(cmd, c.F.Name, "--name", "cloudlet name");
    c.FileFlag(cmd, "cloudlet");
    // list takes no NAME, since its key flags are a filter and may be left out.
    if (verb != "list") c.NameArgs(cmd, "ORG/NAME", false);
  }
}

}  // namespace vexlo
