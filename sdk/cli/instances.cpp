// The instance commands: create, show, list, refresh, delete and wait; all
// but create and list also take the key as a NAME argument (show and delete
// several).

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "connection.hpp"
#include "each.hpp"
#include "interrupt.hpp"
#include "listing.hpp"
#include "progress.hpp"
#include "records.hpp"
#include "report.hpp"
#include "tolvane/v2/waiter.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

// Runs the verbs of the instance command against the controller. AddInstanceCommands registers a
// leaf per verb, and each leaf calls instanceCommand with its verb and the shared flags. That
// turns the flags into records and checks their keys before it connects. The verb wait goes on to
// waitCommand, which makes its own connection; the others make their calls inside one CallScope,
// record by record or through List. What comes back is the exit code.
int waitCommand(const Globals& g, const Flags& f, const AppInstance& inst, const Context& ctx) {
  if (f.For != "ready") Usage(fmt::format("--for: unknown condition \"{}\" (only \"ready\")", f.For));
  WaitOptions opts = ParseWaitFlags(f.Timeout, f.Interval);
  const OutputOptions o = OutputOptionsOf(g);
  Connection conn = Connect(g);
  CallScope call;
  WaitReporter reporter;
  // The callback holds a reference to reporter, which therefore has to outlive the wait; its last
  // state and error are read again below.
  opts.Progress = [&reporter](const WaitProgress& p) { reporter.Report(p); };
  auto got = WaitForAppInstance(ctx, *conn.Client, inst.Key, inst.AppKey, conn.Region, opts);
  reporter.Finish();
  if (!got) {
    // Only a wait that itself failed gets the wait exit code and the last state seen; other errors
    // go through Failed.
    if (As<WaitError>(got.error()) != nullptr) {
      std::string text = got.error().Message();
      text += fmt::format("; last state: {}", reporter.LastState().empty() ? "none" : reporter.LastState());
      if (!reporter.LastError().empty()) text += "; last error: " + reporter.LastError();
      PrintErr(text);
      return kExitWaitFailed;
    }
    return Failed(ctx, got.error());
  }
  return Print(Render(std::vector<AppInstance>{*got}, false, o));
}

int instanceCommand(const std::string& verb, const Globals& g, const Flags& f, const Context& ctx) {
  const std::vector<AppInstance> insts = InstanceRecords(f);
  const AppInstance& inst = insts.front();
  // These two use only the first record, so further ones in a file must not pass unnoticed.
  if (verb == "list" || verb == "wait") NeedOneRecord(insts.size(), f);
  if (verb != "list") {
    // Every record is checked before Connect, so a missing key in the third record of a file comes
    // up before the first is sent. list is left out because its key fields are filters and may be
    // partly empty.
    for (const AppInstance& i : insts) NeedInstanceKey(i.Key);
  }
  if (verb == "create") {
    for (const AppInstance& i : insts) {
      Need(i.AppKey.Organization, "--app-org");
      Need(i.AppKey.Name, "--app-name");
      Need(i.AppKey.Version, "--app-version");
    }
  }
  if (verb == "wait") return waitCommand(g, f, inst, ctx);
  const OutputOptions o = OutputOptionsOf(g);
  Connection conn = Connect(g);
  CallScope call;
  if (verb == "create") {
    // Each record of -f in turn; a refused one does not stop the others.
    int printed = kExitOK;
    const int rc = ForEach(ctx, insts, insts.size() > 1, [&](const AppInstance& i) {
      if (auto err = conn.Client->CreateAppInstance(ctx, NewAppInstanceInput{.Region = conn.Region, .AppInst = i})) {
        return err;
      }
      Note(fmt::format("instance {} created", KeyName(i.Key)));
      // The instance has been created by now, so trouble in showing it is kept in printed and not
      // returned as an error of the create. A later success does not reset it.
      if (int p = PrintCreated(ctx, o, i,
                               [&] { return conn.Client->ShowAppInstance(ctx, i.Key, i.AppKey, conn.Region); })) {
        printed = p;
      }
      return Error{};
    });
    return rc != kExitOK ? rc : printed;
  }
  if (verb == "list") {
    // Passed as a function because --watch calls it again for each round. Its references stay
    // good, as List returns before conn and inst go away.
    return List(ctx, f.List, o, Fetch<AppInstance>([&] {
                  return conn.Client->ShowAppInstances(ctx, inst.Key, inst.AppKey, conn.Region);
                }));
  }
  const bool named = !f.Names.empty();
  if (verb == "show") {
    return ShowEach(ctx, insts, named, o, [&](const AppInstance& i) {
      return conn.Client->ShowAppInstance(ctx, i.Key, i.AppKey, conn.Region);
    });
  }
  if (verb == "refresh") {
    return ForEach(ctx, insts, named, [&](const AppInstance& i) {
      if (auto err = conn.Client->RefreshAppInstance(ctx, i.Key, conn.Region)) return err;
      Note(fmt::format("instance {} refreshed", KeyName(i.Key)));
      return Error{};
    });
  }
  // Delete has no test of its own: a verb that no branch above takes ends here, so a new verb
  // needs its branch before this point.
  return ForEach(ctx, insts, named, [&](const AppInstance& i) {
    if (auto err = conn.Client->DeleteAppInstance(ctx, i.Key, conn.Region)) return err;
    Note(fmt::format("instance {} deleted", KeyName(i.Key)));
    return Error{};
  });
}

}  // namespace

void AddInstanceCommands(Commands& c) {
  CLI::App* instances = c.Root.add_subcommand("instance", "application instances");
  Flags& f = c.F;
  for (auto [name, help] :
       {std::pair{"create", "create an instance"}, std::pair{"show", "show one instance"},
        std::pair{"list", "list instances (any key flag filters)"}, std::pair{"refresh", "refresh an instance"},
        std::pair{"delete", "delete an instance"}, std::pair{"wait", "wait until an instance is ready"}}) {
    // Copied into the callback, which runs after this loop has ended. c is held by reference and
    // has to live until then.
    const std::string verb = name;
    CLI::App* cmd =
        c.Leaf(instances, name, help, [&c, verb](const Context& ctx) { return instanceCommand(verb, c.G, c.F, ctx); });
    AddFlag(cmd, f.Org, "--org", "organization of the instance");
    AddFlag(cmd, f.Name, "--name", "instance name");
    AddFlag(cmd, f.CloudletOrg, "--cloudlet-org", "organization of the cloudlet");
    AddFlag(cmd, f.Cloudlet, "--cloudlet", "cloudlet name");
    AddFlag(cmd, f.AppOrg, "--app-org", "organization of the application");
    AddFlag(cmd, f.AppName, "--app-name", "application name");
    AddFlag(cmd, f.AppVersion, "--app-version", "application version");
    if (verb == "create") AddFlag(cmd, f.Flavor, "--flavor", "flavor");
    if (verb == "wait") {
      cmd->add_option("--for", f.For, "the condition: ready");
      cmd->add_option("--timeout", f.Timeout, "limit of the wait (default 5m)");
      cmd->add_option("--interval", f.Interval, "time between polls (default 10s)");
    }
    if (verb == "list") AddListFlags(cmd, f.List, true);
    c.FileFlag(cmd, "instance");
    if (verb != "create" && verb != "list") {
      c.NameArgs(cmd, "ORG/NAME@CLOUDLET_ORG/CLOUDLET", verb == "show" || verb == "delete");
    }
  }
}

}  // namespace vexlo
