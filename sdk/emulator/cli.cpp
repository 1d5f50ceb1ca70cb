// The command line of vexlo-emulator: its usage text, the table of flags with
// their parsers, and the credentials settled once all flags were read (secret
// files, the environment, and the checks of which flags go together).

#include "emulator/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolvane::emulator::cli {

// The text is kept by hand beside the table in flags(), so a new or changed flag needs an edit in
// both places. The defaults named here are not set by the parser: a flag that is absent leaves its
// field in EmulatorOptions as it was initialised.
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
  --threads N            threads serving the connections (default 4)
  --idle-timeout DURATION  close a kept-alive connection idle this long
                         (default 60s)
  --request-timeout DURATION  once a request has begun, its head and then its
                         body must each arrive within this, or the connection
                         is closed (default 10s)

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

// Turns a comma-separated list into fault kinds in the order given. Repeats are kept: "all,503"
// yields six entries with Status503 twice. The first unknown item ends the parse and nothing is
// returned but the error.
Result<std::vector<FaultKind>> parseFaults(std::string_view list) {
  std::vector<FaultKind> out;
  size_t start = 0;
  // Equality matters for a trailing comma: after "503," start is 4, the same as the size, so one
  // more, empty item is read and refused as unknown. After a last item without a comma, start is
  // one past the size and the loop ends.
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

// Splits like parseFaults but does not check the names, so any non-empty text passes as a state. A
// successful result holds at least one state, since an empty list is read as one empty item and
// refused.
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

// What the flags fill in: the command line, and the password flags, which
// are settled after all flags were read.
struct Parsed {
  CommandLine cl;
  // Optional, so that a flag given with an empty value differs from one not given. With
  // "--password=" the environment variable is not consulted, and the empty password is then
  // refused.
  std::optional<std::string> password, passwordFile;
};

// One flag: its name, whether it takes a value, and what it does with it.
struct Flag {
  // Holds the name with its dashes, just as it is compared with the argument. It is a view, so it
  // must refer to text that outlives the table, as string literals do.
  std::string_view Name;
  bool TakesValue;
  // Returns an empty Error on success. The flag text is passed in for messages, and env is there
  // for a flag that has to read a file, such as --token-file. For a flag without a value, the
  // value is an empty string.
  std::function<Error(const std::string& flag, const std::string& value, Parsed& p, const Environment& env)> Apply;
};

// A flag whose value is a duration, stored by `set`.
template <typename Set>
Flag durationFlag(std::string_view name, Set set) {
  // The setter returns an Error too, so a flag can refuse a duration that parses but makes no
  // sense for it, such as zero for --idle-timeout.
  return {name, true, [set](const std::string& flag, const std::string& v, Parsed& p, const Environment&) -> Error {
            auto d = ParseDuration(v);
            if (!d) return Wrap(flag, d.error());
            return set(*d, p.cl.Options);
          }};
}

// A flag whose value is a whole number from min to max, stored in `field`.
template <typename T>
Flag numberFlag(std::string_view name, int64_t min, int64_t max, T EmulatorOptions::*field) {
  // The cast to the field's type is not checked, so min and max must lie within what that type can
  // hold.
  return {name, true, [min, max, field](const std::string& flag, const std::string& v, Parsed& p, auto&) -> Error {
            auto n = parseInt(flag, v, min, max);
            if (!n) return n.error();
            p.cl.Options.*field = static_cast<T>(*n);
            return {};
          }};
}

// A flag whose value is one of `choices`.
template <typename T>
Flag choiceFlag(std::string_view name, std::vector<std::pair<std::string_view, T>> choices, T EmulatorOptions::*field,
                std::string_view expected) {
  // Compares the text exactly, including case. The lambda keeps views of the choice names and of
  // the expected text, so callers must pass literals or other text that lives as long as the
  // table.
  return {name, true,
          [choices = std::move(choices), field, expected](const std::string& flag, const std::string& v, Parsed& p,
                                                          const Environment&) -> Error {
            for (const auto& [text, value] : choices) {
              if (v == text) {
                p.cl.Options.*field = value;
                return {};
              }
            }
            return Errorf("{}: \"{}\" is not {}", flag, v, expected);
          }};
}

// The table is built on the first call and shared by later ones. The lookup takes the first entry
// with a matching name, so names must be unique; otherwise the order of entries does not matter.
// Entries write into the Parsed they are given and keep no state between command lines.
const std::vector<Flag>& flags() {
  using E = EmulatorOptions;
  static const std::vector<Flag> table = {
      {"--listen", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         p.cl.Options.ListenAddress = v;
         return {};
       }},
      numberFlag("--port", 0, 65535, &E::Port),
      {"--tls-cert", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         p.cl.Options.TLSCertFile = v;
         return {};
       }},
      {"--tls-key", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         p.cl.Options.TLSKeyFile = v;
         return {};
       }},
      {"--token", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         // An empty value can arrive here through "--token=". Tokens accumulate, so repeated flags
         // and --token-file add to one list.
         if (v.empty()) return NewError("--token: the token must not be empty");
         p.cl.Options.Tokens.push_back(v);
         return {};
       }},
      {"--token-file", true, [](auto&, const std::string& v, Parsed& p, const Environment& env) -> Error {
         // The file is read while the flags are still being parsed, so an unreadable one is
         // reported before any later flag is looked at. The password file, by contrast, is read
         // after all flags.
         auto content = env.ReadFile(v);
         if (!content) return Wrap("--token-file", content.error());
         std::string token = firstLine(*content);
         if (token.empty()) return Errorf("--token-file: {} holds no token", v);
         p.cl.Options.Tokens.push_back(std::move(token));
         return {};
       }},
      {"--username", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         p.cl.Options.Username = v;
         return {};
       }},
      {"--password", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         // Stored aside instead of in the options, because whether it is acceptable depends on
         // --username and --password-file, which may come later on the command line. A repeated
         // flag replaces the earlier value.
         p.password = v;
         return {};
       }},
      {"--password-file", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         p.passwordFile = v;
         return {};
       }},
      durationFlag("--token-ttl", [](auto d, E& o) -> Error {
        // Zero is accepted here and means that login tokens do not expire, unlike the two timeouts
        // below, which refuse it.
        o.TokenTTL = d;
        return {};
      }),
      {"--allow-anonymous", false, [](auto&, auto&, Parsed& p, auto&) -> Error {
         p.cl.Options.AllowAnonymous = true;
         return {};
       }},
      {"--ready-after", true,
       [](auto&, const std::string& v, Parsed& p, auto&) -> Error { return parseReadyAfter(v, p.cl.Options); }},
      {"--instance-states", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         auto states = parseStates(v);
         if (!states) return states.error();
         p.cl.Options.InstanceStates = std::move(*states);
         return {};
       }},
      durationFlag("--idle-timeout", [](auto d, E& o) -> Error {
        if (d.count() == 0) return NewError("--idle-timeout: must be above zero");
        o.KeepAliveTimeout = d;
        return {};
      }),
      durationFlag("--request-timeout", [](auto d, E& o) -> Error {
        if (d.count() == 0) return NewError("--request-timeout: must be above zero");
        o.RequestTimeout = d;
        return {};
      }),
      choiceFlag<ReplyForm>("--reply-form",
                            {{"array", ReplyForm::Array}, {"stream", ReplyForm::Stream}, {"alternate", ReplyForm::Alternate}},
                            &E::Form, "array, stream or alternate"),
      choiceFlag<NoMatchReply>("--no-match",
                               {{"empty-array", NoMatchReply::EmptyArray},
                                {"not-found-envelope", NoMatchReply::NotFoundEnvelope},
                                {"not-found-status", NoMatchReply::NotFoundStatus}},
                               &E::NoMatch, "empty-array, not-found-envelope or not-found-status"),
      numberFlag("--max-body", 1, int64_t{1} << 40, &E::MaxBodyBytes),
      numberFlag("--threads", 1, 4096, &E::Threads),
      {"--fault-rate", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         char* end = nullptr;
         // strtod reports a range error through errno but does not reset it on success, so an old
         // value would make a good number look bad.
         errno = 0;
         const double r = std::strtod(v.c_str(), &end);
         // The end pointer must reach the end of the text, which refuses "0.5x"; empty text needs
         // its own test because there the pointer is already at the end. The range is written as a
         // negated "inside" test because NaN fails every comparison: asking for below 0 or above 1
         // would let it through.
         if (v.empty() || end != v.c_str() + v.size() || errno != 0 || !(r >= 0 && r <= 1)) {
           return Errorf("--fault-rate: \"{}\" is not a number from 0 to 1", v);
         }
         p.cl.Options.FaultRate = r;
         return {};
       }},
      {"--faults", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         auto kinds = parseFaults(v);
         if (!kinds) return kinds.error();
         p.cl.Options.Faults = std::move(*kinds);
         return {};
       }},
      durationFlag("--latency", [](auto d, E& o) -> Error {
        o.LatencyDuration = d;
        return {};
      }),
      durationFlag("--stall", [](auto d, E& o) -> Error {
        o.StallDuration = d;
        return {};
      }),
      {"--seed", true, [](auto&, const std::string& v, Parsed& p, auto&) -> Error {
         uint64_t seed = 0;
         // Parsed directly as an unsigned 64-bit number instead of through parseInt, whose signed
         // type would cut off the upper half of the seeds. A minus sign or a value that does not
         // fit is an error.
         auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seed);
         if (ec != std::errc() || end != v.data() + v.size()) return Errorf("--seed: invalid number \"{}\"", v);
         p.cl.Options.Seed = seed;
         return {};
       }},
      {"--fault-login", false, [](auto&, auto&, Parsed& p, auto&) -> Error {
         p.cl.Options.FaultLogin = true;
         return {};
       }},
      {"--quiet", false, [](auto&, auto&, Parsed& p, auto&) -> Error {
         p.cl.Quiet = true;
         return {};
       }},
  };
  return table;
}

}  // namespace

