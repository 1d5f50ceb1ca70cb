#pragma once
// What the HTTP server and its owner exchange: a request's head and body as
// parsed, the reply the owner makes of it (faults included), and the
// server's options with the owner's callbacks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::emulator::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request's line and header fields, as parsed.
struct RequestHead {
  std::string Method;
  std::string Target;  // as on the request line
  std::string Path;    // the target without its query, %XX escapes decoded
  Fields Header;       // in the order received
  std::string RemoteAddress;
  int RemotePort = 0;
  std::optional<uint64_t> ContentLength;
  bool Chunked = false;
  std::chrono::steady_clock::time_point Received;  // when the head had been read

  // The first value of a field (ASCII case-insensitive), or nullopt.
  [[nodiscard]] std::optional<std::string_view> Get(std::string_view name) const;
};

struct Request {
  RequestHead Head;
  std::string Body;
};

// What to do with a request.
struct Reply {
  enum class Kind {
    Send,    // status, fields and body (or chunks)
    CutOff,  // status and fields announcing AnnouncedLength body bytes, then Body only, then the connection closes
    Reset,   // no reply: the connection is reset (TCP RST)
    HangUp,  // no reply: the connection is closed (FIN)
    Endless,  // status and fields, then Body as a chunk again and again, each after Every, until the client goes
  };
  Kind Action = Kind::Send;
  int Status = 200;
  Fields Header;
  std::string Body;
  // With Chunked, the body goes out in chunked coding, one write per chunk.
  bool Chunked = false;
  std::vector<std::string> Chunks;
  std::size_t AnnouncedLength = 0;  // CutOff only
  std::chrono::nanoseconds Every{0};  // Endless only
  // Waited before acting; Stop cuts it short (and drops the reply).
  std::chrono::nanoseconds Delay{0};
  bool Close = false;  // close the connection after this reply
  // Called once the reply is out (true) or when there was none to send (false).
  std::function<void(bool sent)> Done;
};

struct ServerOptions {
  std::string Address = "127.0.0.1";
  int Port = 0;  // 0: a free port
  // HTTPS with this PEM certificate chain and key when both are set.
  std::string CertPEM;
  std::string KeyPEM;
  int Threads = 4;

  // The request line and fields, with the trailer fields after a chunked
  // body; larger gets 431.
  std::size_t MaxHeaderBytes = 16 * 1024;
  // However it is framed, chunk extensions included; larger gets 413.
  std::size_t MaxBodyBytes = 1 << 20;
  // A kept-alive connection with no request begun for this long is closed.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(60);
  // Limits for a request's head once its first byte arrived, for its body,
  // and for writing a reply; a connection over one is closed.
  std::chrono::nanoseconds HeadTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds BodyTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);

  // Sees each head before its body is read; a reply given here answers the
  // request without reading its body.
  std::function<std::optional<Reply>(const RequestHead& head)> OnHead;
  // Answers a whole request.
  std::function<Reply(const Request& request)> OnRequest;
  // The reply to a request the server refuses by itself (400 for bad
  // framing, 413, 431, 501 for a transfer coding other than chunked); head
  // is null when none could be parsed. A request that did not arrive in time
  // comes here with 408, and its reply is not sent: its Done hears false.
  std::function<Reply(int status, std::string_view message, const RequestHead* head)> OnRefused;
};

}  // namespace tolvane::emulator::http
