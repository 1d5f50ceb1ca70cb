#pragma once
// What every vexlo command shares: the global flags, the record flags, the
// usage error that refuses input before anything is sent, and the command
// tree that each command group adds its commands to.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/waiter.hpp"
#include "usage.hpp"

namespace vexlo {

// Refuses an empty value of a required key part.
void Need(const std::string& value, const char* flag);

// A duration flag ("30s", "5m"), or a usage error naming the flag.
[[nodiscard]] std::chrono::nanoseconds ParseDurationFlag(const std::string& flag, const std::string& text);

// A wait's --timeout and --interval (more than 0), or a usage error. A
// missing instance ends the wait (exit 3); other failed polls are reported
// and retried.
[[nodiscard]] tolvane::WaitOptions ParseWaitFlags(const std::string& timeout, const std::string& interval);

// The exit of a command whose file (the contexts file, the login cache) could
// not be read or changed: a usage error when the file was refused
// (IsRefused), else the error printed and exit 1.
[[nodiscard]] int FileFailed(const tolvane::Error& err);

struct Globals {
  std::string URL;
  std::string Region;
  std::string Context;
  std::string Output = "table";
  bool NoHeaders = false;
  std::string TokenFile;
  bool PasswordStdin = false;
  std::string CAFile;
  std::string RequestTimeout;
  int Retries = -1;
  bool LogHTTP = false;
  bool Quiet = false;
  std::string JQ;
  std::shared_ptr<const JQProgram> Query;  // JQ compiled by CheckOutput
  CLI::Option* RefusedToken = nullptr;
  CLI::Option* RefusedPassword = nullptr;
};

// Compiles --jq into g.Query before any command runs: a usage error for an
// expression that does not compile or an output form it cannot go with.
void CheckOutput(Globals& g);

[[nodiscard]] OutputOptions OutputOptionsOf(const Globals& g);

// The flags of the list commands (listing.cpp).
struct ListFlags {
  std::string SortBy;
  std::string State;  // instance list only
  bool Watch = false;
  std::string Interval = "2s";
};

// The record flags of one command; a flag given overrides the -f record.
// One variable serves the flag of that name on every command.
struct Flag {
  std::string Value;
  std::vector<CLI::Option*> Opts;
  [[nodiscard]] bool Given() const {
    return std::any_of(Opts.begin(), Opts.end(), [](const CLI::Option* o) { return o->count() > 0; });
  }
  void Apply(std::string& field) const {
    if (Given()) field = Value;
  }
};

void AddFlag(CLI::App* cmd, Flag& f, const std::string& name, const std::string& help);

struct Flags {
  std::string File;
  std::vector<std::string> Names;  // the NAME arguments: keys in the -o name form
  Flag Org, Name, Version, Cloudlet, CloudletOrg, AppOrg, AppName, AppVersion, Flavor, Image, ImageType, Deployment;
  // instance wait
  std::string For = "ready";
  std::string Timeout = "5m";
  std::string Interval = "10s";
  ListFlags List;
};

// The command tree being built, and the command the parse chose.
struct Commands {
  using Run = std::function<int(const tolvane::Context&)>;

  CLI::App& Root;
  Globals& G;
  Flags& F;
  Run Chosen;  // set by the leaf command that the command line names

  // A command under group that runs run when the command line names it.
  CLI::App* Leaf(CLI::App* group, const std::string& name, const std::string& help, Run run);
  // -f/--filename on cmd, for a record of the kind what.
  void FileFlag(CLI::App* cmd, const char* what);
  // The NAME argument of cmd: a key in the -o name form (form), instead of
  // the key flags; any number of them when several is set.
  void NameArgs(CLI::App* cmd, const char* form, bool several);
};

// Each command group adds its commands (apps.cpp, instances.cpp, ...).
void AddAppCommands(Commands& c);
void AddInstanceCommands(Commands& c);
void AddCloudletCommands(Commands& c);
void AddConfigCommands(Commands& c);
void AddApplyCommands(Commands& c);
void AddLoginCommands(Commands& c);

}  // namespace vexlo
