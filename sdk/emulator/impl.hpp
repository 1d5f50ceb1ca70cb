#pragma once
// The emulator's private implementation, behind the public Emulator
// (emulator.cpp) and shared by its units: its lifecycle (impl.cpp), the
// request handlers (handlers.cpp), the admin API (admin.cpp), the state page
// (page.cpp) and fault injection (faults.cpp). Connections are the server's
// (http_server).

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "emulator/http_server.hpp"
#include "emulator/record.hpp"
#include "emulator/state_file.hpp"
#include "emulator/store.hpp"
#include "tolvane/emulator/options.hpp"

namespace tolvane::emulator {

using SteadyClock = std::chrono::steady_clock;

enum class Endpoint {
  Login,
  CreateApp,
  ShowApp,
  DeleteApp,
  CreateAppInst,
  ShowAppInst,
  RefreshAppInst,
  DeleteAppInst,
  ShowCloudlet,
  GetCloudletManifest,
  GetCloudletResourceUsage,
};

// The endpoint a path names, or nullopt.
[[nodiscard]] std::optional<Endpoint> FindEndpoint(std::string_view path);
// Whether a path is the admin API's (under /_emulator/).
[[nodiscard]] bool IsAdminPath(std::string_view path);

struct ScriptedReply {
  int Status;
  std::string Body;
  int Remaining;
};

class EmulatorImpl {
 public:
  explicit EmulatorImpl(EmulatorOptions options);
  ~EmulatorImpl() { Stop(); }
  EmulatorImpl(const EmulatorImpl&) = delete;
  EmulatorImpl& operator=(const EmulatorImpl&) = delete;

  Error Start();
  void Stop();

  // ---- request handling (handlers.cpp)
  // The checks a head passes before its body is read: method, path,
  // credentials, framing and type. A reply when one fails.
  std::optional<http::Reply> OnHead(const http::RequestHead& head);
  http::Reply OnRequest(const http::Request& request);
  http::Reply OnRefused(int status, std::string_view message, const http::RequestHead* head);

  // ---- the admin API (admin.cpp)
  struct AdminRoute {
    std::string_view Method;
    std::string_view Path;
    bool Open;    // served without the controller's token
    bool Logged;  // written to the request log (the changes)
    http::Reply (EmulatorImpl::*Serve)(const http::Request& request);
  };
  // Every admin route: the one table the admin API is served from.
  static const std::vector<AdminRoute>& AdminRoutes();
  // The one check of credentials for the admin routes.
  bool AdminAuthorized(const http::RequestHead& head, const AdminRoute& route);
  std::optional<http::Reply> OnAdminHead(const http::RequestHead& head);
  http::Reply OnAdminRequest(const http::Request& request);
  // A manifest's records added to the state: 400 with its problems.
  Outcome Load(const Manifest& manifest);

  // ---- fault injection (faults.cpp)
  struct Fault {
    FaultKind Kind;
    std::chrono::nanoseconds Delay;  // a stall's or a latency's
  };
  Error SetFaults(FaultSettings settings, std::optional<uint64_t> seed);
  FaultSettings CurrentFaults() const;
  // A fault for the next request, or none; counted.
  std::optional<Fault> DrawFault(bool login);
  // What the fault makes of a request; nullopt: carry the request out, then
  // pass its reply to AfterFault.
  std::optional<http::Reply> BeforeRequest(const Fault& fault);
  void AfterFault(const Fault& fault, http::Reply& reply) const;

  enum class Phase { Starting, Serving, Stopping };

  EmulatorOptions opts_;
  Store store_;
  Error seedError_;  // the seed of the options could not be loaded
  std::unique_ptr<StateFile> stateFile_;
  std::atomic<Phase> phase_{Phase::Starting};
  Recorder recorder_;
  std::atomic<bool> recordFailed_{false};

  mutable std::mutex countMu_;
  std::map<std::string, int64_t> counts_;
  FaultStats faults_;

  std::mutex tokenMu_;  // login tokens and their expiry
  std::unordered_map<std::string, SteadyClock::time_point> tokens_;

  std::mutex hookMu_;  // test hooks
  std::optional<std::string> failNextCreate_;
  std::map<std::string, std::deque<ScriptedReply>> scripted_;

  mutable std::mutex faultMu_;   // the fault settings and their generator
  FaultSettings faultSettings_;  // Kinds never empty
  std::mt19937_64 rng_;
  std::atomic<bool> faulting_{false};  // Rate above 0, read on every request without the lock

  std::atomic<uint64_t> showAppTurn_{0};
  std::atomic<uint64_t> showInstTurn_{0};
  std::string manifestModified_;

  std::unique_ptr<http::Server> server_;
  std::mutex lifecycleMu_;  // Start and Stop may come from different threads
  bool started_ = false;
  int port_ = 0;
  std::string baseURL_;

 private:
  bool authorized(const http::RequestHead& head);
  // Writes the request's log line and its record once its reply is out (or
  // dropped).
  void logWhenDone(http::Reply& reply, const http::RequestHead* head, std::optional<FaultKind> fault,
                   std::string_view body = {});
  http::Reply carryOut(Endpoint ep, const http::Request& request);

  http::Reply login(const std::string& body);
  http::Reply createApp(const std::string& body);
  http::Reply showApp(const std::string& body);
  http::Reply deleteApp(const std::string& body);
  http::Reply createAppInst(const std::string& body);
  http::Reply showAppInst(const std::string& body);
  http::Reply refreshAppInst(const std::string& body);
  http::Reply deleteAppInst(const std::string& body);
  http::Reply showCloudlet(const std::string& body);
  http::Reply getCloudletManifest(const std::string& body);
  http::Reply getCloudletResourceUsage(const std::string& body);

  http::Reply adminHealth(const http::Request& request);
  http::Reply adminReady(const http::Request& request);
  http::Reply adminState(const http::Request& request);
  http::Reply adminReset(const http::Request& request);
  http::Reply adminLoad(const http::Request& request);
  http::Reply adminSetFaults(const http::Request& request);
  http::Reply adminClearFaults(const http::Request& request);
  http::Reply adminInstanceState(const http::Request& request);
  // The state page (page.cpp): its HTML, script, style and icon, and the recent requests it shows.
  http::Reply adminPage(const http::Request& request);
  http::Reply adminRequests(const http::Request& request);
  // Show replies: the records as an array or an envelope stream.
  http::Reply records(std::atomic<uint64_t>& turn, std::vector<std::string> records, std::string_view what) const;
};

// A reply with a JSON body; an error's body is {"message":...}.
[[nodiscard]] http::Reply JSONReply(int status, std::string body);
[[nodiscard]] http::Reply ErrorReply(int status, std::string_view message);
// A stream of JSON values, one per line and one write each.
[[nodiscard]] http::Reply LinesReply(std::vector<std::string> lines);

}  // namespace tolvane::emulator
