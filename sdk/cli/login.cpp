// The login commands: login (keeps the token in the login cache) and logout.

#include <fmt/format.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "command.hpp"
#include "connection.hpp"
#include "env.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "login_cache.hpp"
#include "report.hpp"
#include "tolvane/v2/tolvane.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

struct LoginFlags {
  std::string Username;
  bool All = false;
};

// --username, else VEXLO_USERNAME, else the context's.
std::string userOf(const LoginFlags& f, const Target& t) {
  if (!f.Username.empty()) return f.Username;
  if (!Env("VEXLO_USERNAME").empty()) return Env("VEXLO_USERNAME");
  if (t.Context && !t.Context->Username.empty()) return t.Context->Username;
  Usage("no user name: give --username, set VEXLO_USERNAME or the context's username" + t.Unused);
}

std::string cachePath() {
  std::string path = LoginCachePath();
  if (path.empty()) Usage("no cache directory for the login: set XDG_CACHE_HOME or HOME");
  return path;
}

// One line typed on the terminal at standard input, not echoed; nullopt when
// the context ends first (Ctrl-C) or the input does.
std::optional<std::string> readHidden(const Context& ctx, const std::string& prompt) {
  termios old{};
  if (::tcgetattr(0, &old) != 0) return std::nullopt;
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line break still shows
  [[maybe_unused]] const auto shown = ::write(2, prompt.data(), prompt.size());
  ::tcsetattr(0, TCSAFLUSH, &quiet);
  std::string line;
  bool ended = false;
  while (!ended && !ctx.Done()) {
    pollfd p{0, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);  // a Ctrl-C shows in ctx
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
    } else if (line.size() < 4096) {
      line.push_back(c);
    }
  }
  ::tcsetattr(0, TCSAFLUSH, &old);
  if (!ended) {
    [[maybe_unused]] const auto brk = ::write(2, "\n", 1);
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int login(const Globals& g, const LoginFlags& f, const Context& ctx) {
  const Target t = ChooseTarget(g);
  const std::string user = userOf(f, t);
  const std::string path = cachePath();
  // A cache that would be refused is refused before the login.
  if (auto cached = CachedLogin(path, t.URL, user); !cached) Usage(cached.error().Message());

  std::string password;
  if (g.PasswordStdin) {
    password = FirstLine(ReadStdin("--password-stdin"));
  } else if (::isatty(0) != 0) {
    CallScope call;
    auto typed = readHidden(ctx, fmt::format("Password for {} at {}: ", user, t.URL));
    if (!typed && Interrupted()) {
      PrintErr("interrupted");
      return kExitInterrupted;
    }
    if (!typed) Usage("no password given");
    password = std::move(*typed);
  } else {
    Usage("no terminal to read the password from: give it on standard input with --password-stdin");
  }
  if (password.empty()) Usage("no password given");

  auto provider = NewUsernamePasswordProvider(t.URL, user, password, HTTPSettings(g));
  {
    CallScope call;
    Request probe("POST", t.URL);
    if (auto err = provider->Attach(ctx, probe)) return Failed(ctx, err);
  }
  const auto state = provider->CurrentToken();
  if (!state) {
    PrintErr(fmt::format("the login of {} at {} gave no token", user, t.URL));
    return kExitFailed;
  }
  CallScope noInterrupt;  // a Ctrl-C waits for the rename
  if (auto kept = StoreLogin(path, t.URL, user, state); !kept) return FileFailed(kept.error());
  const auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(state->Expiry);
  Note(fmt::format("logged in to {} as {}; the token is kept in {} until {}", t.URL, user, path,
                   Time::FromSysTime(expiry).Format()));
  return kExitOK;
}

int logout(const Globals& g, const LoginFlags& f) {
  const std::string path = cachePath();
  CallScope noInterrupt;  // a Ctrl-C waits for the rename
  if (f.All) {
    auto n = DropAllLogins(path);
    if (!n) return FileFailed(n.error());
    Note(fmt::format("{} cached login{} removed from {}", *n, *n == 1 ? "" : "s", path));
    return kExitOK;
  }
  const Target t = ChooseTarget(g);
  const std::string user = userOf(f, t);
  auto was = StoreLogin(path, t.URL, user, std::nullopt);
  if (!was) return FileFailed(was.error());
  Note(*was ? fmt::format("logged out {} at {}", user, t.URL)
            : fmt::format("no cached login of {} at {}", user, t.URL));
  return kExitOK;
}

}  // namespace

void AddLoginCommands(Commands& c) {
  // Bound to the flags below, which live as long as the command tree.
  auto f = std::make_shared<LoginFlags>();
  CLI::App* in = c.Leaf(&c.Root, "login", "log in and keep the token for the next commands (until it expires)",
                        [&c, f](const Context& ctx) { return login(c.G, *f, ctx); });
  in->add_option("--username", f->Username, "the user (else VEXLO_USERNAME, else the context's)");
  CLI::App* out = c.Leaf(&c.Root, "logout", "forget the kept token of the controller and user",
                         [&c, f](const Context&) { return logout(c.G, *f); });
  out->add_option("--username", f->Username, "the user (else VEXLO_USERNAME, else the context's)");
  out->add_flag("--all", f->All, "forget every kept token");
}

}  // namespace vexlo
