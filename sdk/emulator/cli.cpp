#include "emulator/cli.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolvane::emulator::cli {

std::string Usage() {
  return R"(Usage: vexlo-emulator [flags]

An in-memory controller for tests and demonstrations. It serves the login and
controller API over HTTP (or HTTPS with --tls-cert/--tls-key). With --port 0
the first line on standard output is the base URL, e.g. http://127.0.0.1:40123.
One line per request goes to standard error. SIGINT or SIGTERM stops it.

Network:
  --listen ADDR          address to listen on (default 127.0.0.1)
  --port N               port; 0 picks a free one (default 0)
  --tls-cert FILE        PEM certificate (chain) for HTTPS; needs --tls-key
  --tls-key FILE         PEM private key for HTTPS

Credentials (at least one token or a user name and password is required,
unless --allow-anonymous; there are no built-in credentials):
  --token T              accept the static bearer token T (repeatable)
  --token-file FILE      accept the token in FILE (first line)
  --username U           the user name that /api/v1/login accepts
  --password P           its password; visible to other users in the process
                         list, so prefer one of the next two
  --password-file FILE   read the password from the first line of FILE
                         (environment: VEXLO_EMULATOR_PASSWORD)
  --token-ttl DURATION   lifetime of login tokens, e.g. 1h (default 0: no expiry)
  --allow-anonymous      accept controller requests without a token
  The environment variable VEXLO_EMULATOR_TOKEN adds one accepted token, and
  VEXLO_EMULATOR_PASSWORD gives the password when no flag gives one.

Behaviour:
  --ready-after SPEC     when a new instance turns from Creating to Ready: after
                         N ShowAppInst polls ("2"), after a delay ("3s"), or
                         both ("2,3s"); default 1: Ready at the first poll
  --instance-states LIST the state each ShowAppInst poll of a new instance
                         reports, comma-separated, one per poll, the last one
                         repeated (e.g. Creating,Creating,CreateError);
                         replaces --ready-after
  --reply-form FORM      array, stream or alternate: how ShowApp and ShowAppInst
                         answer (JSON array, or {"data":{...}} envelopes one per
                         line); alternate takes turns per path, starting with
                         the array (default alternate)
  --no-match FORM        what those answer when nothing matches: empty-array
                         ([], the default), not-found-envelope (in stream form,
                         one envelope with result code 404) or not-found-status
                         (HTTP 404)
  --max-body BYTES       larger request bodies get 413 (default 1048576)
  --threads N            worker threads (default 64)
  --idle-timeout DURATION  close a kept-alive connection idle this long
                         (default 60s)

Fault injection (controller paths only, unless --fault-login):
  --fault-rate R         probability 0..1 that a request gets a fault (default 0)
  --faults LIST          kinds, comma-separated: 503, reset, cutoff, stall,
                         latency, or all (default all)
  --latency DURATION     delay of a latency fault (default 200ms)
  --stall DURATION       silence of a stall fault before the connection closes
                         without a reply (default 10s)
  --seed N               seed of the fault generator, for repeatable runs
  --fault-login          also inject faults into /api/v1/login

Other:
  --quiet                no request log
  -h, --help             this text
)";
}

