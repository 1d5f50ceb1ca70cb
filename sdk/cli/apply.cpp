// The declarative commands, thin layers over the library's manifest, plan
// and apply: apply (make the controller match the manifest), diff (what
// apply would do) and delete -f (delete what the manifest holds). Each reads
// and checks every file before it sends anything.

#include "tolvane/v2/apply.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "completion.hpp"
#include "connection.hpp"
#include "interrupt.hpp"
#include "manifests.hpp"
#include "names.hpp"
#include "report.hpp"
#include "tolvane/v2/client.hpp"
#include "tolvane/v2/json.hpp"
#include "tolvane/v2/plan.hpp"
#include "tolvane/v2/terminal.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

// Turns command-line flags into a plan against the controller, then prints that plan or carries it
// out. AddApplyCommands binds the options of three commands to one shared ApplyFlags, and their
// callbacks all enter run with a different Verb. There the manifest is read first, then the
// connection is made, the plan built and, unless it is only to be shown, handed to Apply.
// ApplyReporter follows the progress while Apply runs. The results are matched to the plan's steps
// by index, and the exit code is chosen last.
struct ApplyFlags {
  std::vector<std::string> Files;
  bool Recursive = false;
  std::size_t Parallel = 8;
  bool Replace = false;
  bool Prune = false;
  bool DryRun = false;
  bool Wait = false;
  bool Verbose = false;
  std::string Timeout = "5m";
  std::string Interval = "10s";
};

// Selects the plan builder, the progress wording and, for diff, its own exit codes.
enum class Verb { kApply, kDiff, kDelete };

// Any kind other than kApp is read as an instance, so a new ManifestKind needs a branch here and
// in stepJSON and printResults.
std::string nameOf(const PlanStep& s) {
  return s.Kind == ManifestKind::kApp ? "app " + KeyName(s.App.Key) : "instance " + KeyName(s.AppInstance.Key);
}

// Whether the plan spans several regions, so that its lines name them.
bool severalRegions(const Plan& plan) {
  // A plan without steps, or with one region throughout, gives false.
  std::set<std::string> regions;
  for (const auto& s : plan.Steps) regions.insert(s.Region);
  return regions.size() > 1;
}

// Two differences come out as "a: 1 -> 2; b: x -> y"; the separator is left out while the string
// is still empty.
std::string differences(const PlanStep& s) {
  std::string out;
  for (const auto& d : s.Differences) {
    out += fmt::format("{}{}: {} -> {}", out.empty() ? "" : "; ", d.Field, d.Controller, d.Manifest);
  }
  return out;
}

// One line of the plan: "+ create app kob2/web/1.0", "~ differs ...: field: live -> manifest".
std::string planLine(const PlanStep& s, bool regions) {
  // at() throws for an action that is not listed, so a new PlanAction needs its mark here. An
  // absent record shares "=" with an unchanged one because neither needs a call.
  static const std::map<PlanAction, const char*> marks = {{PlanAction::kCreate, "+"},  {PlanAction::kUnchanged, "="},
                                                          {PlanAction::kDiffers, "~"}, {PlanAction::kReplace, "-/+"},
                                                          {PlanAction::kDelete, "-"},  {PlanAction::kAbsent, "="}};
  std::string line =
      fmt::format("{} {} {}", marks.at(s.Action),
                  s.Action == PlanAction::kAbsent ? "already gone" : PlanActionName(s.Action), nameOf(s));
  if (regions) line += " in " + s.Region;
  if (!s.Differences.empty()) line += ": " + differences(s);
  if (!s.Reason.empty()) line += " (" + s.Reason + ")";
  // The values are the controller's as much as the files'.
  return EscapeControls(line) + "\n";
}

// Text that decodes as JSON keeps its type and anything else becomes a string: 3 turns into the
// number 3, while kob2, which is not JSON, turns into "kob2".
Value jsonValue(const std::string& text) {
  Value v;
  if (DecodeJSON(text, v)) return Value(text);
  return v;
}

