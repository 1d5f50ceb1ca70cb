// The command line of vexlo-emulator on CLI11: the flags with their help,
// the values turned into options with the emulator's own checks, and the
// credentials settled once all flags were read (secret files, the
// environment, and the checks of which flags go together).

#include "emulator/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emulator/seed.hpp"

namespace tolvane::emulator::cli {

// ParseCommandLine reaches variables and files through these two functions alone, so a caller can
// hand it a different pair and run it without touching the real process environment.
Environment SystemEnvironment() {
  Environment env;
  env.Getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so an empty VEXLO_EMULATOR_TOKEN adds no
    // token. The value is copied, as the storage behind getenv may change later.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  env.ReadFile = [](const std::string& path) -> Result<std::string> {
    // Binary mode keeps line endings as they are in the file; firstLine deals with a carriage
    // return.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Unexpected(Errorf("cannot read {}: {}", path, std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  return env;
}

namespace {

// Accepts a decimal number that fills the whole text and lies from min to max, both included.
// from_chars skips no blanks and takes no plus sign, and it reports empty or overflowing text as
// an error. "80x" fails because parsing stops before the x, and 70000 for --port fails on the
// range.
Result<int64_t> parseInt(std::string_view flag, std::string_view text, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) {
    return Unexpected(Errorf("{}: invalid number \"{}\"", flag, text));
  }
  return v;
}

// The first line of a secret file, without its line ending.
std::string firstLine(const std::string& content) {
  // Without a newline, find returns npos and substr takes the whole text. "abc\r\nxyz" gives
  // "abc". Blanks are kept as part of the secret, and an empty result is left to the callers,
  // which refuse it.
  std::string line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The items of a comma-separated list, empty ones included.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<std::vector<std::string>> parseStates(std::string_view list) {
  std::vector<std::string> out = splitList(list);
  for (const auto& item : out) {
    if (item.empty()) return Unexpected(Errorf("--instance-states: empty state in \"{}\"", list));
  }
  return out;
}

// Reads at most one poll count and one delay, in either order: "2,3s" and "3s,2" both give 2 polls
// and 3 seconds. Two items of the same kind, as in "1,2", match neither branch and are refused.
Error parseReadyAfter(std::string_view spec, EmulatorOptions& o) {
  // Both values are cleared first, so the given text replaces the default as a whole. "3s" leaves
  // the poll count at 0 instead of keeping the default of one poll, and a repeated flag does not
  // mix with the earlier one.
  o.ReadyAfterPolls = 0;
  o.ReadyAfterDelay = std::chrono::nanoseconds(0);
  bool polls = false, delay = false;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    const std::string_view item = spec.substr(start, end - start);
    start = end + 1;
    // Digits alone mean a poll count; everything else is tried as a duration. An empty item is not
    // a count either and takes the duration path.
    const bool digits = !item.empty() && item.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && !polls) {
      // The upper limit of one million keeps the value within int for the cast below.
      auto n = parseInt("--ready-after", item, 0, 1'000'000);
      if (!n) return n.error();
      o.ReadyAfterPolls = static_cast<int>(*n);
      polls = true;
    } else if (!digits && !delay) {
      auto d = ParseDuration(item);
      if (!d) return Wrap("--ready-after", d.error());
      o.ReadyAfterDelay = *d;
      delay = true;
    } else {
      return Errorf("--ready-after: invalid \"{}\" (e.g. 1, 3s or 2,3s)", spec);
    }
  }
  return {};
}

}  // namespace

