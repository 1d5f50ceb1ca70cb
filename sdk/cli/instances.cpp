// The instance commands: create, show, list, refresh, delete and wait.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "connection.hpp"
#include "interrupt.hpp"
#include "progress.hpp"
#include "records.hpp"
#include "report.hpp"
#include "tolvane/v2/waiter.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

int waitCommand(const Globals& g, const Flags& f, const AppInstance& inst, const Context& ctx) {
  if (f.For != "ready") Usage(fmt::format("--for: unknown condition \"{}\" (only \"ready\")", f.For));
  WaitOptions opts;
  opts.Timeout = ParseDurationFlag("--timeout", f.Timeout);
  opts.Interval = ParseDurationFlag("--interval", f.Interval);
  if (opts.Interval <= std::chrono::nanoseconds::zero()) Usage("--interval must be more than 0");
  // A missing instance ends the wait (exit 3); other failed polls are reported and retried.
  opts.OnFailedPoll = FailedPoll::kEndIfNotFound;
  const OutputOptions o = OutputOptionsOf(g);
  Connection conn = Connect(g);
  CallScope call;
  WaitReporter reporter;
  opts.Progress = [&reporter](const WaitProgress& p) { reporter.Report(p); };
  auto got = WaitForAppInstance(ctx, *conn.Client, inst.Key, inst.AppKey, conn.Region, opts);
  reporter.Finish();
  if (!got) {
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
  AppInstance inst = InstanceRecord(f);
  if (verb != "list") NeedInstanceKey(inst.Key);
  if (verb == "create") {
    Need(inst.AppKey.Organization, "--app-org");
    Need(inst.AppKey.Name, "--app-name");
    Need(inst.AppKey.Version, "--app-version");
  }
  if (verb == "wait") return waitCommand(g, f, inst, ctx);
  const OutputOptions o = OutputOptionsOf(g);
  Connection conn = Connect(g);
  CallScope call;
  if (verb == "create") {
    NewAppInstanceInput input{.Region = conn.Region, .AppInst = inst};
    if (auto err = conn.Client->CreateAppInstance(ctx, input)) return Failed(ctx, err);
    Note(fmt::format("instance {} created", KeyName(inst.Key)));
    return PrintCreated(o, inst);
  }
  if (verb == "show") {
    return PrintOne(ctx, conn.Client->ShowAppInstance(ctx, inst.Key, inst.AppKey, conn.Region), o);
  }
  if (verb == "list") {
    return PrintList(ctx, conn.Client->ShowAppInstances(ctx, inst.Key, inst.AppKey, conn.Region), o);
  }
  if (verb == "refresh") {
    if (auto err = conn.Client->RefreshAppInstance(ctx, inst.Key, conn.Region)) return Failed(ctx, err);
    Note(fmt::format("instance {} refreshed", KeyName(inst.Key)));
    return kExitOK;
  }
  if (auto err = conn.Client->DeleteAppInstance(ctx, inst.Key, conn.Region)) return Failed(ctx, err);
  Note(fmt::format("instance {} deleted", KeyName(inst.Key)));
  return kExitOK;
}

}  // namespace

void AddInstanceCommands(Commands& c) {
  CLI::App* instances = c.Root.add_subcommand("instance", "application instances");
  Flags& f = c.F;
  for (auto [name, help] :
       {std::pair{"create", "create an instance"}, std::pair{"show", "show one instance"},
        std::pair{"list", "list instances (any key flag filters)"}, std::pair{"refresh", "refresh an instance"},
        std::pair{"delete", "delete an instance"}, std::pair{"wait", "wait until an instance is ready"}}) {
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
    c.FileFlag(cmd, "instance");
  }
}

}  // namespace vexlo