// Works in two passes: flags are applied from left to right, stopping at the first error, and then
// the credentials and TLS files are checked together. The second pass has to wait because those
// rules span several flags that may come in any order.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args, const Environment& env) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inlineValue;
    if (flag.rfind("--", 0) == 0) {
      // Splits at the first equals sign, so "--token=a=b" gives the value "a=b". Arguments that do
      // not start with two dashes are not split.
      if (auto eq = flag.find('='); eq != std::string::npos) {
        inlineValue = flag.substr(eq + 1);
        flag.resize(eq);
      }
    }
    // Help ends the parse at once and skips the credential checks, so it works without any other
    // flag. Errors in flags before it still win: "--port x --help" reports the port.
    if (flag == "-h" || flag == "--help") {
      p.cl.Help = true;
      return p.cl;
    }
    const auto& table = flags();
    // Names must match in full; abbreviations are not recognised. A plain word that is not the
    // value of a flag also ends up here and is refused as an unknown flag.
    const auto f = std::find_if(table.begin(), table.end(), [&](const Flag& t) { return t.Name == flag; });
    if (f == table.end()) return Unexpected(Errorf("unknown flag \"{}\"", args[i]));
    // The flag's value: after "=" or the next argument.
    std::string value;
    // The test is for the presence of an equals sign, so "--quiet=" is refused just like
    // "--quiet=1".
    if (!f->TakesValue && inlineValue) return Unexpected(Errorf("{} takes no value", flag));
    if (f->TakesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        // Takes the next argument as it stands, even if it starts with dashes, and moves i past it
        // so that it is not read as a flag: "--username --quiet" sets the user name to "--quiet".
        value = args[++i];
      } else {
        return Unexpected(Errorf("{} needs a value", flag));
      }
    }
    if (auto err = f->Apply(flag, value, p, env)) return Unexpected(err);
  }

  EmulatorOptions& o = p.cl.Options;
  auto& password = p.password;
  const auto& passwordFile = p.passwordFile;
  CommandLine& cl = p.cl;
  // Adds to the tokens from the flags instead of replacing them. It must come before the check for
  // missing credentials, as this token alone is enough to pass it.
  if (auto t = env.Getenv("VEXLO_EMULATOR_TOKEN")) o.Tokens.push_back(*t);

  // Checked before the file is opened, so giving both flags is reported as such even when the file
  // cannot be read.
  if (password && passwordFile) return Unexpected(NewError("give either --password or --password-file, not both"));
  if (passwordFile) {
    auto content = env.ReadFile(*passwordFile);
    if (!content) return Unexpected(Wrap("--password-file", content.error()));
    password = firstLine(*content);
    if (password->empty()) return Unexpected(Errorf("--password-file: {} holds no password", *passwordFile));
  }
  // A password from a flag wins over the variable. The variable is read just when a user name was
  // given; otherwise a password left in the environment would trip the next check and stop a
  // token-only start.
  if (!password && !o.Username.empty()) password = env.Getenv("VEXLO_EMULATOR_PASSWORD");
  // Without a user name the variable was not consulted, so a password found here came from a flag.
  if (password && o.Username.empty()) return Unexpected(NewError("a password needs --username"));
  if (!o.Username.empty()) {
    // Covers both no password at all and an empty one from "--password=", so a user name is not
    // accepted with an empty password.
    if (!password || password->empty()) {
      return Unexpected(
          NewError("--username needs a password (--password-file, --password or VEXLO_EMULATOR_PASSWORD)"));
    }
    o.Password = *password;
  }
  // Runs after all sources have been merged, so an open emulator has to be asked for with
  // --allow-anonymous and cannot result from forgotten flags.
  if (o.Tokens.empty() && o.Username.empty() && !o.AllowAnonymous) {
    return Unexpected(NewError(
        "no credentials: give --token (or --token-file), or --username with a password, or --allow-anonymous"));
  }
  // The two tests differ exactly when one file is given without the other. Both present means
  // HTTPS, both absent means plain HTTP.
  if (o.TLSCertFile.empty() != o.TLSKeyFile.empty()) {
    return Unexpected(NewError("--tls-cert and --tls-key go together"));
  }
  return cl;
}

}  // namespace tolvane::emulator::cli
