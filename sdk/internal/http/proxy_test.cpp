// Proxy selection from the environment, and that the transport applies it.

#include "internal/http/proxy.hpp"

#include "internal/http/session.hpp"
#include "internal/http/transport.hpp"
#include "testing/connect_proxy.hpp"
#include "testing/matchers.hpp"
#include "testing/perform.hpp"
#include "testing/scripted_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace tolvane::internal::http {
namespace {

using Env = std::map<std::string, std::string>;

// Feeds the map through the lookup, so the cases neither read nor change the process environment.
// The lambda borrows env, which is enough because FromEnvironment calls it only before returning.
ProxyConfig fromEnv(const Env& env) {
  return ProxyConfig::FromEnvironment([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Each case runs the whole path from variables to the chosen proxy. In the last one no entry may
// match or end the search: the empty one and ":80" are skipped, "[]" is no address and no suffix
// of the host, /99 exceeds the 32 bits of IPv4, and "*." shrinks to ".", which only a host ending
// in a dot would match.
TEST(ProxyTest, SelectionRules) {
  const std::string P = "http://proxy:3128";
  struct Case {
    const char* name;
    Env env;
    const char* scheme;
    const char* host;
    // 0 stands for a URL without a port, which ProxyFor turns into 443 or 80.
    int port;
    // The exact proxy text expected, or "" for a direct connection.
    std::string want;
  } cases[] = {
      {"no variables", {}, "http", "example.com", 0, ""},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", P}}, "http", "example.com", 0, P},
      {"http_proxy for http", {{"http_proxy", P}}, "http", "example.com", 0, P},
      {"upper case wins", {{"HTTP_PROXY", P}, {"http_proxy", "http://lower:1"}}, "http", "example.com", 0, P},
      {"empty upper case counts as unset", {{"HTTP_PROXY", ""}, {"http_proxy", P}}, "http", "example.com", 0, P},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", P}, {"https_proxy", "http://lower:1"}}, "https", "example.com", 0, P},
      {"https_proxy for https", {{"https_proxy", P}}, "HTTPS", "example.com", 0, P},
      {"HTTP_PROXY not for https", {{"HTTP_PROXY", P}}, "https", "example.com", 0, ""},
      {"HTTPS_PROXY not for http", {{"HTTPS_PROXY", P}}, "http", "example.com", 0, ""},
      {"CGI ignores HTTP_PROXY", {{"HTTP_PROXY", P}, {"REQUEST_METHOD", "GET"}}, "http", "example.com", 0, ""},
      {"CGI keeps http_proxy", {{"http_proxy", P}, {"REQUEST_METHOD", "GET"}}, "http", "example.com", 0, P},
      {"CGI keeps HTTPS_PROXY", {{"HTTPS_PROXY", P}, {"REQUEST_METHOD", "GET"}}, "https", "example.com", 0, P},
      {"ALL_PROXY ignored", {{"ALL_PROXY", P}, {"all_proxy", P}}, "https", "example.com", 0, ""},
      {"other schemes never", {{"HTTP_PROXY", P}, {"HTTPS_PROXY", P}}, "ftp", "example.com", 0, ""},
      {"localhost never", {{"HTTP_PROXY", P}}, "http", "LocalHost", 8080, ""},
      {"127.x never", {{"HTTP_PROXY", P}}, "http", "127.5.6.7", 0, ""},
      {"::1 never", {{"HTTP_PROXY", P}}, "http", "[::1]", 0, ""},
      {"NO_PROXY host", {{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "http", "example.com", 0, ""},
      {"NO_PROXY host covers subdomains", {{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "http", "a.example.com", 0,
       ""},
      {"NO_PROXY host is not a bare suffix", {{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "http", "myexample.com",
       0, P},
      {"leading dot: subdomains only", {{"HTTP_PROXY", P}, {"NO_PROXY", ".example.com"}}, "http", "example.com", 0, P},
      {"leading dot: subdomain", {{"HTTP_PROXY", P}, {"NO_PROXY", ".example.com"}}, "http", "a.example.com", 0, ""},
      {"star dot like leading dot", {{"HTTP_PROXY", P}, {"NO_PROXY", "*.example.com"}}, "http", "example.com", 0, P},
      {"star", {{"HTTPS_PROXY", P}, {"NO_PROXY", "*"}}, "https", "example.com", 0, ""},
      {"list with blanks and case", {{"HTTP_PROXY", P}, {"NO_PROXY", " other.org , Example.COM "}}, "http",
       "EXAMPLE.com", 0, ""},
      {"lower no_proxy", {{"HTTP_PROXY", P}, {"no_proxy", "example.com"}}, "http", "example.com", 0, ""},
      {"upper NO_PROXY wins", {{"HTTP_PROXY", P}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}}, "http",
       "example.com", 0, P},
      {"entry with the port", {{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "http", "example.com", 8080, ""},
      {"entry with another port", {{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "http", "example.com", 0, P},
      {"default port of https", {{"HTTPS_PROXY", P}, {"NO_PROXY", "10.1.1.1:443"}}, "https", "10.1.1.1", 0, ""},
      {"IP entry", {{"HTTP_PROXY", P}, {"NO_PROXY", "10.1.1.1"}}, "http", "10.1.1.1", 9000, ""},
      {"IPv6 entry with port", {{"HTTPS_PROXY", P}, {"NO_PROXY", "[2001:db8::1]:8443"}}, "https", "[2001:db8::1]",
       8443, ""},
      {"IPv6 entry without port", {{"HTTPS_PROXY", P}, {"NO_PROXY", "2001:db8::1"}}, "https", "[2001:db8::1]", 0, ""},
      {"CIDR inside", {{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "10.200.3.4", 0, ""},
      {"CIDR outside", {{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "11.0.0.1", 0, P},
      {"CIDR is not a domain", {{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "example.com", 0, P},
      {"malformed entries skipped", {{"HTTP_PROXY", P}, {"NO_PROXY", ",:80,[],10.0.0.0/99,*."}}, "http", "example.com",
       0, P},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
    // which one failed.
    EXPECT_EQ(ProxyFor(fromEnv(c.env), c.scheme, c.host, c.port), c.want) << c.name;
  }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because setenv may invalidate the
  // pointer getenv returned.
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Restores newest first, so that a variable set twice ends with its original value: if "a" was
    // replaced by "b" and then "c", the list holds "a", "b", and going backwards writes "b", then
    // "a".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        // The variable did not exist before; setting it to "" instead would leave a trace that
        // getenv can see.
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // In the order of the Set calls; nullopt marks a variable that was not set, as opposed to one
  // that was empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Uses the real process environment, unlike the table above, since the transport here is given no
// proxy settings of its own.
TEST(ProxyTest, TransportSendsThroughTheProxyFromTheEnvironment) {
  tolvane::testing::ScriptedServer proxy;
  proxy.SetDefault([](const tolvane::testing::RecordedRequest&) { return tolvane::testing::Reply(200, "{}"); });
  ScopedEnv env;
  env.Set("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.Port()));
  // Both spellings are emptied, because an empty NO_PROXY makes FromEnvironment fall back to
  // no_proxy, and an exclusion set on the machine running the test could then bypass the proxy.
  env.Set("NO_PROXY", "");
  env.Set("no_proxy", "");

  RetryOptions opts;
  // With no retries, one call makes one attempt, which the request counts below depend on.
  opts.MaxRetries = 0;
  auto resp =
      NewTransport(opts, nullptr, nullptr)->CallEncoded(Background(), "POST", "http://controller.invalid/x", "{}");
  ASSERT_THAT(resp, tolvane::testing::IsOk());
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "http://controller.invalid/x");  // the absolute form a proxy receives
  EXPECT_EQ(seen[0].Body, "{}");

  // Loopback goes direct even so: the proxy sees nothing more.
  tolvane::testing::ScriptedServer direct;
  direct.Script("/y", {tolvane::testing::Reply(200, "{}")});
  // HTTP_PROXY is still set here, so it is the loopback rule in ProxyFor that keeps this request
  // away from the proxy.
  resp = NewTransport(opts, nullptr, nullptr)->CallEncoded(Background(), "POST", direct.URL("/y"), "{}");
  ASSERT_THAT(resp, tolvane::testing::IsOk());
  // The one request is that of the first call.
  EXPECT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(direct.RequestCount(), 1u);
}

// Behind an HTTPS proxy only the controller's own answer is a response: a
// refused tunnel, an untrusted certificate inside it and a connection the
// controller drops are transport errors, retried and then given up on.
TEST(ProxyTest, FailuresThroughATunnelAreTransportErrors) {
  using tolvane::testing::ConnectProxy;
  using tolvane::testing::Reply;
  using tolvane::testing::ScriptedServer;
  struct Case {
    const char* name;
    ConnectProxy::Mode mode;
    tolvane::testing::Answer answer;
    // Whether the client is given the server's certificate as a CA; without it the handshake
    // inside the tunnel has to fail.
    bool trusted;
    // Otherwise the libcurl error text that ends the message.
    std::string want;  // "" for success
  } cases[] = {
      {"tunnel works", ConnectProxy::Mode::Tunnel, Reply(201, "{}"), true, ""},
      {"proxy refuses CONNECT", ConnectProxy::Mode::Refuse, Reply(200, "{}"), true,
       "CONNECT tunnel failed, response 403"},
      {"untrusted certificate", ConnectProxy::Mode::Tunnel, Reply(200, "{}"), false,
       "SSL certificate problem: self-signed certificate"},
      {"controller drops the connection", ConnectProxy::Mode::Tunnel, tolvane::testing::ResetConnection(), true,
       "Empty reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(ScriptedServer::Options{.TLS = true});
    server.Script("/x", {c.answer});
    ConnectProxy proxy(c.mode);
    ScopedEnv env;
    env.Set("HTTPS_PROXY", proxy.URL());
    env.Set("NO_PROXY", "");
    env.Set("no_proxy", "");
    auto settings = std::make_shared<HTTPClient>();
    if (c.trusted) settings->CAPem = server.CertificatePEM();
    RetryOptions opts;
    // One retry makes two attempts, hence "after 2 attempt(s)" and the two CONNECT lines expected
    // below. The short delay keeps the wait between them small.
    opts.MaxRetries = 1;
    opts.InitialDelay = std::chrono::milliseconds(1);
    // The host is a name rather than a loopback address, as ProxyFor would send the latter direct
    // and no tunnel would be opened.
    const std::string url = "https://controller.test:" + std::to_string(server.Port()) + "/x";

    auto resp = NewTransport(opts, nullptr, nullptr, settings)->CallEncoded(Background(), "POST", url, "{}");
    // The CONNECT line carries the host name unresolved: looking it up is left to the proxy.
    const std::string connect = "CONNECT controller.test:" + std::to_string(server.Port()) + " HTTP/1.1";
    if (c.want.empty()) {
      ASSERT_THAT(resp, tolvane::testing::IsOk());
      EXPECT_EQ(resp->StatusCode, 201);
      EXPECT_EQ(proxy.RequestLines(), std::vector<std::string>{connect});
      continue;
    }
    // The outer part reports the call and its number of attempts, the part after it the error of
    // the last attempt.
    EXPECT_THAT(resp, tolvane::testing::HasMessage("HTTP request failed: POST " + url +
                                                   " giving up after 2 attempt(s): POST " + url + ": " + c.want));
    // Each attempt asks for a tunnel of its own, so a failed one is not reused by the retry.
    EXPECT_EQ(proxy.RequestLines(), (std::vector<std::string>{connect, connect}));
  }
}

// Each hop of a redirect goes the way its own URL calls for: from a proxied
// host to a direct one and back.
TEST(ProxyTest, RedirectsChooseTheProxyOfEachHop) {
  using tolvane::testing::ConnectProxy;
  using tolvane::testing::Reply;
  using tolvane::testing::ScriptedServer;
  ScriptedServer first(ScriptedServer::Options{.TLS = true});
  ScriptedServer second(ScriptedServer::Options{.TLS = true});
  HTTPClient settings;
  // PEM certificates can be joined into one bundle; both are needed because each case speaks TLS
  // to both servers.
  settings.CAPem = first.CertificatePEM() + second.CertificatePEM();
  // Builds a URL that goes through the proxy, where the server's own URL() leads to loopback and
  // so goes direct.
  auto proxied = [](const ScriptedServer& s, const char* path) {
    return "https://controller.test:" + std::to_string(s.Port()) + path;
  };
  struct Case {
    const char* name;
    std::string url;
    std::string location;
    // Only the proxied hop shows up here; a tunnel for the direct one would be an extra line and
    // fail the comparison.
    std::vector<std::string> wantTunnels;
  } cases[] = {
      {"proxied to direct", proxied(first, "/old"), second.URL("/new"),
       {"CONNECT controller.test:" + std::to_string(first.Port()) + " HTTP/1.1"}},
      {"direct to proxied", first.URL("/old"), proxied(second, "/new"),
       {"CONNECT controller.test:" + std::to_string(second.Port()) + " HTTP/1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 307 keeps the method and the body, so the second server is sent the POST again.
    first.Script("/old", {Reply(307).WithHeader("Location", c.location)});
    second.Script("/new", {Reply(200, "{}")});
    // Both cases share the servers, so without this the second case would count two requests to
    // "/new".
    second.ClearRequests();
    // A fresh proxy for each case starts with no recorded request lines.
    ConnectProxy proxy;
    // The proxy settings are passed in directly, so this test needs no ScopedEnv.
    Session session(settings, PoolSettings{}, ProxyConfig{.HTTPProxy = "", .HTTPSProxy = proxy.URL(), .NoProxy = ""});
    auto resp = tolvane::testing::Perform(session, Background(), Request("POST", c.url, "{}"));
    ASSERT_THAT(resp, tolvane::testing::IsOk());
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(second.Requests("/new").size(), 1u);
    EXPECT_EQ(proxy.RequestLines(), c.wantTunnels);
  }
}

}  // namespace
}  // namespace tolvane::internal::http