Environment SystemEnvironment() {
  Environment env;
  env.Getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  env.ReadFile = [](const std::string& path) -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Unexpected(Errorf("cannot read {}: {}", path, std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  return env;
}

namespace {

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
  std::string line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::vector<FaultKind>> parseFaults(std::string_view list) {
  std::vector<FaultKind> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = list.substr(start, end - start);
    if (item == "503")
      out.push_back(FaultKind::Status503);
    else if (item == "reset")
      out.push_back(FaultKind::Reset);
    else if (item == "cutoff")
      out.push_back(FaultKind::Cutoff);
    else if (item == "stall")
      out.push_back(FaultKind::Stall);
    else if (item == "latency")
      out.push_back(FaultKind::Latency);
    else if (item == "all") {
      out.insert(out.end(),
                 {FaultKind::Status503, FaultKind::Reset, FaultKind::Cutoff, FaultKind::Stall, FaultKind::Latency});
    } else {
      return Unexpected(Errorf("--faults: unknown fault kind \"{}\" (503, reset, cutoff, stall, latency, all)", item));
    }
    start = end + 1;
  }
  return out;
}

Result<std::vector<std::string>> parseStates(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = list.substr(start, end - start);
    if (item.empty()) return Unexpected(Errorf("--instance-states: empty state in \"{}\"", list));
    out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

Error parseReadyAfter(std::string_view spec, EmulatorOptions& o) {
  o.ReadyAfterPolls = 0;
  o.ReadyAfterDelay = std::chrono::nanoseconds(0);
  bool polls = false, delay = false;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    const std::string_view item = spec.substr(start, end - start);
    start = end + 1;
    const bool digits = !item.empty() && item.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && !polls) {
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

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args, const Environment& env) {
  CommandLine cl;
  EmulatorOptions& o = cl.Options;
  std::optional<std::string> password, passwordFile;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inlineValue;
    if (flag.rfind("--", 0) == 0) {
      if (auto eq = flag.find('='); eq != std::string::npos) {
        inlineValue = flag.substr(eq + 1);
        flag.resize(eq);
      }
    }
    // The flag's value: after "=" or the next argument.
    std::string v;
    const auto take = [&]() -> Error {
      if (inlineValue) {
        v = *inlineValue;
        return {};
      }
      if (i + 1 >= args.size()) return Errorf("{} needs a value", flag);
      v = args[++i];
      return {};
    };
    const auto noValue = [&]() -> Error { return inlineValue ? Errorf("{} takes no value", flag) : Error(); };

    if (flag == "-h" || flag == "--help") {
      cl.Help = true;
      return cl;
    } else if (flag == "--listen") {
      if (auto err = take()) return Unexpected(err);
      o.ListenAddress = v;
    } else if (flag == "--port") {
      if (auto err = take()) return Unexpected(err);
      auto n = parseInt(flag, v, 0, 65535);
      if (!n) return Unexpected(n.error());
      o.Port = static_cast<int>(*n);
    } else if (flag == "--tls-cert") {
      if (auto err = take()) return Unexpected(err);
      o.TLSCertFile = v;
    } else if (flag == "--tls-key") {
      if (auto err = take()) return Unexpected(err);
      o.TLSKeyFile = v;
    } else if (flag == "--token") {
      if (auto err = take()) return Unexpected(err);
      if (v.empty()) return Unexpected(NewError("--token: the token must not be empty"));
      o.Tokens.push_back(v);
    } else if (flag == "--token-file") {
      if (auto err = take()) return Unexpected(err);
      auto content = env.ReadFile(v);
      if (!content) return Unexpected(Wrap("--token-file", content.error()));
      std::string token = firstLine(*content);
      if (token.empty()) return Unexpected(Errorf("--token-file: {} holds no token", v));
      o.Tokens.push_back(std::move(token));
    } else if (flag == "--username") {
      if (auto err = take()) return Unexpected(err);
      o.Username = v;
    } else if (flag == "--password") {
      if (auto err = take()) return Unexpected(err);
      password = v;
    } else if (flag == "--password-file") {
      if (auto err = take()) return Unexpected(err);
      passwordFile = v;
    } else if (flag == "--token-ttl") {
      if (auto err = take()) return Unexpected(err);
      auto d = ParseDuration(v);
      if (!d) return Unexpected(Wrap(flag, d.error()));
      o.TokenTTL = *d;
    } else if (flag == "--allow-anonymous") {
      if (auto err = noValue()) return Unexpected(err);
      o.AllowAnonymous = true;
    } else if (flag == "--ready-after") {
      if (auto err = take()) return Unexpected(err);
      if (auto err = parseReadyAfter(v, o)) return Unexpected(err);
    } else if (flag == "--instance-states") {
      if (auto err = take()) return Unexpected(err);
      auto states = parseStates(v);
      if (!states) return Unexpected(states.error());
      o.InstanceStates = std::move(*states);
    } else if (flag == "--idle-timeout") {
      if (auto err = take()) return Unexpected(err);
      auto d = ParseDuration(v);
      if (!d) return Unexpected(Wrap(flag, d.error()));
      if (d->count() == 0) return Unexpected(NewError("--idle-timeout: must be above zero"));
      o.KeepAliveTimeout = *d;
    } else if (flag == "--reply-form") {
      if (auto err = take()) return Unexpected(err);
      if (v == "array")
        o.Form = ReplyForm::Array;
      else if (v == "stream")
        o.Form = ReplyForm::Stream;
      else if (v == "alternate")
        o.Form = ReplyForm::Alternate;
      else
        return Unexpected(Errorf("--reply-form: \"{}\" is not array, stream or alternate", v));
    } else if (flag == "--no-match") {
      if (auto err = take()) return Unexpected(err);
      if (v == "empty-array")
        o.NoMatch = NoMatchReply::EmptyArray;
      else if (v == "not-found-envelope")
        o.NoMatch = NoMatchReply::NotFoundEnvelope;
      else if (v == "not-found-status")
        o.NoMatch = NoMatchReply::NotFoundStatus;
      else {
        return Unexpected(Errorf("--no-match: \"{}\" is not empty-array, not-found-envelope or not-found-status", v));
      }
    } else if (flag == "--max-body") {
      if (auto err = take()) return Unexpected(err);
      auto n = parseInt(flag, v, 1, int64_t{1} << 40);
      if (!n) return Unexpected(n.error());
      o.MaxBodyBytes = static_cast<size_t>(*n);
    } else if (flag == "--threads") {
      if (auto err = take()) return Unexpected(err);
      auto n = parseInt(flag, v, 1, 4096);
      if (!n) return Unexpected(n.error());
      o.Threads = static_cast<int>(*n);
    } else if (flag == "--fault-rate") {
      if (auto err = take()) return Unexpected(err);
      char* end = nullptr;
      errno = 0;
      const double r = std::strtod(v.c_str(), &end);
      if (v.empty() || end != v.c_str() + v.size() || errno != 0 || !(r >= 0 && r <= 1)) {
        return Unexpected(Errorf("--fault-rate: \"{}\" is not a number from 0 to 1", v));
      }
      o.FaultRate = r;
    } else if (flag == "--faults") {
      if (auto err = take()) return Unexpected(err);
      auto kinds = parseFaults(v);
      if (!kinds) return Unexpected(kinds.error());
      o.Faults = std::move(*kinds);
    } else if (flag == "--latency") {
      if (auto err = take()) return Unexpected(err);
      auto d = ParseDuration(v);
      if (!d) return Unexpected(Wrap(flag, d.error()));
      o.LatencyDuration = *d;
    } else if (flag == "--stall") {
      if (auto err = take()) return Unexpected(err);
      auto d = ParseDuration(v);
      if (!d) return Unexpected(Wrap(flag, d.error()));
      o.StallDuration = *d;
    } else if (flag == "--seed") {
      if (auto err = take()) return Unexpected(err);
      uint64_t seed = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seed);
      if (ec != std::errc() || p != v.data() + v.size()) return Unexpected(Errorf("--seed: invalid number \"{}\"", v));
      o.Seed = seed;
    } else if (flag == "--fault-login") {
      if (auto err = noValue()) return Unexpected(err);
      o.FaultLogin = true;
    } else if (flag == "--quiet") {
      if (auto err = noValue()) return Unexpected(err);
      cl.Quiet = true;
    } else {
      return Unexpected(Errorf("unknown flag \"{}\"", args[i]));
    }
  }

  if (auto t = env.Getenv("VEXLO_EMULATOR_TOKEN")) o.Tokens.push_back(*t);

  if (password && passwordFile) return Unexpected(NewError("give either --password or --password-file, not both"));
  if (passwordFile) {
    auto content = env.ReadFile(*passwordFile);
    if (!content) return Unexpected(Wrap("--password-file", content.error()));
    password = firstLine(*content);
    if (password->empty()) return Unexpected(Errorf("--password-file: {} holds no password", *passwordFile));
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
