#pragma once
// The Client through which every controller operation is called, its
// functional options and its retry settings.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include "tolvane/v2/auth.hpp"
#include "tolvane/v2/client_interface.hpp"
#include "tolvane/v2/context.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/http.hpp"
#include "tolvane/v2/logger.hpp"
#include "tolvane/v2/retry.hpp"
#include "tolvane/v2/observer.hpp"
#include "tolvane/v2/types.hpp"

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::internal::http {
class Transport;    // internal/http/transport.hpp
class SessionPool;  // internal/http/session_pool.hpp
}  // namespace tolvane::internal::http

namespace tolvane {
inline namespace v2 {
class Client;
}
}  // namespace tolvane

namespace tolvane::internal {
// The transport of one operation (client/client_transport.hpp); declared
// here only so that Client can name it its friend.
[[nodiscard]] http::Transport getTransport(const Client& c);
}  // namespace tolvane::internal

namespace tolvane {
inline namespace v2 {

// Connections kept across the operations of a Client (WithConnectionReuse).
struct ConnectionReuseOptions {
  // A connection idle this long is closed.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(90);
  // Idle connections kept to the controller at most, the longest idle closed
  // first; 0 means the number of cores + 1.
  std::size_t MaxIdleConns = 0;
};

class Client;

// Changes a Client under construction; applied once, in order, by NewClient.
using Option = std::function<void(Client&)>;

// The handle for calling the controller. Build it with NewClient or
// NewClientWithCredentials; it is not changed after that (it has no lock, so
// change its fields only while no operation runs). Its operations may be
// called from many threads at once: each call runs on a transport of its own,
// and the calls share the AuthProvider, the Logger and the Observer, which
// must be thread-safe themselves (as the library's are), and with
// WithConnectionReuse the kept connections. The member names shadow the
// types of the same names inside the class, hence the qualified types. Code
// that should also run against a mock in tests takes a ClientInterface.
class Client : public ClientInterface {
 public:
  std::string BaseURL;  // no trailing "/"
  // HTTP settings of every controller call. Their overall timeout (30 s by
  // default) bounds each attempt of each call, so a controller that accepts a
  // connection and never answers cannot hang a call forever; the retry
  // settings and the operation's context bound the call as a whole. Null means
  // the default settings. The login of UsernamePasswordProvider has settings of
  // its own.
  std::shared_ptr<tolvane::HTTPClient> HTTPClient;
  std::shared_ptr<tolvane::AuthProvider> AuthProvider;  // null: no credentials
  RetryOptions RetryOpts;
  std::shared_ptr<tolvane::Logger> Logger;  // null: silent
  // Told about every attempt and the end of every call (observer.hpp). Null:
  // unobserved, at no cost.
  std::shared_ptr<CallObserver> Observer;

  // The controller operations. Each makes one call through a fresh transport
  // and returns what the controller answered, or an error whose chain tells
  // why ("ShowApp failed: HTTP request failed: ..."). IsNotFound() tells a
  // missing resource from other failures.
  // Application operations (apps.cpp).
  [[nodiscard]] Error CreateApp(const Context& ctx, const NewAppInput& input) const override;
  [[nodiscard]] Result<App> ShowApp(const Context& ctx, const AppKey& appKey, const std::string& region) const override;
  [[nodiscard]] Result<std::vector<App>> ShowApps(const Context& ctx, const AppKey& appKey,
                                                  const std::string& region) const override;
  // An answer of 404 counts as success: the application is gone either way.
  [[nodiscard]] Error DeleteApp(const Context& ctx, const AppKey& appKey, const std::string& region) const override;

  // Application instance operations (appinstance.cpp). ShowAppInstance sends
  // appKey in its filter too, as ShowAppInstances does; an empty key filters nothing.
  [[nodiscard]] Error CreateAppInstance(const Context& ctx, const NewAppInstanceInput& input) const override;
  [[nodiscard]] Result<AppInstance> ShowAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                                    const AppKey& appKey, const std::string& region) const override;
  [[nodiscard]] Result<std::vector<AppInstance>> ShowAppInstances(const Context& ctx, const AppInstanceKey& appInstKey,
                                                                  const AppKey& appKey,
                                                                  const std::string& region) const override;
  [[nodiscard]] Error RefreshAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                         const std::string& region) const override;
  // An answer of 404 counts as success: the instance is gone either way.
  [[nodiscard]] Error DeleteAppInstance(const Context& ctx, const AppInstanceKey& appInstKey,
                                        const std::string& region) const override;

