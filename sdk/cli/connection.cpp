// Choosing the controller, the region and the credentials of a command.

#include "connection.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "config.hpp"
#include "files.hpp"
#include "tolvane/v2/tolvane.hpp"

namespace vexlo {
namespace {

using namespace tolvane;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

Connection Connect(const Globals& g, const ConnectOptions& opts) {
  const std::string configPath = ConfigPath();
  auto config = LoadConfig(configPath);
  if (!config) Usage(config.error().Message());

  const ContextEntry* context = nullptr;
  const std::string contextName = !g.Context.empty() ? g.Context : config->CurrentContext;
  if (!contextName.empty()) {
    auto it = config->Contexts.find(contextName);
    if (it == config->Contexts.end()) {
      Usage(fmt::format("unknown context \"{}\" (vexlo config get-contexts lists them)", contextName));
    }
    context = &it->second;
  }

  std::string url = !g.URL.empty() ? g.URL : env("VEXLO_BASE_URL");
  if (url.empty() && context != nullptr) url = context->URL;
  if (url.empty()) {
    Usage("no controller: give --url, set VEXLO_BASE_URL or choose a context (vexlo config use-context NAME)");
  }
  url = TrimTrailingSlashes(url);
  // A context's settings, its token above all, belong to its own controller.
  std::string unused;
  if (context != nullptr && TrimTrailingSlashes(context->URL) != url) {
    unused = fmt::format(" (context \"{}\" is for {}, so its settings are not used for {})", contextName,
                         context->URL.empty() ? "no URL" : context->URL, url);
    context = nullptr;
  }

  Connection conn;
  conn.Region = !g.Region.empty() ? g.Region : (context != nullptr ? context->Region : "");
  if (conn.Region.empty() && !opts.RegionOptional) Usage("no region: give --region or set one in the context" + unused);

  auto http = std::make_shared<HTTPClient>();
  http->CAFile = g.CAFile;
  if (!g.RequestTimeout.empty()) http->Timeout = ParseDurationFlag("--request-timeout", g.RequestTimeout);

  std::shared_ptr<AuthProvider> auth;
  const std::string ctxUser = context != nullptr ? context->Username : "";
  auto login = [&](const std::string& user, const std::string& password) {
    auth = NewUsernamePasswordProvider(url, user, password, http);
  };
  if (!g.TokenFile.empty()) {
    auth = NewStaticTokenProvider(ReadTokenFile(g.TokenFile));
  } else if (g.PasswordStdin) {
    const std::string user = !env("VEXLO_USERNAME").empty() ? env("VEXLO_USERNAME") : ctxUser;
    if (user.empty()) Usage("--password-stdin needs a user name: set VEXLO_USERNAME or the context's username");
    std::string password = ReadStdin("--password-stdin");
    password = password.substr(0, password.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) Usage("--password-stdin: standard input holds no password");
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
    Usage(
        "no credentials: use --token-file FILE, --password-stdin, VEXLO_TOKEN, VEXLO_USERNAME with "
        "VEXLO_PASSWORD, or a context with a token (vexlo config set-context NAME --token-stdin)" +
        unused);
  }

  RetryOptions retry = DefaultRetryOptions();
  if (g.Retries >= 0) retry.MaxRetries = g.Retries;
  std::vector<Option> options = {WithHTTPClient(http), WithAuthProvider(auth), WithRetryOptions(retry)};
  if (g.LogHTTP) options.push_back(WithLogger(DefaultLogger()));
  options.insert(options.end(), opts.ClientOptions.begin(), opts.ClientOptions.end());
  conn.Client = NewClient(url, options);
  return conn;
}

}  // namespace vexlo