namespace {

// The text of each flag as given; turned into options once the parse is done,
// so that every value gets the emulator's own check and message.
struct Given {
  std::string Listen = "127.0.0.1";
  using Text = std::optional<std::string>;
  std::string TLSCert, TLSKey, Record;
  Text Port;
  std::vector<std::string> Tokens, TokenFiles, Loads;
  std::string Username;
  std::optional<std::string> Password, PasswordFile;
  Text TokenTTL, ReadyAfter, InstanceStates, ReplyForm, NoMatch, MaxBody, Threads, IdleTimeout, RequestTimeout,
      Drain, FaultRate, Faults, Latency, Stall, Seed, State;
  bool AllowAnonymous = false, FaultLogin = false, Quiet = false;
};

const char* const kDescription =
    "A controller for tests, demonstrations and development. It serves the login and\n"
    "controller API over HTTP (or HTTPS with --tls-cert/--tls-key), and an admin API\n"
    "under /_emulator/ on the same port. With --port 0 the first line on standard\n"
    "output is the base URL, e.g. http://127.0.0.1:40123. One line per request goes\n"
    "to standard error. SIGTERM stops it after --drain, SIGINT at once.";

const char* const kFooter = R"footer(Credentials: at least one token or a user name and password is required, unless
--allow-anonymous; there are no built-in credentials. The environment variable
VEXLO_EMULATOR_TOKEN adds one accepted token, and VEXLO_EMULATOR_PASSWORD gives
the password when no flag gives one.

Examples:
  # a controller for the demonstration, its base URL on the first line of output
  VEXLO_EMULATOR_PASSWORD=... vexlo-emulator --port 0 --token-file token.txt --username ops
  # instances that take three polls to be ready, on a fixed port
  vexlo-emulator --port 8080 --token-file token.txt --ready-after 3
  # one request in five gets a 503 or a reset, repeatably
  vexlo-emulator --token-file token.txt --fault-rate 0.2 --faults 503,reset --seed 1
  # cloudlets, apps and instances from manifests, kept across restarts
  vexlo-emulator --port 8080 --token-file token.txt --load seed/ --state emulator.db
  # the state, then a reset to the seed, through the admin API
  curl -H "Authorization: Bearer $(cat token.txt)" http://127.0.0.1:8080/_emulator/state
  curl -X POST -H "Authorization: Bearer $(cat token.txt)" http://127.0.0.1:8080/_emulator/reset
  # what a client sends, one JSON line per request; the state page at /_emulator/
  vexlo-emulator --port 8080 --token-file token.txt --record requests.jsonl

Admin API (the controller's token, but for health and ready): GET /_emulator/health,
GET /_emulator/ready, GET /_emulator/state, POST /_emulator/reset, POST /_emulator/load,
PUT and DELETE /_emulator/faults, PUT /_emulator/instance-state, GET /_emulator/requests;
the state page at /_emulator/ (it asks for the token).

Exit codes: 0 stopped by SIGINT or SIGTERM, 1 could not start (port, TLS files,
the state or record file), 2 bad flags or a bad seed.)footer";

// CLI11 writes a flag's help on one line after a 30-column name; longer help
// is wrapped here at 100 columns, its next lines under the first.
std::string wrapped(std::string_view help) {
  constexpr std::size_t kIndent = 30, kWidth = 100;
  std::string out;
  std::size_t col = kIndent;
  while (!help.empty()) {
    const auto blank = help.find(' ');
    const std::string_view word = help.substr(0, blank);
    if (col > kIndent && col + 1 + word.size() > kWidth) {
      out += "\n";  // CLI11 indents the next line under the first
      col = kIndent;
    } else if (col > kIndent) {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    help = blank == std::string_view::npos ? std::string_view{} : help.substr(blank + 1);
  }
  return out;
}

// The flags, bound to g. One table: the parse and the help both read it.
void addFlags(CLI::App& app, Given& g) {
  app.description(kDescription);
  app.footer(kFooter);
  app.get_formatter()->column_width(30);
  auto text = [&](const char* name, auto& to, const char* help, const char* group, const char* type) {
    return app.add_option(name, to, wrapped(help))->type_name(type)->group(group);
  };
  auto flag = [&](const char* name, bool& to, const char* help, const char* group) {
    return app.add_flag(name, to, help)->disable_flag_override()->group(group);
  };
  const char* net = "Network";
  text("--listen", g.Listen, "address to listen on (default 127.0.0.1)", net, "ADDR");
  text("--port", g.Port, "port; 0 picks a free one (default 0)", net, "N");
  text("--tls-cert", g.TLSCert, "PEM certificate (chain) for HTTPS; needs --tls-key", net, "FILE");
  text("--tls-key", g.TLSKey, "PEM private key for HTTPS", net, "FILE");
  const char* cred = "Credentials";
  app.add_option("--token", g.Tokens, "accept the static bearer token T (repeatable)")->type_name("T")->group(cred);
  app.add_option("--token-file", g.TokenFiles, "accept the token in FILE (first line; repeatable)")
      ->type_name("FILE")
      ->group(cred);
  text("--username", g.Username, "the user name that /api/v1/login accepts", cred, "U");
  app.add_option("--password", g.Password,
                 wrapped("its password; visible to other users in the process list, so prefer --password-file or "
                         "VEXLO_EMULATOR_PASSWORD"))
      ->type_name("P")
      ->group(cred);
  app.add_option("--password-file", g.PasswordFile, "read the password from the first line of FILE")
      ->type_name("FILE")
      ->group(cred);
  text("--token-ttl", g.TokenTTL, "lifetime of login tokens, e.g. 1h (default 0: no expiry)", cred, "DURATION");
  flag("--allow-anonymous", g.AllowAnonymous, "accept controller requests without a token", cred);
  const char* beh = "Behaviour";
  text("--ready-after", g.ReadyAfter,
       "when a new instance turns from Creating to Ready: after N ShowAppInst polls (\"2\"), after a delay "
       "(\"3s\"), or both (\"2,3s\"); default 1: Ready at the first poll",
       beh, "SPEC");
  text("--instance-states", g.InstanceStates,
       "the state each ShowAppInst poll of a new instance reports, comma-separated, one per poll, the last one "
       "repeated (e.g. Creating,Creating,CreateError); replaces --ready-after",
       beh, "LIST");
  text("--reply-form", g.ReplyForm,
       "array, stream or alternate: how ShowApp and ShowAppInst answer (JSON array, or {\"data\":{...}} envelopes "
       "one per line); alternate takes turns per path, starting with the array (default alternate)",
       beh, "FORM");
  text("--no-match", g.NoMatch,
       "what those answer when nothing matches: empty-array ([], the default), not-found-envelope (in stream form, "
       "one envelope with result code 404) or not-found-status (HTTP 404)",
       beh, "FORM");
  text("--max-body", g.MaxBody, "larger request bodies get 413 (default 1048576)", beh, "BYTES");
  text("--threads", g.Threads, "threads serving the connections (default 4)", beh, "N");
  text("--idle-timeout", g.IdleTimeout, "close a kept-alive connection idle this long (default 60s)", beh, "DURATION");
  text("--request-timeout", g.RequestTimeout,
       "once a request has begun, its head and then its body must each arrive within this, or the connection is "
       "closed (default 10s)",
       beh, "DURATION");
  text("--drain", g.Drain,
       "on SIGTERM, how long /_emulator/ready answers 503 while every request is still served, before it stops; "
       "a second signal ends it (default 5s; 0: stop at once)",
       beh, "DURATION");
  const char* state = "State";
  app.add_option("--load", g.Loads,
                 wrapped("seed the state from a manifest file or a directory of them (JSON or YAML; Cloudlet, App "
                         "and AppInstance records, each with its region) in place of the two default cloudlets "
                         "(repeatable)"))
      ->type_name("FILE|DIR")
      ->group(state);
  text("--state", g.State,
       "keep the state in this SQLite file, every change committed before it is answered, so that a restart "
       "serves it again; a new file starts from --load or the default cloudlets",
       state, "FILE");
  const char* fault = "Fault injection (controller paths only, unless --fault-login)";
  text("--fault-rate", g.FaultRate, "probability 0..1 that a request gets a fault (default 0)", fault, "R");
  text("--faults", g.Faults, "kinds, comma-separated: 503, reset, cutoff, stall, latency, or all (default all)", fault,
       "LIST");
  text("--latency", g.Latency, "delay of a latency fault (default 200ms)", fault, "DURATION");
  text("--stall", g.Stall, "silence of a stall fault before the connection closes without a reply (default 10s)", fault,
       "DURATION");
  text("--seed", g.Seed, "seed of the fault generator, for repeatable runs", fault, "N");
  flag("--fault-login", g.FaultLogin, "also inject faults into /api/v1/login", fault);
  const char* other = "Other";
  text("--record", g.Record,
       "append each request and its reply to FILE as one JSON line (time, method, path, status, duration, bodies), "
       "every secret replaced by xxxxx",
       other, "FILE");
  flag("--quiet", g.Quiet, "no request log", other);
}

Error duration(const char* flag, const Given::Text& text, std::chrono::nanoseconds& to, bool positive = false) {
  if (!text) return {};
  auto d = ParseDuration(*text);
  if (!d) return Wrap(flag, d.error());
  if (positive && d->count() == 0) return Errorf("{}: must be above zero", flag);
  to = *d;
  return {};
}

template <typename T>
Error number(const char* flag, const Given::Text& text, int64_t min, int64_t max, T& to) {
  if (!text) return {};
  auto n = parseInt(flag, *text, min, max);
  if (!n) return n.error();
  to = static_cast<T>(*n);
  return {};
}

template <typename T>
Error choice(const char* flag, const Given::Text& text, std::vector<std::pair<std::string_view, T>> choices, T& to,
             std::string_view expected) {
  if (!text) return {};
  for (const auto& [name, value] : choices) {
    if (*text == name) {
      to = value;
      return {};
    }
  }
  return Errorf("{}: \"{}\" is not {}", flag, *text, expected);
}

// The given values as options, in the order of the help.
Error apply(const Given& g, const Environment& env, EmulatorOptions& o) {
  o.ListenAddress = g.Listen;
  if (auto err = number("--port", g.Port, 0, 65535, o.Port)) return err;
  o.TLSCertFile = g.TLSCert;
  o.TLSKeyFile = g.TLSKey;
  for (const auto& t : g.Tokens) {
    if (t.empty()) return NewError("--token: the token must not be empty");
    o.Tokens.push_back(t);
  }
  for (const auto& path : g.TokenFiles) {
    auto content = env.ReadFile(path);
    if (!content) return Wrap("--token-file", content.error());
    std::string token = firstLine(*content);
    if (token.empty()) return Errorf("--token-file: {} holds no token", path);
    o.Tokens.push_back(std::move(token));
  }
  o.Username = g.Username;
  if (auto err = duration("--token-ttl", g.TokenTTL, o.TokenTTL)) return err;
  o.AllowAnonymous = g.AllowAnonymous;
  if (g.ReadyAfter) {
    if (auto err = parseReadyAfter(*g.ReadyAfter, o)) return err;
  }
  if (g.InstanceStates) {
    auto states = parseStates(*g.InstanceStates);
    if (!states) return states.error();
    o.InstanceStates = std::move(*states);
  }
  if (auto err = choice<ReplyForm>(
          "--reply-form", g.ReplyForm,
          {{"array", ReplyForm::Array}, {"stream", ReplyForm::Stream}, {"alternate", ReplyForm::Alternate}}, o.Form,
          "array, stream or alternate")) {
    return err;
  }
  if (auto err = choice<NoMatchReply>("--no-match", g.NoMatch,
                                      {{"empty-array", NoMatchReply::EmptyArray},
                                       {"not-found-envelope", NoMatchReply::NotFoundEnvelope},
                                       {"not-found-status", NoMatchReply::NotFoundStatus}},
                                      o.NoMatch, "empty-array, not-found-envelope or not-found-status")) {
    return err;
  }
  if (auto err = number("--max-body", g.MaxBody, 1, int64_t{1} << 40, o.MaxBodyBytes)) return err;
  if (auto err = number("--threads", g.Threads, 1, 4096, o.Threads)) return err;
  if (auto err = duration("--idle-timeout", g.IdleTimeout, o.KeepAliveTimeout, true)) return err;
  if (auto err = duration("--request-timeout", g.RequestTimeout, o.RequestTimeout, true)) return err;
  if (const auto& v = g.FaultRate) {
    char* end = nullptr;
    errno = 0;
    const double r = std::strtod(v->c_str(), &end);
    if (v->empty() || end != v->c_str() + v->size() || errno != 0 || !(r >= 0 && r <= 1)) {
      return Errorf("--fault-rate: \"{}\" is not a number from 0 to 1", *v);
    }
    o.FaultRate = r;
  }
  if (g.Faults) {
    auto kinds = ParseFaultKinds(splitList(*g.Faults));
    if (!kinds) return Wrap("--faults", kinds.error());
    o.Faults = std::move(*kinds);
  }
  if (auto err = duration("--latency", g.Latency, o.LatencyDuration)) return err;
  if (auto err = duration("--stall", g.Stall, o.StallDuration)) return err;
  if (const auto& v = g.Seed) {
    uint64_t seed = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seed);
    if (ec != std::errc() || end != v->data() + v->size()) return Errorf("--seed: invalid number \"{}\"", *v);
    o.Seed = seed;
  }
  o.FaultLogin = g.FaultLogin;
  if (!g.Loads.empty()) {
    ManifestReadOptions read;
    read.AllowCloudlets = true;
    auto seed = ReadManifest(g.Loads, read);
    if (!seed) return seed.error();
    if (auto err = CheckSeed(*seed)) return err;
    o.InitialState = std::move(*seed);
  }
  if (g.State) {
    if (g.State->empty()) return NewError("--state: the file name must not be empty");
    o.StateFilePath = *g.State;
  }
  o.RecordFile = g.Record;
  return {};
}

}  // namespace