  // Cloudlet operations (cloudlet.cpp).
  [[nodiscard]] Result<std::vector<Cloudlet>> ShowCloudlets(const Context& ctx, const CloudletKey& cloudletKey,
                                                            const std::string& region) const override;
  [[nodiscard]] Result<CloudletManifest> GetCloudletManifest(const Context& ctx, const CloudletKey& cloudletKey,
                                                             const std::string& region) const override;
  [[nodiscard]] Result<CloudletResourceUsage> GetCloudletResourceUsage(const Context& ctx,
                                                                       const CloudletKey& cloudletKey,
                                                                       const std::string& region) const override;

  // Formats and logs one line through Logger; nothing when Logger is null.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, const Args&... args) const {
    if (Logger) Logger->Printf(format, fmt::make_format_args(args...));
  }

 private:
  friend Option WithConnectionReuse(ConnectionReuseOptions opts);
  friend tolvane::internal::http::Transport tolvane::internal::getTransport(const Client& c);
  // The connections kept across operations; null without connection reuse.
  // Copies of this Client share them.
  std::shared_ptr<tolvane::internal::http::SessionPool> connections_;
};

// Sets the HTTP settings of the controller calls.
[[nodiscard]] Option WithHTTPClient(std::shared_ptr<tolvane::HTTPClient> client);
// Sets the provider that puts credentials on each request.
[[nodiscard]] Option WithAuthProvider(std::shared_ptr<tolvane::AuthProvider> auth);
// Sets the logger of requests, responses and success lines.
[[nodiscard]] Option WithLogger(std::shared_ptr<tolvane::Logger> logger);
// Sets the retry settings.
[[nodiscard]] Option WithRetryOptions(RetryOptions opts);
// Keeps connections open across the operations of the Client, instead of a
// new connection (and, over HTTPS, a new TLS handshake) for every operation:
// an operation takes an idle connection that an earlier one left, on any
// thread, and leaves it for the next. Idle connections are closed after
// opts.IdleTimeout, beyond opts.MaxIdleConns, and when the Client (with every
// copy of it and every operation still running) has gone away. A kept
// connection found dead before any byte of the request was written on it (the
// controller closed it while it was idle) is replaced without an error or a
// retry. One that the controller closes or resets after the request went out,
// without answering, or one that fails with its request half answered, fails
// the attempt, as without reuse: the request is never sent again unseen, only
// by a retry that the log and the observer show. Once the controller has
// answered over HTTP/2, concurrent operations go out as streams of one
// connection to it. Off by default.
[[nodiscard]] Option WithConnectionReuse(ConnectionReuseOptions opts = {});

// Sets the observer of the calls (observer.hpp); null removes it.
[[nodiscard]] Option WithObserver(std::shared_ptr<CallObserver> observer);

// A client for the controller at baseURL (every trailing "/" removed) with the
// defaults (30-second HTTP timeout, NoAuthProvider, DefaultRetryOptions(), no
// logger), then the options applied in order, so a later one wins. A base URL
// with a query or a fragment, where the operations' paths would end up, fails
// every call at once ("failed to create request: ...") with nothing sent.
[[nodiscard]] std::shared_ptr<Client> NewClient(std::string baseURL, std::vector<Option> options);

// As NewClient, with a UsernamePasswordProvider for username and password as
// the default provider. That provider keeps HTTP settings of its own:
// WithHTTPClient does not reach it, and WithAuthProvider replaces it.
[[nodiscard]] std::shared_ptr<Client> NewClientWithCredentials(std::string baseURL, std::string username,
                                                               std::string password, std::vector<Option> options);

template <typename... Opts>
  requires(std::convertible_to<Opts, Option> && ...)
[[nodiscard]] std::shared_ptr<Client> NewClient(std::string baseURL, Opts&&... options) {
  return NewClient(std::move(baseURL), std::vector<Option>{Option(std::forward<Opts>(options))...});
}

template <typename... Opts>
  requires(std::convertible_to<Opts, Option> && ...)
[[nodiscard]] std::shared_ptr<Client> NewClientWithCredentials(std::string baseURL, std::string username,
                                                               std::string password, Opts&&... options) {
  return NewClientWithCredentials(std::move(baseURL), std::move(username), std::move(password),
                                  std::vector<Option>{Option(std::forward<Opts>(options))...});
}

}  // namespace v2
}  // namespace tolvane

#endif  // TOLVANE_CXX20
