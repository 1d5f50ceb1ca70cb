// Making a Client: its options and the defaults it starts with (the transport
// that each operation builds from them is in client_transport.cpp).

#include "tolvane/v2/client.hpp"

#include "internal/http/session_pool.hpp"

#include <utility>

namespace tolvane {
inline namespace v2 {

RetryOptions DefaultRetryOptions() { return RetryOptions{}; }

Option WithHTTPClient(std::shared_ptr<tolvane::HTTPClient> client) {
  return [client = std::move(client)](Client& c) { c.HTTPClient = client; };
}

Option WithAuthProvider(std::shared_ptr<tolvane::AuthProvider> auth) {
  return [auth = std::move(auth)](Client& c) { c.AuthProvider = auth; };
}

Option WithLogger(std::shared_ptr<tolvane::Logger> logger) {
  return [logger = std::move(logger)](Client& c) { c.Logger = logger; };
}

Option WithRetryOptions(RetryOptions opts) {
  return [opts = std::move(opts)](Client& c) { c.RetryOpts = opts; };
}

Option WithConnectionReuse(ConnectionReuseOptions opts) {
  return [opts](Client& c) {
    c.connections_ = std::make_shared<internal::http::SessionPool>(
        internal::http::KeepSettings{.IdleTimeout = opts.IdleTimeout, .MaxIdle = opts.MaxIdleConns});
  };
}

Option WithObserver(std::shared_ptr<CallObserver> observer) {
  return [observer = std::move(observer)](Client& c) { c.Observer = observer; };
}

namespace {

std::shared_ptr<Client> build(std::string baseURL, std::shared_ptr<tolvane::AuthProvider> auth,
                              const std::vector<Option>& options) {
  auto c = std::make_shared<Client>();
  c->BaseURL = TrimTrailingSlashes(std::move(baseURL));
  c->HTTPClient = std::make_shared<tolvane::HTTPClient>();  // 30-second timeout
  c->AuthProvider = std::move(auth);
  c->RetryOpts = DefaultRetryOptions();
  for (const auto& option : options) {
    if (option) option(*c);
  }
  return c;
}

}  // namespace

std::shared_ptr<Client> NewClient(std::string baseURL, std::vector<Option> options) {
  return build(std::move(baseURL), std::make_shared<NoAuthProvider>(), options);
}

std::shared_ptr<Client> NewClientWithCredentials(std::string baseURL, std::string username, std::string password,
                                                 std::vector<Option> options) {
  // The provider gets the untrimmed URL (it trims for itself) and no HTTP
  // settings, so it makes its own.
  auto provider = NewUsernamePasswordProvider(baseURL, std::move(username), std::move(password));
  return build(std::move(baseURL), std::move(provider), options);
}

}  // namespace v2
}  // namespace tolvane
