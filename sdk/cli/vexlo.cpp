// The vexlo command tree on CLI11 and the work of each command: input first
// (flags, -f records, credentials), checked in full before any request, then
// one controller call (or a wait), then the output in one write.

#include "vexlo.hpp"

#include "completion.hpp"
#include "config.hpp"
#include "output.hpp"

#include "tolvane/v2/tolvane.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef VEXLO_VERSION
#error "the build defines VEXLO_VERSION"
#endif

namespace vexlo {
namespace {

using namespace tolvane;

// Input that cannot be used: exit 2, before anything is sent.
struct UsageError {
  std::string Message;
};

// Exits by exception from any depth of input handling, so helpers that read or check input need no
// error return. run catches it, prints the message and gives exit code 2, so call it only from
// code that run reaches inside its second try block.
[[noreturn]] void usage(std::string message) { throw UsageError{std::move(message)}; }

void printErr(std::string_view text) {
  std::string line = "vexlo: " + std::string(text);
  // The prefix keeps line from being empty, so back() has a character to look at. A text that
  // already ends in a line break does not get a second one.
  if (line.back() != '\n') line.push_back('\n');
  // One write, so lines of concurrent writers never interleave.
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
}

// An unset variable and one set to nothing both come back as an empty string, so callers test with
// empty() and fall through to the next source in either case.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// ---- interrupts

std::atomic<bool> gInterrupted{false};
// Read by the signal thread and written by CallScope on the main thread, hence atomic. It decides
// whether the first Ctrl-C cancels the call or ends the process.
std::atomic<bool> gInCall{false};
CancelFunc* gCancel = nullptr;

// While alive, SIGINT cancels the call's context instead of ending the process.
class CallScope {
 public:
  // Scopes must not nest: the flag is a plain bool and not a counter, so the end of an inner scope
  // would clear it while the outer one still runs.
  CallScope() { gInCall = true; }
  ~CallScope() { gInCall = false; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// SIGINT is blocked in every thread (libcurl's included) and taken by one
// thread with sigwait, so the cancel runs outside a signal handler.
void startSignalThread(CancelFunc cancel) {
  // Never destroyed: the signal thread may still be inside it while the
  // process exits.
  gCancel = new CancelFunc(std::move(cancel));
  // The mask set here is inherited by threads created afterwards, so this has to run before
  // anything else starts a thread. A thread started earlier would keep SIGINT unblocked and could
  // take the signal with its default action, which kills the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The set is captured by value because the detached thread outlives this function and its
  // locals.
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // exchange sets the flag and returns its old value in one step. The first Ctrl-C during a
      // call sees false and goes on to cancel; the second sees true and ends the process. Outside
      // a call the first one already ends it, for example while the program waits for a password
      // on standard input.
      if (gInterrupted.exchange(true) || !gInCall) {
        // Nothing in flight to end cleanly, or asked twice: end now.
        [[maybe_unused]] const auto n = ::write(2, "\n", 1);
        // _exit skips static destructors and atexit handlers, which must not run here while the
        // main thread may still be using the objects they tear down.
        _exit(kExitInterrupted);
      }
      (*gCancel)();
    }
  }).detach();
}

// ---- reading input

Result<std::string> readStream(std::istream& in) {
  std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Unexpected(NewError("read failed"));
  return out;
}

// Shared by -f -, --password-stdin and --token-stdin. Standard input can be read to its end just
// once, so a second reader would find it empty.
bool gStdinTaken = false;

std::string readStdin(std::string_view what) {
  // The message names the second reader. Records are read before connect runs, so -f - together
  // with --password-stdin is reported against --password-stdin.
  if (gStdinTaken) usage(fmt::format("{} and another input cannot both come from standard input", what));
  gStdinTaken = true;
  auto text = readStream(std::cin);
  if (!text) usage(fmt::format("{}: cannot read standard input", what));
  return *text;
}

// A path of "-" means standard input, so a file that really has that name must be given as ./-
// instead. Each failure here is a usage error, since nothing has been sent yet.
std::string readFile(const std::string& path) {
  if (path == "-") return readStdin("-f -");
  std::ifstream in(path, std::ios::binary);
  if (!in) usage(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  auto text = readStream(in);
  if (!text) usage(fmt::format("cannot read {}", path));
  return *text;
}

// The first line, without its line break and trailing blanks.
std::string firstLine(std::string_view text) {
  // Without a line break find returns npos and substr keeps the whole text. For "abc \r\nxyz" this
  // leaves "abc \r", and the loop below then strips the carriage return and the blank to give
  // "abc".
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Reads path and decodes it into a default-constructed T. T needs a DecodeJSON overload that takes
// the record by reference and returns an error that tests true on failure.
template <typename T>
T readRecord(const std::string& path) {
  const std::string text = readFile(path);
  T record;
  if (auto err = DecodeJSON(text, record)) usage(fmt::format("{}: {}", path == "-" ? "<stdin>" : path, err));
  return record;
}

// The flag name serves only the error message. Durations stay text in the flag structs and are
// parsed here, so a bad one is reported like other bad input, with the flag it came from.
std::chrono::nanoseconds duration(const std::string& flag, const std::string& text) {
  auto d = ParseDuration(text);
  if (!d) usage(fmt::format("{}: {}", flag, d.error()));
  return *d;
}

// ---- the flags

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
  // -1 means the flag was not given and the library's default stays. The check on --retries
  // rejects negative numbers, so a user cannot enter this value, while 0 is a real choice that
  // turns retries off.
  int Retries = -1;
  bool LogHTTP = false;
  // Kept only so that run can ask whether the option was used and refuse it with advice. The value
  // typed after it is not stored.
  CLI::Option* RefusedToken = nullptr;
  CLI::Option* RefusedPassword = nullptr;
};

// The record flags of one command; a flag given overrides the -f record.
// One variable serves the flag of that name on every command.
struct Flag {
  std::string Value;
  // Holds one option per command that offers the flag, all bound to the same Value. Only the
  // options of the command actually typed have a count, so asking whether any was used is enough.
  std::vector<CLI::Option*> Opts;
  [[nodiscard]] bool Given() const {
    return std::any_of(Opts.begin(), Opts.end(), [](const CLI::Option* o) { return o->count() > 0; });
  }
  // Goes by whether the flag was typed, not by what it holds. An empty value given on purpose
  // therefore clears the field of the -f record, and need then reports it if the field is
  // required.
  void Apply(std::string& field) const {
    if (Given()) field = Value;
  }
};

struct Flags {
  std::string File;
  Flag Org, Name, Version, Cloudlet, CloudletOrg, AppOrg, AppName, AppVersion, Flavor, Image, ImageType, Deployment;
  // instance wait
  std::string For = "ready";
  std::string Timeout = "5m";
  std::string Interval = "10s";
};

// CLI11 keeps a reference to f.Value and writes to it during the parse, so f must stay in place
// and alive until the parse is over.
void addFlag(CLI::App* cmd, Flag& f, const std::string& name, const std::string& help) {
  f.Opts.push_back(cmd->add_option(name, f.Value, help));
}

// The table form needs no test because it is the default of OutputOptions. Other words do not get
// this far, as the check on --output rejects them during the parse.
OutputOptions outputOptions(const Globals& g) {
  OutputOptions o;
  o.NoHeaders = g.NoHeaders;
  if (g.Output == "wide") o.Form = Format::kWide;
  if (g.Output == "json") o.Form = Format::kJSON;
  if (g.Output == "name") o.Form = Format::kName;
  return o;
}

// Call it on the merged record, after the flags were applied, so that a value from either source
// counts.
void need(const std::string& value, const char* flag) {
  if (value.empty()) usage(fmt::format("missing {} (or its field in the -f record)", flag));
}

// ---- the controller connection

struct Connection {
  std::shared_ptr<tolvane::Client> Client;
  std::string Region;
};

// Gathers settings in a fixed order: context, URL, region, credentials. The URL comes before the
// other two because it decides whether the context may supply them at all. What is missing or
// unreadable ends in usage, so a returned Connection has a region and an auth provider.
Connection connect(const Globals& g) {
  const std::string configPath = ConfigPath();
  auto config = LoadConfig(configPath);
  if (!config) usage(config.error().Message());

  const ContextEntry* context = nullptr;
  const std::string contextName = !g.Context.empty() ? g.Context : config->CurrentContext;
  // An empty name is fine and leaves context null; flags and environment must then supply
  // everything. A name that is set but not in the file is an error even when --url is given.
  if (!contextName.empty()) {
    auto it = config->Contexts.find(contextName);
    if (it == config->Contexts.end()) {
      usage(fmt::format("unknown context \"{}\" (vexlo config get-contexts lists them)", contextName));
    }
    // Points into config, which is a local of this function and is not changed after this, so the
    // pointer holds until the return. It must not be kept in the Connection.
    context = &it->second;
  }

  // The flag wins over the environment, and the environment over the context. The context is still
  // looked up when the URL comes from elsewhere, since its region and credentials can apply if
  // both name the same controller.
  std::string url = !g.URL.empty() ? g.URL : env("VEXLO_BASE_URL");
  if (url.empty() && context != nullptr) url = context->URL;
  if (url.empty()) {
    usage("no controller: give --url, set VEXLO_BASE_URL or choose a context (vexlo config use-context NAME)");
  }
  // Both sides of the comparison below are trimmed, so a URL typed with a slash at the end still
  // matches a context stored without one.
  url = TrimTrailingSlashes(url);
  // A context's settings, its token above all, belong to its own controller.
  std::string unused;
  if (context != nullptr && TrimTrailingSlashes(context->URL) != url) {
    unused = fmt::format(" (context \"{}\" is for {}, so its settings are not used for {})", contextName,
                         context->URL.empty() ? "no URL" : context->URL, url);
    // From here on the context counts as absent, so its region, token and user name cannot reach
    // another controller. For example, a --url that differs from the context's also makes --region
    // necessary. The text in unused is added to the later errors to explain why a setting that is
    // in the file was not taken.
    context = nullptr;
  }

  Connection conn;
  conn.Region = !g.Region.empty() ? g.Region : (context != nullptr ? context->Region : "");
  if (conn.Region.empty()) usage("no region: give --region or set one in the context" + unused);

  // One HTTP client is shared by the login provider and the controller client, so the CA file and
  // the timeout hold for logins as well as for calls. Both are set before the client is handed on.
  auto http = std::make_shared<HTTPClient>();
  http->CAFile = g.CAFile;
  if (!g.RequestTimeout.empty()) http->Timeout = duration("--request-timeout", g.RequestTimeout);

  std::shared_ptr<AuthProvider> auth;
  const std::string ctxUser = context != nullptr ? context->Username : "";
  auto login = [&](const std::string& user, const std::string& password) {
    auth = NewUsernamePasswordProvider(url, user, password, http);
  };
  // The first source that applies wins: --token-file, --password-stdin, VEXLO_TOKEN,
  // VEXLO_USERNAME with VEXLO_PASSWORD, the context's token, then the context's user name with
  // VEXLO_PASSWORD. A context holding both a token and a user name thus uses its token even when
  // VEXLO_PASSWORD is set, unless VEXLO_USERNAME is set too. The order is part of the interface;
  // moving a branch changes which identity a script runs under.
  if (!g.TokenFile.empty()) {
    std::ifstream in(g.TokenFile, std::ios::binary);
    if (!in) usage(fmt::format("--token-file: cannot read {}: {}", g.TokenFile, std::strerror(errno)));
    auto text = readStream(in);
    // A failed read and a blank first line both end as an empty token and share the error below.
    const std::string token = text ? firstLine(*text) : "";
    if (token.empty()) usage(fmt::format("--token-file: {} holds no token", g.TokenFile));
    auth = NewStaticTokenProvider(token);
  } else if (g.PasswordStdin) {
    const std::string user = !env("VEXLO_USERNAME").empty() ? env("VEXLO_USERNAME") : ctxUser;
    if (user.empty()) usage("--password-stdin needs a user name: set VEXLO_USERNAME or the context's username");
    std::string password = readStdin("--password-stdin");
    // Only the line break is removed, with its carriage return if there is one. firstLine would
    // also strip trailing blanks, and those can be part of a password: "pw \r\n" must give "pw "
    // and not "pw".
    password = password.substr(0, password.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) usage("--password-stdin: standard input holds no password");
    login(user, password);
  } else if (!env("VEXLO_TOKEN").empty()) {
    auth = NewStaticTokenProvider(env("VEXLO_TOKEN"));
  } else if (!env("VEXLO_USERNAME").empty() && !env("VEXLO_PASSWORD").empty()) {
    login(env("VEXLO_USERNAME"), env("VEXLO_PASSWORD"));
  } else if (context != nullptr && !context->Token.empty()) {
    auth = NewStaticTokenProvider(context->Token);
  } else if (!ctxUser.empty() && !env("VEXLO_PASSWORD").empty()) {
    login(ctxUser, env("VEXLO_PASSWORD"));
  } else {
    usage(
        "no credentials: use --token-file FILE, --password-stdin, VEXLO_TOKEN, VEXLO_USERNAME with "
        "VEXLO_PASSWORD, or a context with a token (vexlo config set-context NAME --token-stdin)" +
        unused);
  }

  RetryOptions retry = DefaultRetryOptions();
  if (g.Retries >= 0) retry.MaxRetries = g.Retries;
  std::vector<Option> options = {WithHTTPClient(http), WithAuthProvider(auth), WithRetryOptions(retry)};
  if (g.LogHTTP) options.push_back(WithLogger(DefaultLogger()));
  conn.Client = NewClient(url, options);
  return conn;
}

// The exit code of a failed call, its error on standard error.
int failed(const Context& ctx, const Error& err) {
  // Both conditions matter: the context shows that the call was cancelled, the flag that Ctrl-C
  // was the cause. The library's own cancellation error is then replaced by a plain word.
  if (ctx.Done() && gInterrupted) {
    printErr("interrupted");
    return kExitInterrupted;
  }
  printErr(err.Message());
  return IsNotFound(err) ? kExitNotFound : kExitFailed;
}

// Text that failed to render writes nothing to standard output, so a script reading the output
// does not get half a record. The result is the exit code for the command.
int print(const Result<std::string>& text) {
  if (!text) {
    printErr(text.error().Message());
    return kExitFailed;
  }
  if (!WriteStdout(*text)) {
    printErr(fmt::format("cannot write standard output: {}", std::strerror(errno)));
    return kExitFailed;
  }
  return kExitOK;
}

// A shown record or a list in the chosen form, or the call's failure.
template <typename T>
int printOne(const Context& ctx, Result<T> got, const OutputOptions& o) {
  if (!got) return failed(ctx, got.error());
  // A single record goes through the same Render as a list, as a vector of one; the false makes
  // JSON output an object instead of an array with one element.
  return print(Render(std::vector<T>{std::move(*got)}, false, o));
}
template <typename T>
int printList(const Context& ctx, Result<std::vector<T>> got, const OutputOptions& o) {
  // An empty list is a success and exits with 0, unlike a show whose error says not found, which
  // exits with 3.
  if (!got) return failed(ctx, got.error());
  return print(Render(*got, true, o));
}

// A confirmation, on standard error.
void note(const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
}

// ---- the commands

App appRecord(const Flags& f) {
  // Starts from the -f record or from an empty one, then lays the flags over it. A file with
  // version 1.0 and --version 1.1 gives 1.1, and the fields without a flag keep what the file
  // says.
  App app = f.File.empty() ? App{} : readRecord<App>(f.File);
  f.Org.Apply(app.Key.Organization);
  f.Name.Apply(app.Key.Name);
  f.Version.Apply(app.Key.Version);
  f.Deployment.Apply(app.Deployment);
  f.ImageType.Apply(app.ImageType);
  f.Image.Apply(app.ImagePath);
  f.Flavor.Apply(app.DefaultFlavor.Name);
  return app;
}

void needAppKey(const AppKey& k) {
  need(k.Organization, "--org");
  need(k.Name, "--name");
  need(k.Version, "--version");
}

AppInstance instanceRecord(const Flags& f) {
  // The record carries two keys: its own, which includes the cloudlet it runs on, and that of the
  // application. --org and --name go to the first, the --app-* flags to the second.
  AppInstance inst = f.File.empty() ? AppInstance{} : readRecord<AppInstance>(f.File);
  f.Org.Apply(inst.Key.Organization);
  f.Name.Apply(inst.Key.Name);
  f.CloudletOrg.Apply(inst.Key.CloudletKey.Organization);
  f.Cloudlet.Apply(inst.Key.CloudletKey.Name);
  f.AppOrg.Apply(inst.AppKey.Organization);
  f.AppName.Apply(inst.AppKey.Name);
  f.AppVersion.Apply(inst.AppKey.Version);
  f.Flavor.Apply(inst.Flavor.Name);
  return inst;
}

// The application key is not asked for here because show, refresh, delete and wait can do without
// it. instanceCommand checks it separately for create.
void needInstanceKey(const AppInstanceKey& k) {
  need(k.Organization, "--org");
  need(k.Name, "--name");
  need(k.CloudletKey.Organization, "--cloudlet-org");
  need(k.CloudletKey.Name, "--cloudlet");
}

Cloudlet cloudletRecord(const Flags& f) {
  Cloudlet c = f.File.empty() ? Cloudlet{} : readRecord<Cloudlet>(f.File);
  f.Org.Apply(c.Key.Organization);
  f.Name.Apply(c.Key.Name);
  return c;
}

void needCloudletKey(const CloudletKey& k) {
  need(k.Organization, "--org");
  need(k.Name, "--name");
}

// Output of create: the key with -o name, the record as sent with -o json, else nothing.
template <typename T>
int printCreated(const Globals& g, const T& record) {
  const OutputOptions o = outputOptions(g);
  // The table and wide forms print nothing here because the confirmation already went to standard
  // error. That keeps standard output free for scripts that ask for the key or the JSON.
  if (o.Form != Format::kName && o.Form != Format::kJSON) return kExitOK;
  return print(Render(std::vector<T>{record}, false, o));
}

// The record is read and its key checked before connect, so a missing flag is reported ahead of
// missing credentials. The verbs are tested one by one and what is left over is delete, so a verb
// added to the table in run needs its own branch above that last step.
int appCommand(const std::string& verb, const Globals& g, const Flags& f, const Context& ctx) {
  App app = appRecord(f);
  if (verb != "list") needAppKey(app.Key);
  const OutputOptions o = outputOptions(g);
  Connection conn = connect(g);
  // Opened only after connect, which may block on standard input. Until this point Ctrl-C ends the
  // process at once, and from here on it cancels ctx.
  CallScope call;
  if (verb == "create") {
    NewAppInput input{.Region = conn.Region, .App = app};
    if (auto err = conn.Client->CreateApp(ctx, input)) return failed(ctx, err);
    note(fmt::format("app {} created", KeyName(app.Key)));
    return printCreated(g, app);
  }
  if (verb == "show") {
    return printOne(ctx, conn.Client->ShowApp(ctx, app.Key, conn.Region), o);
  }
  if (verb == "list") {
    // The key goes out as it is, possibly with empty fields, which is why list is exempt from
    // needAppKey.
    return printList(ctx, conn.Client->ShowApps(ctx, app.Key, conn.Region), o);
  }
  if (auto err = conn.Client->DeleteApp(ctx, app.Key, conn.Region)) return failed(ctx, err);
  note(fmt::format("app {} deleted", KeyName(app.Key)));
  return kExitOK;
}

// The wait's progress: one line rewritten in place on a terminal, else one line per poll.
class WaitReporter {
 public:
  // Tests standard error, where the progress goes, so redirecting standard output does not change
  // the style of the progress.
  WaitReporter() : live_(::isatty(2) == 1) {}
  ~WaitReporter() { Finish(); }
  WaitReporter(const WaitReporter&) = delete;
  WaitReporter& operator=(const WaitReporter&) = delete;

  void Report(const WaitProgress& p) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(p.Waited);
    std::string text;
    if (p.PollError) {
      // The last error and the last state are kept separately and neither clears the other. A wait
      // that ends after failed polls can so report the last state seen as well as the last error.
      lastError_ = p.PollError.Message();
      text = fmt::format("poll {}: error: {} (waited {})", p.Poll, lastError_, FormatDuration(waited));
    } else {
      lastState_ = p.State;
      text = fmt::format("poll {}: state {} ({}) (waited {})", p.Poll, p.State, InstanceStateName(p.Class),
                         FormatDuration(waited));
    }
    // On a terminal the text starts with a carriage return and the code that clears to the end of
    // the line, so a shorter text leaves no remains of a longer one. It has no line break of its
    // own, which is why pending_ records that Finish still owes one.
    const std::string line = live_ ? "\r\033[K" + text : text + "\n";
    [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
    pending_ = live_;
  }

  // May be called more than once: waitCommand calls it before printing anything else, and the
  // destructor calls it again for other ways out. Only the first call after a live report writes
  // the line break.
  void Finish() {
    if (!pending_) return;
    pending_ = false;
    [[maybe_unused]] const auto n = ::write(2, "\n", 1);
  }

  [[nodiscard]] const std::string& LastState() const { return lastState_; }
  [[nodiscard]] const std::string& LastError() const { return lastError_; }

 private:
  bool live_;
  bool pending_ = false;
  std::string lastState_;
  std::string lastError_;
};

int waitCommand(const Globals& g, const Flags& f, const AppInstance& inst, const Context& ctx) {
  if (f.For != "ready") usage(fmt::format("--for: unknown condition \"{}\" (only \"ready\")", f.For));
  WaitOptions opts;
  opts.Timeout = duration("--timeout", f.Timeout);
  opts.Interval = duration("--interval", f.Interval);
  // A zero or negative interval would leave no pause between polls.
  if (opts.Interval <= std::chrono::nanoseconds::zero()) usage("--interval must be more than 0");
  // A missing instance ends the wait (exit 3); other failed polls are reported and retried.
  opts.OnFailedPoll = FailedPoll::kEndIfNotFound;
  const OutputOptions o = outputOptions(g);
  Connection conn = connect(g);
  CallScope call;
  WaitReporter reporter;
  // The callback holds a reference to reporter, so opts must not be used for a wait once reporter
  // is gone.
  opts.Progress = [&reporter](const WaitProgress& p) { reporter.Report(p); };
  auto got = WaitForAppInstance(ctx, *conn.Client, inst.Key, inst.AppKey, conn.Region, opts);
  // Ends the progress line first; otherwise the error or the result would start on the same
  // terminal line.
  reporter.Finish();
  if (!got) {
    // A WaitError is the wait's own outcome and exits with 4, with the last state and error added
    // from the reporter. Other errors go through failed, so a missing instance exits with 3.
    if (As<WaitError>(got.error()) != nullptr) {
      std::string text = got.error().Message();
      text += fmt::format("; last state: {}", reporter.LastState().empty() ? "none" : reporter.LastState());
      if (!reporter.LastError().empty()) text += "; last error: " + reporter.LastError();
      printErr(text);
      return kExitWaitFailed;
    }
    return failed(ctx, got.error());
  }
  return print(Render(std::vector<AppInstance>{*got}, false, o));
}

int instanceCommand(const std::string& verb, const Globals& g, const Flags& f, const Context& ctx) {
  AppInstance inst = instanceRecord(f);
  if (verb != "list") needInstanceKey(inst.Key);
  if (verb == "create") {
    need(inst.AppKey.Organization, "--app-org");
    need(inst.AppKey.Name, "--app-name");
    need(inst.AppKey.Version, "--app-version");
  }
  // Leaves before the connection is made, because waitCommand has flags of its own to check first
  // and opens its own connection and CallScope.
  if (verb == "wait") return waitCommand(g, f, inst, ctx);
  const OutputOptions o = outputOptions(g);
  Connection conn = connect(g);
  CallScope call;
  if (verb == "create") {
    NewAppInstanceInput input{.Region = conn.Region, .AppInst = inst};
    if (auto err = conn.Client->CreateAppInstance(ctx, input)) return failed(ctx, err);
    note(fmt::format("instance {} created", KeyName(inst.Key)));
    return printCreated(g, inst);
  }
  if (verb == "show") {
    return printOne(ctx, conn.Client->ShowAppInstance(ctx, inst.Key, inst.AppKey, conn.Region), o);
  }
  if (verb == "list") {
    return printList(ctx, conn.Client->ShowAppInstances(ctx, inst.Key, inst.AppKey, conn.Region), o);
  }
  if (verb == "refresh") {
    if (auto err = conn.Client->RefreshAppInstance(ctx, inst.Key, conn.Region)) return failed(ctx, err);
    note(fmt::format("instance {} refreshed", KeyName(inst.Key)));
    return kExitOK;
  }
  // Reached for delete, the one verb left. A new verb needs a branch above this line, or it would
  // delete the instance.
  if (auto err = conn.Client->DeleteAppInstance(ctx, inst.Key, conn.Region)) return failed(ctx, err);
  note(fmt::format("instance {} deleted", KeyName(inst.Key)));
  return kExitOK;
}

int cloudletCommand(const std::string& verb, const Globals& g, const Flags& f, const Context& ctx) {
  Cloudlet c = cloudletRecord(f);
  if (verb != "list") needCloudletKey(c.Key);
  const OutputOptions o = outputOptions(g);
  Connection conn = connect(g);
  CallScope call;
  if (verb == "list") {
    return printList(ctx, conn.Client->ShowCloudlets(ctx, c.Key, conn.Region), o);
  }
  if (verb == "manifest") {
    auto got = conn.Client->GetCloudletManifest(ctx, c.Key, conn.Region);
    if (!got) return failed(ctx, got.error());
    return print(Render(*got, c.Key, o));
  }
  // What remains after list and manifest is usage, so a further cloudlet verb needs its own branch
  // before this.
  auto got = conn.Client->GetCloudletResourceUsage(ctx, c.Key, conn.Region);
  if (!got) return failed(ctx, got.error());
  return print(Render(*got, c.Key, o));
}

struct ConfigFlags {
  std::string Name;
  // Kept apart from the fields of Globals: these values are written to the context, while the
  // global --url and --region choose the controller for one call.
  Flag URL, Region, Username;
  bool TokenStdin = false;
};

Config loadConfigOrFail(const std::string& path) {
  auto config = LoadConfig(path);
  if (!config) usage(config.error().Message());
  return *config;
}

// While the scope below is open, a first Ctrl-C only sets gInterrupted and cancels the context, so
// the file is still written. Main then turns the exit code into 130.
int saveConfig(const std::string& path, const Config& config) {
  CallScope noInterrupt;  // a Ctrl-C waits for the rename
  if (auto err = SaveConfig(path, config)) {
    printErr(err.Message());
    return kExitFailed;
  }
  return kExitOK;
}

int configCommand(const std::string& verb, const Globals& g, const ConfigFlags& f) {
  const std::string path = ConfigPath();
  Config config = loadConfigOrFail(path);
  if (verb == "set-context") {
    std::string token;
    if (f.TokenStdin) {
      // The token is read and checked before the entry is touched, so bad input ends the command
      // with the file unchanged.
      token = firstLine(readStdin("--token-stdin"));
      if (token.empty()) usage("--token-stdin: standard input holds no token");
    }
    // operator[] adds an empty entry when the name is new and otherwise returns the stored one.
    // Since only the flags given are applied, set-context with just --region changes the region
    // and keeps the URL, user name and token.
    ContextEntry& entry = config.Contexts[f.Name];
    f.URL.Apply(entry.URL);
    f.Region.Apply(entry.Region);
    f.Username.Apply(entry.Username);
    if (f.TokenStdin) entry.Token = token;
    // Relies on kExitOK being 0: any other code is true here and is returned at once, so the
    // confirmation appears only after a successful save.
    if (int rc = saveConfig(path, config)) return rc;
    note(fmt::format("context \"{}\" saved in {}", f.Name, path));
    return kExitOK;
  }
  if (verb == "use-context") {
    // Checked before saving because connect refuses a current context that is not in the file,
    // which would break later commands until it was changed.
    if (config.Contexts.count(f.Name) == 0) usage(fmt::format("unknown context \"{}\"", f.Name));
    config.CurrentContext = f.Name;
    if (int rc = saveConfig(path, config)) return rc;
    note(fmt::format("current context is \"{}\"", f.Name));
    return kExitOK;
  }
  if (verb == "view") return print(ViewConfig(config));
  // get-contexts
  std::string out;
  std::vector<std::vector<std::string>> rows;
  // The starting widths are the lengths of the headings CURRENT, NAME, URL and REGION, and longer
  // cells widen them: a context called "production" takes the second column from 4 to 10. The
  // fifth column is last and is not padded, so it has no width here.
  std::size_t w[4] = {7, 4, 3, 6};
  for (const auto& [name, c] : config.Contexts) {
    // Shows just the kind of credential and, for a login, the user name; the token itself must not
    // be printed. The token is tested first, the same preference as in connect.
    std::string auth = !c.Token.empty() ? "token" : (!c.Username.empty() ? "login " + c.Username : "");
    rows.push_back({name == config.CurrentContext ? "*" : "", name, c.URL, c.Region, auth});
    for (std::size_t i = 0; i < 4; ++i) w[i] = std::max(w[i], rows.back()[i].size());
  }
  auto line = [&](const std::vector<std::string>& r) {
    // Each pair of arguments is a cell and its width, which the nested braces take in turn.
    out += fmt::format("{:<{}}   {:<{}}   {:<{}}   {:<{}}   {}\n", r[0], w[0], r[1], w[1], r[2], w[2], r[3], w[3], r[4]);
  };
  if (!g.NoHeaders) line({"CURRENT", "NAME", "URL", "REGION", "AUTH"});
  for (const auto& r : rows) line(r);
  return print(out);
}

// ---- unknown words

std::size_t editDistance(std::string_view a, std::string_view b) {
  // Levenshtein distance with two rows instead of a full table. prev[j] is the cost of turning the
  // part of a handled so far into the first j characters of b. For "lst" and "list" the rows end
  // in 4, 3, 2 and 1, so the distance is 1, the missing letter.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The swap after each row leaves the newest one in prev. With an empty a the loop does not run
  // and the answer is the length of b.
  return prev[b.size()];
}

std::string nearest(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  // One more than the largest distance accepted, because the test below is strict. A word of 5
  // letters allows 2 changes, one of 12 allows 4. On a tie the earlier candidate stays, and an
  // empty result means that nothing is close enough to suggest.
  std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const auto& c : candidates) {
    const std::size_t d = editDistance(word, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best;
}

std::string commandPath(const CLI::App* cmd) {
  std::string path;
  // Goes from the command up to the root and puts each name in front, so the show command under
  // app gives "vexlo app show".
  for (; cmd != nullptr; cmd = cmd->get_parent()) path = cmd->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// The visible long flags of cmd and of the commands above it.
std::vector<std::string> flagsOf(const CLI::App* cmd) {
  std::vector<std::string> out;
  for (; cmd != nullptr; cmd = cmd->get_parent()) {
    for (const CLI::Option* o : cmd->get_options()) {
      // An empty group hides an option from the help. Skipping it here also keeps the refused
      // --token and --password from being offered as suggestions.
      if (o->get_group().empty()) continue;
      for (const auto& l : o->get_lnames()) out.push_back("--" + l);
    }
  }
  return out;
}

std::vector<std::string> subcommandsOf(CLI::App* cmd) {
  std::vector<std::string> out;
  // The filter that accepts everything is needed: without an argument get_subcommands returns only
  // the commands that were parsed, which is what run uses to find the deepest one.
  for (CLI::App* sub : cmd->get_subcommands([](CLI::App*) { return true; })) out.push_back(sub->get_name());
  return out;
}

[[noreturn]] void unknownWord(CLI::App* cmd, const std::string& word) {
  std::string hint;
  if (word.rfind("-", 0) == 0) {
    // Cuts the value off "--nme=x" so that only "--nme" is compared with the known flags. The
    // message then does not repeat the value either.
    const std::string flag = word.substr(0, word.find('='));
    const std::string best = nearest(flag, flagsOf(cmd));
    if (!best.empty()) hint = fmt::format("; did you mean \"{}\"?", best);
    usage(fmt::format("unknown flag \"{}\" for \"{}\"{}", flag, commandPath(cmd), hint));
  }
  const auto subs = subcommandsOf(cmd);
  // A command without subcommands has nothing to suggest, so the word is reported as a surplus
  // argument.
  if (subs.empty()) usage(fmt::format("unexpected argument \"{}\" for \"{}\"", word, commandPath(cmd)));
  const std::string best = nearest(word, subs);
  if (!best.empty()) hint = fmt::format("; did you mean \"{}\"?", best);
  usage(fmt::format("unknown command \"{}\" for \"{}\"{}", word, commandPath(cmd), hint));
}

const char* const kExitCodes =
    "Global flags, before or after the command: --url, --region, --context, -o/--output, --no-headers,\n"
    "--token-file, --password-stdin, --ca-file, --request-timeout, --retries, --log-http (see vexlo --help)\n"
    "\n"
    "Exit codes:\n"
    "  0    success\n"
    "  1    a controller call failed\n"
    "  2    a usage error: nothing was sent (bad flags or input, no credentials, a refused config file)\n"
    "  3    not found\n"
    "  4    a wait timed out or the instance entered a failure state\n"
    "  130  interrupted";

// Works in two stages. The parse only fills variables and notes which command was named; the work
// starts after it, inside the second try block, where usage errors are caught. Returns the exit
// code.
int run(const std::vector<std::string>& args, const Context& ctx) {
  CLI::App root{"vexlo: the operators' command line for the Vexlo edge controller", "vexlo"};
  root.footer(kExitCodes);
  // CLI11 copies this setting and the next two to subcommands when they are added, so they must
  // come before the first add_subcommand. Falling through is what lets a global flag stand after
  // the command.
  root.fallthrough();
  // Unknown words are collected instead of ending the parse, so unknownWord can report them with a
  // suggestion.
  root.allow_extras();
  root.set_help_all_flag("", "");

  Globals g;
  const std::string gg = "Global";
  root.add_option("--url", g.URL, "controller URL (else VEXLO_BASE_URL, else the context's)")->group(gg);
  root.add_option("--region", g.Region, "region (else the context's)")->group(gg);
  root.add_option("--context", g.Context, "the context to use instead of the current one")->group(gg);
  root.add_option("-o,--output", g.Output, "table, wide, json or name")
      ->check(CLI::IsMember({"table", "wide", "json", "name"}))
      ->group(gg);
  root.add_flag("--no-headers", g.NoHeaders, "tables without their header line")->group(gg);
  root.add_option("--token-file", g.TokenFile, "read the token from the first line of FILE")->group(gg);
  root.add_flag("--password-stdin", g.PasswordStdin, "read the password from standard input")->group(gg);
  root.add_option("--ca-file", g.CAFile, "a CA bundle to trust besides the system's")->group(gg);
  root.add_option("--request-timeout", g.RequestTimeout, "limit of each HTTP attempt, e.g. 30s")->group(gg);
  root.add_option("--retries", g.Retries, "retries after a failed attempt (default 3)")
      ->check(CLI::NonNegativeNumber)
      ->group(gg);
  root.add_flag("--log-http", g.LogHTTP, "log requests and responses to standard error")->group(gg);
  // Secrets on the command line end up in the process list and the shell history.
  g.RefusedToken = root.add_option("--token")->expected(0, 1)->group("");
  // Zero or one value is accepted, so the flag is recognised with and without a value and gets the
  // refusal below, not a parse error.
  g.RefusedPassword = root.add_option("--password")->expected(0, 1)->group("");

  Flags f;
  std::string verbGroup;
  std::string verb;
  auto leaf = [&](CLI::App* group, const std::string& name, const std::string& help) {
    CLI::App* cmd = group->add_subcommand(name, help);
    // The callback runs during the parse, long after leaf has returned, so group and name are
    // captured by value. verbGroup and verb are captured by reference and must outlive the parse.
    cmd->callback([&verbGroup, &verb, group, name] {
      verbGroup = group->get_name();
      verb = name;
    });
    return cmd;
  };
  auto fileFlag = [&](CLI::App* cmd, const char* what) {
    cmd->add_option("-f,--filename", f.File, std::string("the ") + what + " as JSON, as -o json prints it (- for stdin)");
  };

  CLI::App* apps = root.add_subcommand("app", "applications");
  for (auto [name, help] : {std::pair{"create", "create an application"}, std::pair{"show", "show one application"},
                            std::pair{"list", "list applications (any key flag filters)"},
                            std::pair{"delete", "delete an application"}}) {
    CLI::App* cmd = leaf(apps, name, help);
    addFlag(cmd, f.Org, "--org", "organization");
    addFlag(cmd, f.Name, "--name", "application name");
    addFlag(cmd, f.Version, "--version", "application version");
    // name is a const char*, so the conversion is needed to compare the characters; a bare ==
    // would compare two pointers.
    if (std::string(name) == "create") {
      addFlag(cmd, f.Deployment, "--deployment", "deployment type, e.g. kubernetes");
      addFlag(cmd, f.ImageType, "--image-type", "image type, e.g. ImageTypeDocker");
      addFlag(cmd, f.Image, "--image", "image path");
      addFlag(cmd, f.Flavor, "--flavor", "default flavor");
    }
    fileFlag(cmd, "application");
  }

  CLI::App* instances = root.add_subcommand("instance", "application instances");
  for (auto [name, help] :
       {std::pair{"create", "create an instance"}, std::pair{"show", "show one instance"},
        std::pair{"list", "list instances (any key flag filters)"}, std::pair{"refresh", "refresh an instance"},
        std::pair{"delete", "delete an instance"}, std::pair{"wait", "wait until an instance is ready"}}) {
    CLI::App* cmd = leaf(instances, name, help);
    addFlag(cmd, f.Org, "--org", "organization of the instance");
    addFlag(cmd, f.Name, "--name", "instance name");
    addFlag(cmd, f.CloudletOrg, "--cloudlet-org", "organization of the cloudlet");
    addFlag(cmd, f.Cloudlet, "--cloudlet", "cloudlet name");
    addFlag(cmd, f.AppOrg, "--app-org", "organization of the application");
    addFlag(cmd, f.AppName, "--app-name", "application name");
    addFlag(cmd, f.AppVersion, "--app-version", "application version");
    const std::string n = name;
    if (n == "create") addFlag(cmd, f.Flavor, "--flavor", "flavor");
    if (n == "wait") {
      cmd->add_option("--for", f.For, "the condition: ready");
      cmd->add_option("--timeout", f.Timeout, "limit of the wait (default 5m)");
      cmd->add_option("--interval", f.Interval, "time between polls (default 10s)");
    }
    fileFlag(cmd, "instance");
  }

  CLI::App* cloudlets = root.add_subcommand("cloudlet", "cloudlets");
  for (auto [name, help] : {std::pair{"list", "list cloudlets (any key flag filters)"},
                            std::pair{"manifest", "show a cloudlet's manifest"},
                            std::pair{"usage", "show a cloudlet's resource usage"}}) {
    CLI::App* cmd = leaf(cloudlets, name, help);
    addFlag(cmd, f.Org, "--org", "organization of the cloudlet");
    addFlag(cmd, f.Name, "--name", "cloudlet name");
    fileFlag(cmd, "cloudlet");
  }

  ConfigFlags cf;
  CLI::App* config = root.add_subcommand("config", "contexts in " + ConfigPath());
  {
    CLI::App* set = leaf(config, "set-context", "create or update a context");
    set->add_option("name", cf.Name, "context name")->required();
    // The command's own --url and --region are matched before CLI11 falls through to the global
    // ones. Typed after set-context they therefore fill cf, typed before config they fill g.
    addFlag(set, cf.URL, "--url", "controller URL");
    addFlag(set, cf.Region, "--region", "region");
    addFlag(set, cf.Username, "--username", "user name for logins (the password never goes into the file)");
    set->add_flag("--token-stdin", cf.TokenStdin, "read the context's token from standard input");
    leaf(config, "use-context", "make a context the current one")
        ->add_option("name", cf.Name, "context name")
        ->required();
    leaf(config, "get-contexts", "list the contexts, the current one marked");
    leaf(config, "view", "show the file, tokens as xxxxx");
  }
  // Added directly to the root, so its group name is "vexlo". The dispatch below therefore tests
  // version and completion by verb before it looks at the group.
  leaf(&root, "version", "the versions of vexlo and of the tolvane library");
  std::string shell;
  leaf(&root, "completion", "a completion script: bash or zsh")
      ->add_option("shell", shell, "bash or zsh")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh"}));

  // This form of CLI11's parse takes the arguments last one first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp is itself a ParseError, so its handler must come first. exit prints the help and
    // returns 0.
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    const CLI::App* at = &root;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    printErr(fmt::format("{} (see \"{} --help\")", e.what(), commandPath(at)));
    return kExitUsage;
  }

  // The deepest command given, and the first word nobody took.
  CLI::App* at = &root;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  try {
    // Checked ahead of the missing command test, so a mistyped command is named with a suggestion
    // and not answered with the general list.
    if (auto extra = root.remaining(true); !extra.empty()) unknownWord(at, extra.front());
    if (g.RefusedToken->count() > 0) {
      usage(
          "--token is refused: a secret in a flag shows in the process list and the shell history; use "
          "--token-file FILE, VEXLO_TOKEN, or a context's token (vexlo config set-context NAME --token-stdin)");
    }
    if (g.RefusedPassword->count() > 0) {
      usage(
          "--password is refused: a secret in a flag shows in the process list and the shell history; use "
          "--password-stdin or VEXLO_PASSWORD (with VEXLO_USERNAME or a context's username)");
    }
    // No leaf callback ran, so the line stopped at the root or at a group, and the commands
    // available at that level are listed.
    if (verb.empty()) {
      const auto subs = subcommandsOf(at);
      std::string list;
      for (const auto& s : subs) list += (list.empty() ? "" : ", ") + s;
      usage(fmt::format("\"{}\" needs a command: {}", commandPath(at), list));
    }
    if (verb == "version") {
      return print(fmt::format("vexlo {}\ntolvane {}\n", VEXLO_VERSION, Version()));
    }
    // Built from the finished command tree alone, so completion needs no config file, credentials
    // or controller.
    if (verb == "completion") return print(CompletionScript(root, shell));
    if (verbGroup == "config") return configCommand(verb, g, cf);
    if (verbGroup == "app") return appCommand(verb, g, f, ctx);
    if (verbGroup == "instance") return instanceCommand(verb, g, f, ctx);
    return cloudletCommand(verb, g, f, ctx);
  } catch (const UsageError& e) {
    printErr(fmt::format("{} (see \"{} --help\")", e.Message, commandPath(at)));
    return kExitUsage;
  }
}

}  // namespace

// The signal thread must start before run, so that threads created during a call inherit the
// blocked SIGINT. The context it cancels is the one passed to the commands.
int Main(const std::vector<std::string>& args) {
  auto [ctx, cancel] = WithCancel(Background());
  startSignalThread(cancel);
  const int rc = run(args, ctx);
  // Ctrl-C decides the exit code even if the command still finished: a call that completed just
  // before the cancel would have returned 0 but exits with 130.
  if (gInterrupted) return kExitInterrupted;
  return rc;
}

}  // namespace vexlo
