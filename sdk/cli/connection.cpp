// Choosing the controller, the region and the credentials of a command, and
// keeping a login's token for the next command.

#include "connection.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "config.hpp"
#include "env.hpp"
#include "errors.hpp"
#include "escape.hpp"
#include "files.hpp"
#include "login_cache.hpp"
#include "report.hpp"
#include "tolvane/v2/tolvane.hpp"
#include "trusted_file.hpp"

namespace vexlo {

using namespace tolvane;

namespace {

// A cached login's token, used while it lasts when there is no password to
// log in again with.
class CachedTokenProvider final : public AuthProvider {
 public:
  CachedTokenProvider(std::string url, std::string user, TokenState state)
      : url_(std::move(url)), user_(std::move(user)), state_(std::move(state)) {}

  Error Attach(const Context&, Request& req) override {
    if (!Current()) return Errorf("the login of {} at {} has ended; log in again with: vexlo login", user_, url_);
    req.SetHeader("Authorization", "Bearer " + state_.Token);
    return {};
  }
  void OnUnauthorized(const Request&) override { dropped_ = true; }

  [[nodiscard]] std::optional<TokenState> Current() const {
    if (dropped_ || std::chrono::system_clock::now() >= state_.Expiry) return std::nullopt;
    return state_;
  }

 private:
  const std::string url_, user_;
  const TokenState state_;
  std::atomic<bool> dropped_{false};
};

std::optional<TokenState> cachedLogin(const std::string& url, const std::string& user) {
  auto cached = CachedLogin(LoginCachePath(), url, user);
  if (!cached) Usage(cached.error().Message());
  return *cached;
}

}  // namespace

class LoginKeeper {
 public:
  LoginKeeper(std::string url, std::string user, std::optional<TokenState> seeded,
              std::function<std::optional<TokenState>()> current)
      : url_(std::move(url)),
        user_(std::move(user)),
        seeded_(seeded ? seeded->Token : ""),
        current_(std::move(current)) {}
  LoginKeeper(const LoginKeeper&) = delete;
  LoginKeeper& operator=(const LoginKeeper&) = delete;

  // The token the login has now (none after a 401) replaces the cached one.
  ~LoginKeeper() {
    const std::optional<TokenState> now = current_();
    if ((now ? now->Token : "") == seeded_) return;
    if (auto kept = StoreLogin(LoginCachePath(), url_, user_, now); !kept) {
      PrintErr(fmt::format("cannot keep the login in the cache: {}", kept.error()));
    }
  }

