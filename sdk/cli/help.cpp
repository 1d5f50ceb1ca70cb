// Examples, required-flag marks and footers for the help, and man pages.
// The examples sit in one table here, by command path, so the command
// groups keep to what they do.

#include "help.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

namespace vexlo {

// Adds to the CLI11 command tree what its own help lacks, and writes the same tree as man pages.
// AddHelp walks the tree from the root, marks key flags in the option descriptions and gives each
// visible command a footer; WriteManPages walks it again and writes one file per command. The
// tables are looked up by the text of CommandPath, so a renamed command needs its keys changed
// with it. A page shows the marks only when AddHelp has run before it, and a second AddHelp would
// append them again.
const char* const kExitCodesHelp =
    "Exit codes:\n"
    "  0    success\n"
    "  1    a controller call failed\n"
    "  2    a usage error: nothing was sent (bad flags or input, no credentials, a refused config file)\n"
    "  3    not found\n"
    "  4    a wait timed out or the instance entered a failure state\n"
    "  130  interrupted";

namespace {

// Command path -> examples, each a comment line and a command line.
const std::map<std::string, std::vector<std::pair<const char*, const char*>>>& examples() {
  // Shared by the help and the man pages; a command without an entry just gets no examples.
  // examplesText indents only the first line of a command, so the two-line example of instance
  // create carries its own backslash, newline and indent.
  static const std::map<std::string, std::vector<std::pair<const char*, const char*>>> table = {
      {"vexlo",
       {{"list the applications of the current context", "vexlo app list"},
        {"the same against another controller", "vexlo --url https://controller.example --region EU app list"}}},
      {"vexlo app", {{"list, show and delete applications", "vexlo app list --org kob2"}}},
      {"vexlo app create",
       {{"create from flags",
         "vexlo app create --org kob2 --name web --version 1.0 --deployment kubernetes --image nginx"},
        {"create from a file that -o json wrote", "vexlo app create -f web.json"}}},
      {"vexlo app show",
       {{"one application as a table", "vexlo app show --org kob2 --name web --version 1.0"},
        {"as the wire JSON", "vexlo app show --org kob2 --name web --version 1.0 -o json > web.json"}}},
      {"vexlo app list",
       {{"every application", "vexlo app list"},
        {"the keys of one organization", "vexlo app list --org kob2 -o name"}}},
      {"vexlo app delete", {{"delete one application", "vexlo app delete --org kob2 --name web --version 1.0"}}},
      {"vexlo instance", {{"list the instances of one organization", "vexlo instance list --org kob2"}}},
      {"vexlo instance create",
       {{"deploy an application on a cloudlet",
         "vexlo instance create --org kob2 --name web-1 --cloudlet-org MarveskOP --cloudlet Munich \\\n"
         "      --app-org kob2 --app-name web --app-version 1.0 --flavor EU.small"}}},
      {"vexlo instance show",
       {{"one instance", "vexlo instance show --org kob2 --name web-1 --cloudlet-org MarveskOP --cloudlet Munich"}}},
      {"vexlo instance list",
       {{"every instance", "vexlo instance list"}, {"with the application and flavor", "vexlo instance list -o wide"}}},
      {"vexlo instance refresh",
       {{"refresh one instance",
         "vexlo instance refresh --org kob2 --name web-1 --cloudlet-org MarveskOP --cloudlet Munich"}}},
      {"vexlo instance delete",
       {{"delete one instance",
         "vexlo instance delete --org kob2 --name web-1 --cloudlet-org MarveskOP --cloudlet Munich"}}},
      {"vexlo instance wait",
       {{"wait up to 5 minutes until it is ready",
         "vexlo instance wait --org kob2 --name web-1 --cloudlet-org MarveskOP --cloudlet Munich --timeout 5m"}}},
      {"vexlo cloudlet", {{"list the cloudlets of a region", "vexlo cloudlet list --region EU"}}},
      {"vexlo cloudlet list",
       {{"every cloudlet", "vexlo cloudlet list"}, {"with their location", "vexlo cloudlet list -o wide"}}},
      {"vexlo cloudlet manifest", {{"a cloudlet's manifest", "vexlo cloudlet manifest --org MarveskOP --name Munich"}}},
      {"vexlo cloudlet usage",
       {{"a cloudlet's resource usage as JSON", "vexlo cloudlet usage --org MarveskOP --name Munich -o json"}}},
      {"vexlo config", {{"the contexts", "vexlo config get-contexts"}}},
      {"vexlo config set-context",
       {{"a context with a token",
         "vexlo config set-context edge --url https://controller.example --region EU --token-stdin < token.txt"},
        {"a context that logs in",
         "vexlo config set-context lab --url https://lab.example --region US --username ops"}}},
      {"vexlo config use-context", {{"make edge the current context", "vexlo config use-context edge"}}},
      {"vexlo config get-contexts", {{"the contexts, the current one marked *", "vexlo config get-contexts"}}},
      {"vexlo config view", {{"the file, tokens as xxxxx", "vexlo config view"}}},
      {"vexlo config current-context", {{"the name of the context in use", "vexlo config current-context"}}},
      {"vexlo config delete-context", {{"forget the context lab", "vexlo config delete-context lab"}}},
      {"vexlo config rename-context", {{"rename lab to staging", "vexlo config rename-context lab staging"}}},
      {"vexlo login",
       {{"log in as the context's user, the password asked without echo", "vexlo login"},
        {"in a script, the password on standard input", "vexlo login --username ops --password-stdin < password.txt"}}},
      {"vexlo logout",
       {{"forget the kept token of this controller and user", "vexlo logout"},
        {"forget every kept token", "vexlo logout --all"}}},
      {"vexlo apply",
       {{"see what would change, then make the controller match the files",
         "vexlo diff -f deploy/; vexlo apply -f deploy/"},
        {"16 calls at once, instances waited for", "vexlo apply -f deploy/ -R --parallel 16 --wait --timeout 10m"},
        {"delete and create anew what differs, delete what the files do not hold",
         "vexlo apply -f deploy.yaml --replace --prune"}}},
      {"vexlo diff",
       {{"what apply would change", "vexlo diff -f deploy.yaml"},
        {"every record, unchanged ones too", "vexlo diff -f deploy/ -R -v"}}},
      {"vexlo delete",
       {{"delete what a manifest holds", "vexlo delete -f deploy.yaml"},
        {"what would be deleted", "vexlo delete -f deploy/ --dry-run"}}},
      {"vexlo version", {{"the versions", "vexlo version"}}},
      {"vexlo completion",
       {{"bash, for this shell", "eval \"$(vexlo completion bash)\""},
        {"zsh, for this shell", "eval \"$(vexlo completion zsh)\""},
        {"fish, for this shell", "vexlo completion fish | source"}}},
  };
  return table;
}

// The key flags that a command needs, given or in its -f record.
const std::map<std::string, std::vector<std::string>>& required() {
  // The keys of an application, an instance and a cloudlet. instance create has a longer list
  // because it also names the application to deploy. The table changes only the help text; for
  // instance create the check is in instanceCommand, so keep the two in step.
  static const std::vector<std::string> app = {"--org", "--name", "--version"};
  static const std::vector<std::string> inst = {"--org", "--name", "--cloudlet-org", "--cloudlet"};
  static const std::vector<std::string> cloudlet = {"--org", "--name"};
  static const std::map<std::string, std::vector<std::string>> table = {
      {"vexlo app create", app},
      {"vexlo app show", app},
      {"vexlo app delete", app},
      {"vexlo instance create",
       {"--org", "--name", "--cloudlet-org", "--cloudlet", "--app-org", "--app-name", "--app-version"}},
      {"vexlo instance show", inst},
      {"vexlo instance refresh", inst},
      {"vexlo instance delete", inst},
      {"vexlo instance wait", inst},
      {"vexlo cloudlet manifest", cloudlet},
      {"vexlo cloudlet usage", cloudlet},
  };
  return table;
}

const char* const kRequiredMark = " (required, or in the -f record)";

// The commands under cmd that the help shows (hidden ones have no group).
std::vector<CLI::App*> subcommands(CLI::App* cmd) {
  std::vector<CLI::App*> out;
  // Without an argument, CLI11 gives the subcommands parsed from the command line, so a filter
  // that accepts everything is passed to get all those registered.
  for (CLI::App* sub : cmd->get_subcommands([](CLI::App*) { return true; })) {
    if (!sub->get_group().empty()) out.push_back(sub);
  }
  return out;
}

// "Global flags, ...: --url, --region, ..." from the root's Global group.
std::string globalFlagsLine(const CLI::App& root) {
  std::string flags;
  for (const CLI::Option* o : root.get_options()) {
    if (o->get_group() != "Global") continue;
    std::string name;
    // CLI11 keeps names without their dashes. An option with the short name o and the long name
    // output becomes -o/--output.
    for (const auto& s : o->get_snames()) name += "-" + s + "/";
    for (const auto& l : o->get_lnames()) name += "--" + l;
    flags += (flags.empty() ? "" : ", ") + name;
  }
  // Wrapped as the help's own lines are.
  std::string out = "Global flags, before or after the command: ";
  // The lead-in is 43 characters long, so the first line has room for 57 more before it reaches
  // column 100.
  std::size_t col = out.size();
  std::string_view rest = flags;
  while (!rest.empty()) {
    const auto comma = rest.find(", ");
    // A word keeps its comma but not the space after it: from "--url, --region" comes "--url,",
    // and the rest starts two characters on from the comma.
    const std::string_view word = rest.substr(0, comma == std::string_view::npos ? rest.size() : comma + 1);
    if (col + word.size() > 100) {
      out += "\n";
      col = 0;
    } else if (col > 0 && out.back() != ' ') {
      out += " ";
      ++col;
    }
    out += word;
    col += word.size();
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return out + " (see vexlo --help)";
}

const CLI::App* rootOf(const CLI::App* cmd) {
  while (cmd->get_parent() != nullptr) cmd = cmd->get_parent();
  return cmd;
}

std::string examplesText(const std::string& path) {
  auto it = examples().find(path);
  if (it == examples().end()) return "";
  std::string out = "Examples:\n";
  for (const auto& [what, command] : it->second) out += fmt::format("  # {}\n  {}\n", what, command);
  return out;
}

void decorate(CLI::App* cmd, const std::string& footer) {
  const std::string path = CommandPath(cmd);
  if (auto it = required().find(path); it != required().end()) {
    for (CLI::Option* o : cmd->get_options()) {
      for (const auto& l : o->get_lnames()) {
        for (const auto& r : it->second) {
          // The table spells flags with their dashes, CLI11 without: the long name org has to
          // become --org to match.
          if ("--" + l == r) o->description(o->get_description() + kRequiredMark);
        }
      }
    }
  }
  const std::string ex = examplesText(path);
  // The examples end in a newline, so the one added here leaves a blank line before the footer.
  cmd->footer(ex.empty() ? footer : ex + "\n" + footer);
  for (CLI::App* sub : subcommands(cmd)) decorate(sub, footer);
}

// roff text: backslashes doubled, a leading dot or quote made inert.
std::string roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char ch : text) {
    // A line that begins with a dot or a single quote is a request to roff and would not be
    // printed as text; the mark put before it has no width.
    if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
    if (ch == '\\') {
      // This escape prints a backslash. A bare one at the end of a line, as in the instance create
      // example, would join it to the next line.
      out += "\\e";
    } else if (ch == '-') {
      // An escaped hyphen stays a plain minus sign, so a flag can be copied from the page and
      // searched for; a bare one may be set as a typographic hyphen.
      out += "\\-";
    } else {
      out += ch;
    }
    lineStart = ch == '\n';
  }
  return out;
}

// "vexlo app create" becomes "vexlo-app-create". The file name, the title and the SEE ALSO entries
// all come from here, so references between pages match their files.
std::string manName(const CLI::App* cmd) {
  std::string path = CommandPath(cmd);
  for (char& ch : path) {
    if (ch == ' ') ch = '-';
  }
  return path;
}

// Puts the page together from the live command tree, leaving out sections with nothing to say,
// such as COMMANDS for a leaf. Names and descriptions go through roff, while the macros around
// them are written raw.
std::string manPage(CLI::App* cmd, const std::string& version) {
  const std::string name = manName(cmd);
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string out = fmt::format(".TH {} 1 \"\" \"vexlo {}\" \"vexlo manual\"\n", upper, version);
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(cmd->get_description()) + "\n";
  out += ".SH SYNOPSIS\n.B " + roff(CommandPath(cmd)) + "\n";
  const auto subs = subcommands(cmd);
  out += subs.empty() ? "[\\fIOPTIONS\\fR]\n" : "\\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n";
  if (!subs.empty()) {
    out += ".SH COMMANDS\n";
    for (CLI::App* sub : subs) {
      out += ".TP\n.B " + roff(sub->get_name()) + "\n" + roff(sub->get_description()) + "\n";
    }
  }
  std::string options;
  for (const CLI::Option* o : cmd->get_options()) {
    if (o->get_group().empty()) continue;
    std::string names;
    for (const auto& s : o->get_snames()) names += "-" + s + ", ";
    for (const auto& l : o->get_lnames()) names += "--" + l + ", ";
    if (names.empty()) names = o->get_name() + ", ";
    // Cuts the last comma and space: "-o, --output, " becomes "-o, --output". The fallback above
    // adds them too, so there are always two characters to cut.
    names.resize(names.size() - 2);
    if (o->get_items_expected_max() > 0) names += " " + (o->get_positional() ? std::string() : o->get_type_name());
    options += ".TP\n.B " + roff(names) + "\n" + roff(o->get_description()) + "\n";
  }
  if (!options.empty()) out += ".SH OPTIONS\n" + options;
  if (auto it = examples().find(CommandPath(cmd)); it != examples().end()) {
    out += ".SH EXAMPLES\n";
    for (const auto& [what, command] : it->second) {
      // No-fill mode keeps the line breaks of a command, which the two-line instance create
      // example needs.
      out += roff(what) + ":\n.PP\n.RS\n.nf\n" + roff(command) + "\n.fi\n.RE\n.PP\n";
    }
  }
  // The root's page already has these flags among its own options.
  if (cmd->get_parent() != nullptr) out += ".SH GLOBAL OPTIONS\n" + roff(globalFlagsLine(*rootOf(cmd))) + "\n";
  std::string_view codes = kExitCodesHelp;
  // Drops the "Exit codes:" line, since the section heading takes its place: the newline is at
  // index 11, so 12 characters go.
  codes.remove_prefix(codes.find('\n') + 1);
  out += ".SH EXIT STATUS\n.nf\n" + roff(codes) + "\n.fi\n";
  std::string seeAlso;
  // The parent comes first, then the direct subcommands; the root has no parent and starts with
  // its subcommands.
  if (const CLI::App* parent = cmd->get_parent()) seeAlso += "\\fB" + roff(manName(parent)) + "\\fR(1)";
  for (CLI::App* sub : subs)
    seeAlso += (seeAlso.empty() ? "" : ", ") + std::string("\\fB") + roff(manName(sub)) + "\\fR(1)";
  if (!seeAlso.empty()) out += ".SH SEE ALSO\n" + seeAlso + "\n";
  return out;
}

// Writes the page of cmd, then those below it, and stops at the first failure with its text; pages
// written before that stay. dir has to exist, as opening a file does not create it.
std::string writePages(CLI::App* cmd, const std::string& dir, const std::string& version) {
  const std::string path = dir + "/" + manName(cmd) + ".1";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << manPage(cmd, version);
  // Closing flushes what is still buffered, so the one test after it covers opening, writing and
  // the last flush alike.
  out.close();
  if (!out) return fmt::format("cannot write {}: {}", path, std::strerror(errno));
  for (CLI::App* sub : subcommands(cmd)) {
    if (auto err = writePages(sub, dir, version); !err.empty()) return err;
  }
  return "";
}

}  // namespace

// Climbs from cmd to the root and puts each name in front: "create", then "app create", then
// "vexlo app create". The root's name is part of it, so it must be vexlo for the table keys to
// match. A null cmd gives an empty path.
std::string CommandPath(const CLI::App* cmd) {
  std::string path;
  for (; cmd != nullptr; cmd = cmd->get_parent()) path = cmd->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

void AddHelp(CLI::App& root) { decorate(&root, globalFlagsLine(root) + "\n\n" + kExitCodesHelp); }

std::string WriteManPages(CLI::App& root, const std::string& dir, const std::string& version) {
  return writePages(&root, dir, version);
}

}  // namespace vexlo
