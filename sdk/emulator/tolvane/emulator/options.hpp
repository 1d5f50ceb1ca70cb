#pragma once
// What an emulator is started with and what it counts: its options, the
// fault settings that may change while it runs, the counts of injected
// faults, and the cloudlets it starts with when given no state.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/emulator/records.hpp"
#include "tolvane/v2/error.hpp"
#include "tolvane/v2/manifest.hpp"

namespace tolvane::emulator {

// How ShowApp and ShowAppInst answer: one JSON array, an envelope stream
// ({"data":{record}} one per line), or the two by turns per path, starting
// with the array, so that a client's both decoders run.
enum class ReplyForm { Array, Stream, Alternate };

// What ShowApp and ShowAppInst answer when nothing matches the filter.
enum class NoMatchReply {
  EmptyArray,        // 200 with [] in every reply form (the default)
  NotFoundEnvelope,  // in stream form, one envelope {"result":{"message":"... not found","code":404}}
  NotFoundStatus,    // 404 with {"message":"... not found"}
};

// The kinds of injected faults.
enum class FaultKind {
  Status503,  // 503 with a JSON message; the request is not carried out
  Reset,      // a TCP reset instead of the reply; the request is not carried out
  Cutoff,     // the request carried out, its reply's body cut short of its Content-Length, the connection closed
  Stall,      // nothing is sent for StallDuration, then the connection closes without a reply
  Latency,    // the reply is delayed by LatencyDuration and then served normally
};
[[nodiscard]] std::string_view FaultKindName(FaultKind kind);  // "503", "reset", "cutoff", "stall", "latency"
// The kinds the words of --faults name: "503", "reset", "cutoff", "stall",
// "latency", and "all" for every kind.
[[nodiscard]] Result<std::vector<FaultKind>> ParseFaultKinds(const std::vector<std::string>& words);

// Fault injection on the controller paths, as it may be changed while the
// emulator runs: each request gets a fault with probability Rate, chosen
// evenly among Kinds (empty: every kind). The login is spared unless Login.
struct FaultSettings {
  double Rate = 0;
  std::vector<FaultKind> Kinds;
  std::chrono::nanoseconds Latency = std::chrono::milliseconds(200);  // a latency fault's delay
  std::chrono::nanoseconds Stall = std::chrono::seconds(10);          // a stall's silence
  bool Login = false;
};

struct EmulatorOptions {
  // The state it starts with, in place of the default cloudlets: the records
  // of a manifest (ReadManifest with AllowCloudlets), each App and
  // AppInstance with its region, each instance's app and cloudlet among them.
  // An instance with a "state" keeps it (as SetInstanceState sets one); one
  // without turns Ready as a new one does.
  std::optional<Manifest> InitialState;
  // When set, the state is kept in this SQLite file, each change committed
  // before it is answered, and a restart with the file serves the same
  // state. A new file starts from InitialState (or the default cloudlets); a
  // file that holds a state refuses InitialState. One emulator holds the
  // file at a time.
  std::string StateFilePath;

  // Network. Port 0 lets the kernel pick a free port (see Emulator::Port).
  std::string ListenAddress = "127.0.0.1";
  int Port = 0;

  // HTTPS when a certificate and key are given, as PEM files or as PEM text.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSCertPEM;
  std::string TLSKeyPEM;

  // Credentials. Static bearer tokens that are always accepted, and the one
  // user-name/password pair that /api/v1/login accepts. There are no
  // built-in credentials: with none set, every controller request gets 401
  // unless AllowAnonymous is true.
  std::vector<std::string> Tokens;
  std::string Username;
  std::string Password;
  bool AllowAnonymous = false;
  // Lifetime of tokens issued by the login; zero means they do not expire.
  std::chrono::nanoseconds TokenTTL{0};

  // An instance starts in state "Creating" and turns "Ready" once both hold:
  // it was matched by ReadyAfterPolls ShowAppInst requests (counting the
  // current one) and ReadyAfterDelay has passed since its creation. The
  // default makes it Ready at the first poll.
  int ReadyAfterPolls = 1;
  std::chrono::nanoseconds ReadyAfterDelay{0};
  // When not empty, replaces the two above: the state each ShowAppInst poll
  // of a new instance reports, one per poll, the last one repeated once the
  // list is used up (e.g. Creating, Creating, CreateError).
  std::vector<std::string> InstanceStates;

  ReplyForm Form = ReplyForm::Alternate;
  NoMatchReply NoMatch = NoMatchReply::EmptyArray;

  // Fault injection on the controller paths: each request draws from a
  // generator seeded with Seed (random when unset); with probability
  // FaultRate it gets one fault, chosen evenly among Faults. The login is
  // spared unless FaultLogin is set, because clients send it only once.
  // SetFaults changes them while it runs.
  double FaultRate = 0;
  std::vector<FaultKind> Faults;
  std::chrono::nanoseconds LatencyDuration = std::chrono::milliseconds(200);
  std::chrono::nanoseconds StallDuration = std::chrono::seconds(10);
  std::optional<uint64_t> Seed;
  bool FaultLogin = false;

  // Bodies above this size get 413, however they are framed.
  size_t MaxBodyBytes = 1 << 20;
  // Threads serving the connections. A connection holds none while it waits,
  // so a few serve thousands.
  int Threads = 4;
  // Once a request has begun, its head and then its body must each arrive
  // within this; a connection that takes longer is closed.
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(10);
  // A kept-alive connection that has been idle this long is closed.
  std::chrono::nanoseconds KeepAliveTimeout = std::chrono::seconds(60);

  // When set, each request and its reply are appended to this file as one
  // JSON line, with every secret the emulator knows replaced by "xxxxx".
  // The last 200 are kept in memory either way (GET /_emulator/requests).
  std::string RecordFile;

  // Receives one line per request: method, path, status, elapsed time, and
  // the injected fault if any ("-" as status when no reply was sent). Never a
  // token, password or body. Called on the server's threads, possibly at the
  // same time.
  std::function<void(std::string_view line)> RequestLog;
};

// Counts of injected faults, per kind.
struct FaultStats {
  int64_t Status503 = 0;
  int64_t Reset = 0;
  int64_t Cutoff = 0;
  int64_t Stall = 0;
  int64_t Latency = 0;
  [[nodiscard]] int64_t Total() const { return Status503 + Reset + Cutoff + Stall + Latency; }
};

// The cloudlets an emulator starts with when no InitialState is given, in
// region "EU":
// MarveskOP/Munich (48.1351, 11.5820) and MarveskOP/Lisbon (38.7223, -9.1393).
[[nodiscard]] std::vector<CloudletSeed> DefaultCloudlets();

}  // namespace tolvane::emulator

#endif  // TOLVANE_CXX20