std::string Usage() {
  CLI::App app{"", "vexlo-emulator"};
  Given g;
  addFlags(app, g);
  return app.help();
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args, const Environment& env) {
  CLI::App app{"", "vexlo-emulator"};
  Given g;
  addFlags(app, g);
  CommandLine cl;
  try {
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::CallForHelp&) {
    cl.Help = true;
    return cl;
  } catch (const CLI::ParseError& e) {
    return Unexpected(NewError(e.what()));
  }
  EmulatorOptions& o = cl.Options;
  if (auto err = apply(g, env, o)) return Unexpected(err);
  cl.Quiet = g.Quiet;
  if (auto err = duration("--drain", g.Drain, cl.Drain)) return Unexpected(err);

  std::optional<std::string> password = g.Password;
  if (auto t = env.Getenv("VEXLO_EMULATOR_TOKEN")) o.Tokens.push_back(*t);
  if (password && g.PasswordFile) return Unexpected(NewError("give either --password or --password-file, not both"));
  if (g.PasswordFile) {
    auto content = env.ReadFile(*g.PasswordFile);
    if (!content) return Unexpected(Wrap("--password-file", content.error()));
    password = firstLine(*content);
    if (password->empty()) return Unexpected(Errorf("--password-file: {} holds no password", *g.PasswordFile));
  }
  if (!password && !o.Username.empty()) password = env.Getenv("VEXLO_EMULATOR_PASSWORD");
  if (password && o.Username.empty()) return Unexpected(NewError("a password needs --username"));
  if (!o.Username.empty()) {
    if (!password || password->empty()) {
      return Unexpected(
          NewError("--username needs a password (--password-file, --password or VEXLO_EMULATOR_PASSWORD)"));
    }
    o.Password = *password;
  }
  if (o.Tokens.empty() && o.Username.empty() && !o.AllowAnonymous) {
    return Unexpected(NewError(
        "no credentials: give --token (or --token-file), or --username with a password, or --allow-anonymous"));
  }
  if (o.TLSCertFile.empty() != o.TLSKeyFile.empty()) {
    return Unexpected(NewError("--tls-cert and --tls-key go together"));
  }
  return cl;
}

}  // namespace tolvane::emulator::cli