// One step as an object; differences and reason appear only when there are any, so readers must
// treat both keys as optional. printResults adds the outcome to the same object.
Value::Object stepJSON(const PlanStep& s) {
  Value::Object o{{"action", std::string(PlanActionName(s.Action))},
                  {"kind", std::string(ManifestKindName(s.Kind))},
                  {"name", s.Kind == ManifestKind::kApp ? KeyName(s.App.Key) : KeyName(s.AppInstance.Key)},
                  {"region", s.Region}};
  if (!s.Differences.empty()) {
    Value::Array diffs;
    for (const auto& d : s.Differences) {
      diffs.push_back(Value::Object{
          {"field", d.Field}, {"controller", jsonValue(d.Controller)}, {"manifest", jsonValue(d.Manifest)}});
    }
    o["differences"] = std::move(diffs);
  }
  if (!s.Reason.empty()) o["reason"] = s.Reason;
  return o;
}

int printJSON(const Value::Array& items) {
  auto text = EncodeJSON(Value(items));
  // The failed result goes to Print as it is, and what Print returns becomes the exit code.
  if (!text) return Print(text);
  auto indented = IndentJSON(*text);
  if (indented) indented->push_back('\n');
  return Print(indented);
}

// The plan as diff prints it: changes only, or every record with -v.
int printPlan(const Plan& plan, const OutputOptions& o, bool verbose) {
  // JSON lists every step, unchanged ones included, whatever verbose says.
  if (o.Form == Format::kJSON) {
    Value::Array items;
    for (const auto& s : plan.Steps) items.push_back(stepJSON(s));
    return printJSON(items);
  }
  const bool regions = severalRegions(plan);
  std::string out;
  for (const auto& s : plan.Steps) {
    const bool quiet = s.Action == PlanAction::kUnchanged || s.Action == PlanAction::kAbsent;
    if (verbose || !quiet) out += planLine(s, regions);
  }
  return Print(out);
}

// Apply's progress on standard error: on a terminal one live line (done,
// total, failed, running) with the records that went wrong above it;
// otherwise one line per record as it ends.
class ApplyReporter {
 public:
  // The terminal test is made once, on descriptor 2, which write() uses as well. The plan is held
  // by reference and must outlive the reporter.
  ApplyReporter(const Plan& plan, const char* doing) : plan_(plan), doing_(doing), live_(::isatty(2) == 1) {}
  // Ends the live line also when run is left before its own call to Finish.
  ~ApplyReporter() { Finish(); }
  // A copy would end the same live line a second time from its destructor.
  ApplyReporter(const ApplyReporter&) = delete;
  ApplyReporter& operator=(const ApplyReporter&) = delete;

  // Called by Apply one report at a time.
  void Report(const ApplyProgress& p) {
    // Without a Result the report only moves the counters.
    if (p.Result != nullptr) {
      const StepResult& r = *p.Result;
      const bool wrong = !r.OK() || r.WaitErr;
      // On a terminal, records that went well show only in the counters. The newline is added
      // after escaping, so it stays a real line break.
      if (!live_ || wrong) write(EscapeControls(lineOf(plan_.Steps[p.Step], r)) + "\n");
    }
    if (live_) {
      status_ = fmt::format("{}: {}/{} done, {} failed, {} running", doing_, p.Done, p.Total, p.Failed, p.Running);
      // The write above redrew the old status; this one replaces it with the new counts.
      write("");
    }
  }

  void Finish() {
    if (!live_ || status_.empty()) return;
    // Clearing the status makes a second call do nothing, so the destructor adds no further
    // newline after run has called Finish.
    status_.clear();
    [[maybe_unused]] const auto n = ::write(2, "\n", 1);
  }

  // The order of the tests matters: a record left alone because it differs names --replace and the
  // fields rather than an error, and one that never started shows its outcome without the error's
  // text.
  static std::string lineOf(const PlanStep& s, const StepResult& r) {
    std::string line = nameOf(s) + " " + std::string(StepOutcomeName(r.Outcome));
    if (r.Outcome == StepOutcome::kNotChanged) {
      line += fmt::format(": --replace changes it ({})", differences(s));
    } else if (r.Err && r.Outcome != StepOutcome::kNotStarted) {
      line += ": " + r.Err.Message();
    }
    // Waiting is reported apart from the outcome, so a created instance can read "created, not
    // ready: ...".
    if (r.WaitErr) {
      line += ", not ready: " + r.WaitErr.Message();
    } else if (r.Ready) {
      line += ", ready";
    }
    return line;
  }

 private:
  // A record's line (maybe none), with the live line redrawn below it.
  void write(const std::string& line) {
    // Carriage return and ESC[K wipe the live line, the record's line with its newline takes its
    // place, and the status follows on the next row. With an empty line only the status is
    // redrawn.
    std::string out = live_ ? "\r\033[K" + line + status_ : line;
    [[maybe_unused]] const auto n = ::write(2, out.data(), out.size());
  }

