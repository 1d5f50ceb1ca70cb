// The vexlo command tree on CLI11: the global flags, each command group's
// commands (apps.cpp, instances.cpp, cloudlets.cpp, contexts.cpp, login.cpp,
// apply.cpp), the parse and its errors, and the dispatch to the command the
// line names.

#include "vexlo.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <string>
#include <vector>

#include "command.hpp"
#include "completion.hpp"
#include "config.hpp"
#include "help.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "report.hpp"
#include "trusted_file.hpp"
#include "tolvane/v2/tolvane.hpp"

#ifndef VEXLO_VERSION
#error "the build defines VEXLO_VERSION"
#endif

namespace vexlo {
namespace {

using namespace tolvane;

// The visible long flags of cmd and of the commands above it.
std::vector<std::string> flagsOf(const CLI::App* cmd) {
  std::vector<std::string> out;
  for (; cmd != nullptr; cmd = cmd->get_parent()) {
    for (const CLI::Option* o : cmd->get_options()) {
      // CLI11 hides an option whose group is empty, so --token and --password are not suggested.
      if (o->get_group().empty()) continue;
      for (const auto& l : o->get_lnames()) out.push_back("--" + l);
    }
  }
  return out;
}

std::vector<std::string> subcommandsOf(CLI::App* cmd) {
  std::vector<std::string> out;
  // With a filter, CLI11 goes through all the commands that are defined; without one it returns
  // those found in the parse, which is what the loops in run rely on.
  for (CLI::App* sub : cmd->get_subcommands([](CLI::App*) { return true; })) out.push_back(sub->get_name());
  return out;
}

// Ends in a usage error on each path. A word that starts with "-" is taken as a flag, any word
// after a command without subcommands as a stray argument, and the rest as a mistyped command.
[[noreturn]] void unknownWord(CLI::App* cmd, const std::string& word) {
  std::string hint;
  if (word.rfind("-", 0) == 0) {
    // Drops a value: "--regoin=eu" is looked up and reported as "--regoin". Without a "=", find
    // gives npos and the whole word stays.
    const std::string flag = word.substr(0, word.find('='));
    const auto flags = flagsOf(cmd);
    const std::string best = tolvane::NearestWord(flag, {flags.begin(), flags.end()});
    if (!best.empty()) hint = fmt::format("; did you mean \"{}\"?", best);
    Usage(fmt::format("unknown flag \"{}\" for \"{}\"{}", flag, CommandPath(cmd), hint));
  }
  const auto subs = subcommandsOf(cmd);
  if (subs.empty()) Usage(fmt::format("unexpected argument \"{}\" for \"{}\"", word, CommandPath(cmd)));
  const std::string best = tolvane::NearestWord(word, {subs.begin(), subs.end()});
  if (!best.empty()) hint = fmt::format("; did you mean \"{}\"?", best);
  Usage(fmt::format("unknown command \"{}\" for \"{}\"{}", word, CommandPath(cmd), hint));
}

// The names of the contexts in the config file, for completion; none when it cannot be read.
std::vector<std::string> contextNames() {
  std::vector<std::string> out;
  if (auto config = LoadConfig(ConfigPath())) {
    for (const auto& [name, entry] : config->Contexts) out.push_back(name);
  }
  return out;
}

// Writes the completion scripts and the man pages into dir (the build's
// install step ships them).
int generate(CLI::App& root, const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "completions", ec);
  fs::create_directories(fs::path(dir) / "man1", ec);
  if (ec) {
    PrintErr(fmt::format("cannot create {}: {}", dir, ec.message()));
    return kExitFailed;
  }
  // Each name is the one its shell looks for: bash by the command's name, zsh by a leading
  // underscore, fish by the .fish suffix.
  for (auto [shell, file] : {std::pair{"bash", "vexlo"}, std::pair{"zsh", "_vexlo"}, std::pair{"fish", "vexlo.fish"}}) {
    std::ofstream out(fs::path(dir) / "completions" / file, std::ios::binary | std::ios::trunc);
    out << CompletionScript(shell);
    // The flush brings out write errors that would otherwise sit in the buffer. A failed open
    // shows here too, since the stream is already in its failed state.
    if (!out.flush()) {
      PrintErr(fmt::format("cannot write {}/completions/{}", dir, file));
      return kExitFailed;
    }
  }
  if (auto err = WriteManPages(root, (fs::path(dir) / "man1").string(), VEXLO_VERSION); !err.empty()) {
    PrintErr(err);
    return kExitFailed;
  }
  return kExitOK;
}

// Builds the command tree, parses the line into it, and runs the one command chosen. Handlers hold
// references to locals such as g and shell, so they must be called before this function returns.
int run(const std::vector<std::string>& args, const Context& ctx) {
  CLI::App root{"vexlo: the operators' command line for the Vexlo edge controller", "vexlo"};
  // Set before any command is added, because a CLI11 subcommand copies these settings from its
  // parent when it is created. Falling through lets a global flag stand after the command's name.
  root.fallthrough();
  // Unknown words are kept instead of failing the parse, so that unknownWord can report them with
  // a suggestion.
  root.allow_extras();
  root.set_help_all_flag("", "");

  Globals g;
  const std::string gg = "Global";
  root.add_option("--url", g.URL, "controller URL (else VEXLO_BASE_URL, else the context's)")->group(gg);
  root.add_option("--region", g.Region, "region (else VEXLO_REGION, else the context's)")->group(gg);
  root.add_option("--context", g.Context, "the context to use instead of the current one (else VEXLO_CONTEXT)")
      ->type_name(kContextType)
      ->group(gg);
  root.add_option("-o,--output", g.Output, "table, wide, json, yaml or name")
      ->check(CLI::IsMember({"table", "wide", "json", "yaml", "name"}))
      ->group(gg);
  root.add_option("--jq", g.JQ, "filter the JSON output with a jq expression; texts print bare")->group(gg);
  root.add_flag("--no-headers", g.NoHeaders, "tables without their header line")->group(gg);
  root.add_option("--token-file", g.TokenFile,
                  fmt::format("read the token from the first line of FILE (at most {} MiB)", kMaxTrustedFile >> 20))
      ->type_name(kFileType)
      ->group(gg);
  root.add_flag("--password-stdin", g.PasswordStdin, "read the password from standard input")->group(gg);
  root.add_option("--ca-file", g.CAFile, "a CA bundle (a regular file) to trust besides the system's")
      ->type_name(kFileType)
      ->group(gg);
  root.add_option("--request-timeout", g.RequestTimeout, "limit of each HTTP attempt, e.g. 30s")->group(gg);
  root.add_option("--retries", g.Retries, "retries after a failed attempt (default 3)")
      ->check(CLI::NonNegativeNumber)
      ->group(gg);
  root.add_flag("--log-http", g.LogHTTP, "log requests and responses to standard error")->group(gg);
  root.add_flag("-q,--quiet", g.Quiet, "no line for each retried attempt")->group(gg);
  // Secrets on the command line end up in the process list and the shell history.
  g.RefusedToken = root.add_option("--token")->expected(0, 1)->group("");
  // With expected(0, 1) the flag parses with or without a value, and the refusal after the parse
  // gets its turn in both cases.
  g.RefusedPassword = root.add_option("--password")->expected(0, 1)->group("");

  Flags f;
  Commands c{root, g, f, {}};
  AddAppCommands(c);
  AddInstanceCommands(c);
  AddCloudletCommands(c);
  AddConfigCommands(c);
  AddApplyCommands(c);
  AddLoginCommands(c);
  c.Leaf(&root, "version", "the versions of vexlo and of the tolvane library", [&g](const Context&) {
    const OutputOptions o = OutputOptionsOf(g);
    if (o.Form == Format::kJSON || o.Form == Format::kYAML) {
      // fmt prints a doubled brace as a single one, so the text is a plain JSON object with two
      // keys.
      return Print(RenderJSON(fmt::format(R"({{"vexlo":"{}","tolvane":"{}"}})", VEXLO_VERSION, Version()), o));
    }
    return Print(fmt::format("vexlo {}\ntolvane {}\n", VEXLO_VERSION, Version()));
  });
  // Filled by the parse and read by the handler afterwards through its reference, so it must live
  // in this scope rather than in the call below.
  std::string shell;
  c.Leaf(&root, "completion", "a completion script: bash, zsh or fish",
         [&shell](const Context&) { return Print(CompletionScript(shell)); })
      ->add_option("shell", shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  AddHelp(root);

  // The words the completion scripts ask for, and the files the build installs.
  if (!args.empty() && args.front() == "__complete") {
    // Answered ahead of the parse, which has no such command and would stumble over a half-typed
    // line. contextNames is passed as a function, so the config file is not read here.
    return Print(Complete(root, std::vector<std::string>(args.begin() + 1, args.end()), contextNames));
  }
  // With any other number of arguments the word goes on to the parse and ends as an unknown
  // command.
  if (args.size() == 2 && args.front() == "__generate") return generate(root, args[1]);
  // Bare vexlo: the help, as --help gives it.
  if (args.empty()) {
    return Print(root.help());
  }

  // CLI11 takes its vector from the back, so the words go in reversed: "version -o json" is passed
  // as json, -o, version.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp is itself a ParseError, so its handler has to stand first, or a request for help
    // would end as a usage error. exit prints the help and returns CLI11's success code.
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    // Walks down to the deepest command the parse had reached, so that the message points to that
    // command's help.
    const CLI::App* at = &root;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    PrintErr(fmt::format("{} (see \"{} --help\")", e.what(), CommandPath(at)));
    return kExitUsage;
  }

  // The deepest command given, and the first word nobody took.
  CLI::App* at = &root;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  try {
    // CLI11 passes on the "--" that ends the flags (before a NAME that starts with -).
    auto extra = root.remaining(true);
    std::erase(extra, "--");
    // Tested before Chosen: a mistyped command leaves Chosen empty and its word among the extras,
    // and the message should name that word rather than list the commands.
    if (!extra.empty()) unknownWord(at, extra.front());
    if (g.RefusedToken->count() > 0) {
      Usage(
          "--token is refused: a secret in a flag shows in the process list and the shell history; use "
          "--token-file FILE, VEXLO_TOKEN, or a context's token (vexlo config set-context NAME --token-stdin)");
    }
    if (g.RefusedPassword->count() > 0) {
      Usage(
          "--password is refused: a secret in a flag shows in the process list and the shell history; use "
          "--password-stdin or VEXLO_PASSWORD (with VEXLO_USERNAME or a context's username)");
    }
    // Empty when the line stops at a group, as a bare "vexlo config" does; the message then lists
    // what may follow.
    if (!c.Chosen) {
      const auto subs = subcommandsOf(at);
      std::string list;
      for (const auto& s : subs) list += (list.empty() ? "" : ", ") + s;
      Usage(fmt::format("\"{}\" needs a command: {}", CommandPath(at), list));
    }
    // Stands before the command, so what it refuses ends the line before the command starts.
    CheckOutput(g);
    // Called inside the try, so a UsageError from deep in a command, such as a NAME given with -f,
    // gets the same message and exit code as one found here. It is no std::exception, so Main
    // would report it as an unknown one.
    return c.Chosen(ctx);
  } catch (const UsageError& e) {
    PrintErr(fmt::format("{} (see \"{} --help\")", e.Message, CommandPath(at)));
    return kExitUsage;
  }
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  auto [ctx, cancel] = WithCancel(Background());
  // Started before run, so that an interrupt can cancel ctx while a command is working.
  StartSignalThread(cancel);
  // Stays in force when run ends with an exception, which assigns nothing.
  int rc = kExitFailed;
  // The last guard: whatever a command did not expect ends it with its text,
  // never with an abort.
  try {
    rc = run(args, ctx);
  } catch (const std::exception& e) {
    PrintErr(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    PrintErr("internal error: an unknown exception");
  }
  // An interrupt outranks the command's own result, even a success.
  if (Interrupted()) return kExitInterrupted;
  return rc;
}

}  // namespace vexlo