 private:
  const std::string url_, user_, seeded_;
  const std::function<std::optional<TokenState>()> current_;
};

Target ChooseTarget(const Globals& g) {
  auto config = LoadConfig(ConfigPath());
  if (!config) Usage(config.error().Message());

  Target t;
  t.ConfigPath = ConfigPath();
  const std::string contextName = ChosenContext(g.Context, *config);
  t.ContextName = contextName;
  if (!contextName.empty()) {
    auto it = config->Contexts.find(contextName);
    if (it == config->Contexts.end()) {
      Usage(fmt::format("unknown context \"{}\" (vexlo config get-contexts lists them)", contextName));
    }
    t.Context = it->second;
  }

  t.URL = !g.URL.empty() ? g.URL : Env("VEXLO_BASE_URL");
  t.URLFrom = !g.URL.empty() ? "--url" : "VEXLO_BASE_URL";
  if (t.URL.empty() && t.Context) {
    t.URL = t.Context->URL;
    t.URLFrom = fmt::format("context \"{}\" in {}", contextName, t.ConfigPath);
  }
  if (t.URL.empty()) {
    Usage("no controller: give --url, set VEXLO_BASE_URL or choose a context (vexlo config use-context NAME)");
  }
  t.URL = TrimTrailingSlashes(t.URL);
  // A context's settings, its token above all, belong to its own controller.
  if (t.Context && TrimTrailingSlashes(t.Context->URL) != t.URL) {
    t.Unused = fmt::format(" (context \"{}\" is for {}, so its settings are not used for {})", contextName,
                           t.Context->URL.empty() ? "no URL" : t.Context->URL, t.URL);
    t.Context.reset();
  }
  return t;
}

std::shared_ptr<HTTPClient> HTTPSettings(const Globals& g) {
  auto http = std::make_shared<HTTPClient>();
  if (!g.CAFile.empty()) CheckInputFile("--ca-file", g.CAFile);
  http->CAFile = g.CAFile;
  if (!g.RequestTimeout.empty()) http->Timeout = ParseDurationFlag("--request-timeout", g.RequestTimeout);
  return http;
}

Connection Connect(const Globals& g, const ConnectOptions& opts) {
  const Target t = ChooseTarget(g);
  const std::string& url = t.URL;
  const ContextEntry* context = t.Context ? &*t.Context : nullptr;

  Connection conn;
  conn.Region = !g.Region.empty() ? g.Region : Env("VEXLO_REGION");
  if (conn.Region.empty() && context != nullptr) conn.Region = context->Region;
  if (conn.Region.empty() && !opts.RegionOptional) {
    Usage("no region: give --region, set VEXLO_REGION or set one in the context" + t.Unused);
  }

  auto http = HTTPSettings(g);

  std::shared_ptr<AuthProvider> auth;
  const std::string ctxUser = context != nullptr ? context->Username : "";
  // A login starts from the token of the last one while it lasts.
  auto login = [&](const std::string& user, const std::string& password) {
    auto provider = NewUsernamePasswordProvider(url, user, password, http);
    const auto cached = cachedLogin(url, user);
    if (cached) provider->SeedToken(*cached);
    conn.Login = std::make_shared<LoginKeeper>(url, user, cached, [provider] { return provider->CurrentToken(); });
    auth = provider;
  };
  const std::string envUser = Env("VEXLO_USERNAME");
  const std::string user = !envUser.empty() ? envUser : ctxUser;
  std::optional<TokenState> cached;
  // Where the credentials came from and how to give others, for the hint of a refusal.
  Origin origin;
  origin.URLFrom = t.URLFrom;
  auto from = [&origin](std::string what, std::string fix) {
    origin.Credentials = std::move(what);
    origin.CredentialsFix = std::move(fix);
  };
  const std::string& contextName = t.ContextName;
  const std::string& configPath = t.ConfigPath;
  const std::string contextFix = fmt::format("vexlo config set-context {} --token-stdin replaces it", contextName);
  if (!g.TokenFile.empty()) {
    auth = NewStaticTokenProvider(ReadTokenFile(g.TokenFile));
    from("--token-file " + g.TokenFile, "put a valid token into that file");
  } else if (g.PasswordStdin) {
    if (user.empty()) Usage("--password-stdin needs a user name: set VEXLO_USERNAME or the context's username");
    std::string password = ReadStdin("--password-stdin");
    password = password.substr(0, password.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) Usage("--password-stdin: standard input holds no password");
    login(user, password);
    from(fmt::format("--password-stdin, as user {}", user),
         "check the password and the user name (VEXLO_USERNAME, else the context's username)");
  } else if (!Env("VEXLO_TOKEN").empty()) {
    auth = NewStaticTokenProvider(Env("VEXLO_TOKEN"));
    from("VEXLO_TOKEN", "set a valid token there, or unset it to use --token-file or the context's");
  } else if (!envUser.empty() && !Env("VEXLO_PASSWORD").empty()) {
    login(envUser, Env("VEXLO_PASSWORD"));
    from(fmt::format("VEXLO_USERNAME ({}) and VEXLO_PASSWORD", envUser), "check those two variables");
  } else if (context != nullptr && !context->Token.empty()) {
    auth = NewStaticTokenProvider(context->Token);
    from(fmt::format("the token of context \"{}\" in {}", contextName, configPath), contextFix);
  } else if (!ctxUser.empty() && !Env("VEXLO_PASSWORD").empty()) {
    login(ctxUser, Env("VEXLO_PASSWORD"));
    from(fmt::format("context \"{}\" (user {}) and VEXLO_PASSWORD", contextName, ctxUser),
         fmt::format("check VEXLO_PASSWORD, or set the user with vexlo config set-context {} --username NAME",
                     contextName));
  } else if (!user.empty() && (cached = cachedLogin(url, user))) {
    auto provider = std::make_shared<CachedTokenProvider>(url, user, *cached);
    conn.Login = std::make_shared<LoginKeeper>(url, user, cached, [provider] { return provider->Current(); });
    auth = provider;
    from(fmt::format("the kept login of user {}", user), "log in again with: vexlo login");
  } else {
    Usage(
        "no credentials: use --token-file FILE, --password-stdin, VEXLO_TOKEN, VEXLO_USERNAME with "
        "VEXLO_PASSWORD, a context with a token (vexlo config set-context NAME --token-stdin), or log in "
        "(vexlo login)" +
        t.Unused);
  }

  RetryOptions retry = DefaultRetryOptions();
  if (g.Retries >= 0) retry.MaxRetries = g.Retries;
  origin.URL = url;
  origin.CAFile = g.CAFile;
  SetOrigin(std::move(origin));
  std::vector<Option> options = {WithHTTPClient(http), WithAuthProvider(auth), WithRetryOptions(retry),
                                 WithObserver(NewCallObserver(retry.MaxRetries + 1, g.Quiet))};
  if (g.LogHTTP) options.push_back(WithLogger(EscapingLogger()));
  options.insert(options.end(), opts.ClientOptions.begin(), opts.ClientOptions.end());
  conn.Client = NewClient(url, options);
  return conn;
}

}  // namespace vexlo