  const Plan& plan_;
  const char* doing_;
  bool live_;
  std::string status_;
};

// "2 created, 5 unchanged, 1 failed", in the order of the outcomes.
std::string summary(const ApplyResult& done) {
  // The map's ordering by enum value gives the order of the text, so reordering StepOutcome
  // reorders the summary.
  std::map<StepOutcome, int> count;
  int notReady = 0;
  for (const auto& r : done.Results) {
    ++count[r.Outcome];
    // Counted on top of the outcome: a created instance whose wait failed adds to both numbers.
    if (r.WaitErr) ++notReady;
  }
  std::string out;
  for (const auto& [outcome, n] : count)
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, StepOutcomeName(outcome));
  if (notReady > 0) out += fmt::format(", {} not ready", notReady);
  return out.empty() ? "nothing to do" : out;
}

int printResults(const Plan& plan, const ApplyResult& done, const OutputOptions& o) {
  if (o.Form == Format::kJSON) {
    Value::Array items;
    for (std::size_t i = 0; i < plan.Steps.size(); ++i) {
      // Relies on Results holding one entry per plan step, in the same order.
      const StepResult& r = done.Results[i];
      Value::Object item = stepJSON(plan.Steps[i]);
      item["outcome"] = std::string(StepOutcomeName(r.Outcome));
      if (r.Err) item["error"] = r.Err.Message();
      // The key is left out when the record was not waited for; false therefore means that a wait
      // failed.
      if (r.Ready || r.WaitErr) item["ready"] = r.Ready;
      if (r.WaitErr) item["wait_error"] = r.WaitErr.Message();
      items.push_back(std::move(item));
    }
    return printJSON(items);
  }
  if (o.Form == Format::kName) {
    std::string out;
    for (std::size_t i = 0; i < plan.Steps.size(); ++i) {
      const PlanStep& s = plan.Steps[i];
      // Only records that ended well are named, so the list can be shorter than the plan.
      if (!done.Results[i].OK()) continue;
      out += (s.Kind == ManifestKind::kApp ? KeyName(s.App.Key) : KeyName(s.AppInstance.Key)) + "\n";
    }
    return Print(out);
  }
  // Other forms print no records here; run has already given the summary through Note.
  return kExitOK;
}

int run(Verb verb, const ApplyFlags& a, const Globals& g, const Context& ctx) {
  // Reading the files and parsing the wait flags come before Connect, so a mistake in either shows
  // up before a connection is set up.
  const Manifest manifest = ReadManifestFiles(a.Files, a.Recursive);
  std::optional<WaitOptions> wait;
  if (a.Wait) wait = ParseWaitFlags(a.Timeout, a.Interval);
  const OutputOptions o = OutputOptionsOf(g);
  // Every call of the run shares one Client's connections, as many kept as run at once.
  Connection conn =
      Connect(g, {.RegionOptional = true, .ClientOptions = {WithConnectionReuse({.MaxIdleConns = a.Parallel})}});
  CallScope call;
  PlanOptions po;
  po.Region = conn.Region;
  po.Replace = a.Replace;
  po.Prune = a.Prune;
  po.Parallel = a.Parallel;
  // Replace and Prune stay false for delete, which does not offer those flags.
  auto plan = verb == Verb::kDelete ? MakeDeletePlan(ctx, *conn.Client, manifest, po)
                                    : MakePlan(ctx, *conn.Client, manifest, po);
  if (!plan) {
    if (As<ManifestError>(plan.error()) != nullptr) RefuseManifest(plan.error());
    const int rc = Failed(ctx, plan.error());
    // Exit 1 from diff means that there is something to do, so a failed call must not use it and
    // becomes kExitUsage. An interruption keeps its own code.
    return verb == Verb::kDiff && rc != kExitInterrupted ? kExitUsage : rc;
  }
  if (verb == Verb::kDiff) {
    if (int rc = printPlan(*plan, o, a.Verbose)) return rc;
    // Records that differ count even when --replace is not given and apply would leave them alone.
    return plan->HasChanges() || plan->HasDifferences() ? kExitFailed : kExitOK;
  }
  // Unlike diff, a dry run returns the printing's code alone, whether or not there are changes.
  if (a.DryRun) return printPlan(*plan, o, false);

  ApplyReporter reporter(*plan, verb == Verb::kDelete ? "deleting" : "applying");
  ApplyOptions ao;
  ao.Parallel = a.Parallel;
  ao.Wait = wait;
  ao.Progress = [&reporter](const ApplyProgress& p) { reporter.Report(p); };
  const ApplyResult done = Apply(ctx, *conn.Client, *plan, ao);
  // Has to come before Note, or the summary would land on the live line.
  reporter.Finish();
  Note(summary(done));
  if (int rc = printResults(*plan, done, o)) return rc;
  // Tested after the results are printed, so an interrupted run still shows what it got done, and
  // before the failures, so its code wins over theirs.
  if (done.Interrupted) {
    PrintErr("interrupted");
    return kExitInterrupted;
  }
  bool failed = false, notReady = false;
  for (const auto& r : done.Results) {
    failed = failed || !r.OK();
    notReady = notReady || r.WaitErr;
  }
  // A failed record outweighs a failed wait: with one of each the code is kExitFailed.
  if (failed) return kExitFailed;
  return notReady ? kExitWaitFailed : kExitOK;
}

}  // namespace

