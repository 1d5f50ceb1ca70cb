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

int waitCommand(const Globals& g, const Flags& f, const Given<AppInstance>& given, const Context& ctx) {
  const AppInstance& inst = given.Record;
  if (f.For != "ready") Usage(fmt::format("--for: unknown condition \"{}\" (only \"ready\")", f.For));
  WaitOptions opts;
  opts.Timeout = ParseDurationFlag("--timeout", f.Timeout);
  opts.Interval = ParseDurationFlag("--interval", f.Interval);
  if (opts.Interval <= std::chrono::nanoseconds::zero()) Usage("--interval must be more than 0");
  // A missing instance ends the wait (exit 3); other failed polls are reported and retried.
  opts.OnFailedPoll = FailedPoll::kEndIfNotFound;
  const OutputOptions o = OutputOptionsOf(g);
  Connection conn = Connect(g, {.RegionOptional = !given.Region.empty(), .ClientOptions = {}});
  CallScope call;
  WaitReporter reporter;
  opts.Progress = [&reporter](const WaitProgress& p) { reporter.Report(p); };
  auto got = WaitForAppInstance(ctx, *conn.Client, inst.Key, inst.AppKey, RegionOf(given, conn.Region), opts);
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
  const auto records = InstanceRecords(f, verb == "create");
  for (const auto& [inst, region] : records) {
    if (verb != "list") NeedInstanceKey(inst.Key);
    if (verb == "create") {
      Need(inst.AppKey.Organization, "--app-org");
      Need(inst.AppKey.Name, "--app-name");
      Need(inst.AppKey.Version, "--app-version");
    }
  }
  if (verb == "wait") return waitCommand(g, f, records.front(), ctx);
  const OutputOptions o = OutputOptionsOf(g);
  Connection conn = Connect(g, {.RegionOptional = AllNameRegions(records), .ClientOptions = {}});
  CallScope call;
  if (verb == "create") {
    // Each record in turn; a refused one does not stop the others.
    int rc = kExitOK;
    for (const auto& [inst, region] : records) {
      NewAppInstanceInput input{.Region = region.empty() ? conn.Region : region, .AppInst = inst};
      if (auto err = conn.Client->CreateAppInstance(ctx, input)) {
        rc = Failed(ctx, err);
        if (rc == kExitInterrupted) return rc;
        continue;
      }
      Note(fmt::format("instance {} created", KeyName(inst.Key)));
      if (int printed = PrintCreated(o, inst)) return printed;
    }
    return rc;
  }
  const AppInstance& inst = records.front().Record;
  const std::string& region = RegionOf(records.front(), conn.Region);
  if (verb == "show") {
    return PrintOne(ctx, conn.Client->ShowAppInstance(ctx, inst.Key, inst.AppKey, region), o);
  }
  if (verb == "list") {
    return PrintList(ctx, conn.Client->ShowAppInstances(ctx, inst.Key, inst.AppKey, region), o);
  }
  if (verb == "refresh") {
    if (auto err = conn.Client->RefreshAppInstance(ctx, inst.Key, region)) return Failed(ctx, err);
    Note(fmt::format("instance {} refreshed", KeyName(inst.Key)));
    return kExitOK;
  }
  if (auto err = conn.Client->DeleteAppInstance(ctx, inst.Key, region)) return Failed(ctx, err);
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
