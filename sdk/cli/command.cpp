// The shared pieces of the command tree: usage errors, flags, leaf commands.

#include "command.hpp"

#include "completion.hpp"

#include <fmt/format.h>

#include <utility>

#include "files.hpp"
#include "formats.hpp"
#include "report.hpp"
#include "tolvane/v2/duration.hpp"
#include "trusted_file.hpp"
#include "exit_codes.hpp"

namespace vexlo {

void Need(const std::string& value, const char* flag) {
  if (value.empty()) Usage(fmt::format("missing {} (or its field in the -f record)", flag));
}

std::chrono::nanoseconds ParseDurationFlag(const std::string& flag, const std::string& text) {
  auto d = tolvane::ParseDuration(text);
  if (!d) Usage(fmt::format("{}: {}", flag, d.error()));
  return *d;
}

tolvane::WaitOptions ParseWaitFlags(const std::string& timeout, const std::string& interval) {
  tolvane::WaitOptions w;
  w.Timeout = ParseDurationFlag("--timeout", timeout);
  w.Interval = ParseDurationFlag("--interval", interval);
  if (w.Interval <= std::chrono::nanoseconds::zero()) Usage("--interval must be more than 0");
  w.OnFailedPoll = tolvane::FailedPoll::kEndIfNotFound;
  return w;
}

int FileFailed(const tolvane::Error& err) {
  if (IsRefused(err)) Usage(err.Message());
  PrintErr(err.Message());
  return kExitFailed;
}

void CheckOutput(Globals& g) {
  if (g.JQ.empty()) return;
  // --jq reads the JSON form, which it then stands for.
  if (g.Output != "table" && g.Output != "json") Usage("--jq works on the JSON form: drop -o or give -o json");
  auto program = JQProgram::Compile(g.JQ);
  if (!program) Usage(fmt::format("--jq: {}", program.error()));
  g.Query = std::move(*program);
}

OutputOptions OutputOptionsOf(const Globals& g) {
  OutputOptions o;
  o.NoHeaders = g.NoHeaders;
  if (g.Output == "wide") o.Form = Format::kWide;
  if (g.Output == "json" || g.Query) o.Form = Format::kJSON;
  if (g.Output == "yaml") o.Form = Format::kYAML;
  if (g.Output == "name") o.Form = Format::kName;
  o.Query = g.Query;
  return o;
}

void AddFlag(CLI::App* cmd, Flag& f, const std::string& name, const std::string& help) {
  f.Opts.push_back(cmd->add_option(name, f.Value, help));
}

CLI::App* Commands::Leaf(CLI::App* group, const std::string& name, const std::string& help, Run run) {
  CLI::App* cmd = group->add_subcommand(name, help);
  cmd->callback([this, run = std::move(run)] { Chosen = run; });
  return cmd;
}

void Commands::FileFlag(CLI::App* cmd, const char* what) {
  cmd->add_option("-f,--filename", F.File,
                  fmt::format("the {} as JSON or YAML, as -o json prints it, one record or several (- for stdin; at "
                              "most {} MiB)",
                              what, kRecordFileLimit >> 20))
      ->type_name(kFileType);
}

void Commands::NameArgs(CLI::App* cmd, const char* form, bool several) {
  const std::string help = fmt::format("{} as -o name prints it, instead of the key flags{}", form,
                                       several ? "; several are taken in turn" : "");
  if (several) {
    cmd->add_option("NAME", F.Names, help);
  } else {
    // One value only: a second is an unexpected argument.
    cmd->add_option_function<std::string>("NAME", [this](const std::string& name) { F.Names.push_back(name); }, help);
  }
}

}  // namespace vexlo