void AddApplyCommands(Commands& c) {
  // The flags live as long as the commands that run with them.
  auto flags = std::make_shared<ApplyFlags>();
  // The options write into these fields through references, while each callback holds its own
  // shared_ptr to the struct. The callbacks also refer to c, which must therefore outlive them.
  ApplyFlags& a = *flags;
  auto files = [&](CLI::App* cmd) {
    cmd->add_option("-f,--filename", a.Files,
                    "a manifest: a JSON or YAML file of App and AppInstance records, a directory of them, or - for "
                    "stdin (repeatable)")
        ->required()
        ->type_name(kFileType);
    cmd->add_flag("-R,--recursive", a.Recursive, "read the directories below the directories given too");
  };
  auto parallel = [&](CLI::App* cmd) {
    // The lower bound keeps 0 from reaching the plan, Apply and the connection limit, which all
    // take this number.
    cmd->add_option("--parallel", a.Parallel, "controller calls at once (default 8)")->check(CLI::Range(1, 1024));
  };
  auto changes = [&](CLI::App* cmd) {
    cmd->add_flag("--replace", a.Replace, "delete and create anew what differs (an app with its instances)");
    cmd->add_flag("--prune", a.Prune,
                  "delete the apps and instances that the manifest does not hold, in its organizations and regions");
  };

  CLI::App* apply = c.Leaf(&c.Root, "apply",
                           "make the controller match a manifest: create what is missing, leave what matches, report "
                           "what differs\n(exit 0: all applied or unchanged, 1: a record failed or differs, 2: a bad "
                           "manifest, nothing changed, 4: a wait failed)",
                           [&c, flags](const Context& ctx) { return run(Verb::kApply, *flags, c.G, ctx); });
  files(apply);
  parallel(apply);
  changes(apply);
  apply->add_flag("--dry-run", a.DryRun, "print the plan, as diff does, and change nothing");
  apply->add_flag("--wait", a.Wait, "wait until every instance created is ready");
  apply->add_option("--timeout", a.Timeout, "limit of all the waits together (default 5m)");
  apply->add_option("--interval", a.Interval, "time between a wait's polls (default 10s)");

  // Has no --parallel option, so its plan is made with the default of 8.
  CLI::App* diff = c.Leaf(&c.Root, "diff",
                          "print what apply would change, one line per record\n(exit 0: nothing to do, 1: something "
                          "to do, 2: trouble: a bad manifest or a failed call)",
                          [&c, flags](const Context& ctx) { return run(Verb::kDiff, *flags, c.G, ctx); });
  files(diff);
  changes(diff);
  diff->add_flag("-v,--verbose", a.Verbose, "the records that are unchanged too");

  // Takes its own way through run only for the plan builder and the progress word; applying,
  // reporting and exit codes are those of apply.
  CLI::App* del = c.Leaf(&c.Root, "delete",
                         "delete the records of a manifest, instances first; what is already gone counts as done",
                         [&c, flags](const Context& ctx) { return run(Verb::kDelete, *flags, c.G, ctx); });
  files(del);
  parallel(del);
  del->add_flag("--dry-run", a.DryRun, "print what would be deleted and change nothing");
}

}  // namespace vexlo
