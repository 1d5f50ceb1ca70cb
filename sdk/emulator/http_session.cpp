// A connection's session: a chain of asynchronous reads, writes and timers
// on the connection's own strand. The session owns its socket, so a reset or
// a hang-up acts on that connection and no other.

#include "emulator/http_session.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>

#include "emulator/http_request.hpp"

namespace tolvane::emulator::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void Sessions::Track(const std::shared_ptr<SessionBase>& s) {
  std::lock_guard lock(mu_);
  all_[s.get()] = s;
}

void Sessions::Untrack(SessionBase* s) {
  std::lock_guard lock(mu_);
  all_.erase(s);
}

std::vector<std::shared_ptr<SessionBase>> Sessions::Open() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<SessionBase>> open;
  for (auto& [raw, weak] : all_) {
    if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  return open;
}

namespace {

// After a reply that ends the connection, what the client still sends is read
// and dropped for a while, so that closing with unread data does not reset the
// connection before the client has read the reply.
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);

// A status line, the owner's fields and the framing fields.
std::string headerText(const Reply& r, std::optional<std::size_t> length, bool keepAlive, unsigned version) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(r.Status)));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.Status, std::string_view(reason.data(), reason.size()));
  for (const auto& [k, v] : r.Header) out += fmt::format("{}: {}\r\n", k, v);
  out += length ? fmt::format("Content-Length: {}\r\n", *length) : std::string("Transfer-Encoding: chunked\r\n");
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

 public:
  Session(Sessions& sessions, const ServerOptions& opts, Stream stream)
      : sessions_(sessions), opts_(opts), stream_(std::move(stream)), timer_(tcp().get_executor()) {
    error_code ec;
    const auto peer = tcp().socket().remote_endpoint(ec);
    if (!ec) {
      remoteAddress_ = peer.address().to_string();
      remotePort_ = peer.port();
    }
    onChunk_ = [this](std::uint64_t size, beast::string_view extensions, error_code& e) {
      // A size beyond a signed 64-bit length is malformed, not merely large.
      if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        chunkRefusal_ = 400;
        e = bhttp::error::bad_chunk;
        return;
      }
      chunkData_ += size;
      // Extensions count against the body's limit, as its data does.
      chunkedBytes_ += size + extensions.size();
      if (chunkedBytes_ > opts_.MaxBodyBytes) {
        chunkRefusal_ = 413;
        e = bhttp::error::body_limit;
      }
    };
  }
  ~Session() override {
    finish(false);
    sessions_.Untrack(this);
  }

  // What is pending ends with an error, except a write that already went out.
  void Shutdown() override {
    timer_.cancel();
    tcp().close();
  }
  asio::any_io_executor Executor() override { return tcp().get_executor(); }

  void Start() {
    if constexpr (kTLS) {
      tcp().expires_after(opts_.HeadTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->closeNow();
        self->readNext();
      });
    } else {
      readNext();
    }
  }

 private:
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  void readNext() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts_.MaxHeaderBytes, UINT32_MAX)));
    // The body's limit is checked here, for either framing, once the head was seen.
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(onChunk_);
    chunkData_ = 0;
    chunkedBytes_ = 0;
    chunkRefusal_ = 0;
    head_ = RequestHead{};
    headLines_ = LineBlock{};
    seen_ = 0;
    headBytes_ = 0;
    if (buffer_.size() > 0) return readHead();  // a pipelined request is waiting
    // Idle until the first byte of the next request.
    tcp().expires_after(opts_.IdleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->closeNow();
      self->buffer_.commit(n);
      self->readHead();
    });
  }

  void readHead() {
    tcp().expires_after(opts_.HeadTimeout);
    parseHead();
  }

  [[nodiscard]] std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // Reads what the client sent next, then parses it on; the deadline set
  // for the head or the body covers every read of it.
  void readSome(void (Session::*parse)()) {
    const auto size = beast::read_size(buffer_, 65536);
    stream_.async_read_some(buffer_.prepare(size), [self = this->shared_from_this(), parse](error_code ec,
                                                                                            std::size_t n) {
      self->buffer_.commit(n);
      if (ec == beast::error::timeout) return self->abandon();
      if (ec) return self->closeNow();
      ((*self).*parse)();
    });
  }

  // A folded line is looked for in the bytes of the head before the parser,
  // which would join it to the line before, sees them.
  void parseHead() {
    seen_ += headLines_.Feed(buffered().substr(seen_));
    if (headLines_.Folded()) return refuse(400, nullptr);
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    seen_ -= std::min(seen_, used);
    headBytes_ += used;
    if (ec == bhttp::error::need_more) return readSome(&Session::parseHead);
    onHead(ec);
  }

  void onHead(error_code ec) {
    if (ec) return refuse(ec == bhttp::error::header_limit ? 431 : 400, nullptr);
    const auto& req = parser_->get();
    head_.Method = std::string(req.method_string());
    head_.Target = std::string(req.target());
    head_.Path = DecodePath(head_.Target);
    for (const auto& f : req) head_.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    head_.RemoteAddress = remoteAddress_;
    head_.RemotePort = remotePort_;
    if (auto n = parser_->content_length()) head_.ContentLength = *n;
    head_.Chunked = parser_->chunked();
    head_.Received = std::chrono::steady_clock::now();
    keepAlive_ = parser_->keep_alive();
    version_ = req.version();
    if (const int status = TransferCodingRefusal(head_.Header)) return refuse(status, &head_);

    if (opts_.OnHead) {
      if (auto early = opts_.OnHead(head_)) {
        // The body stays unread, so the connection cannot carry another request.
        if (!parser_->is_done()) early->Close = true;
        return act(std::move(*early));
      }
    }
    if (head_.ContentLength && *head_.ContentLength > opts_.MaxBodyBytes) return refuse(413, &head_);
    const auto expect = head_.Get("Expect");
    if (expect && strncasecmp(expect->data(), "100-continue", expect->size()) == 0 && expect->size() == 12 &&
        !parser_->is_done()) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      tcp().expires_after(opts_.WriteTimeout);
      asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this()](error_code e, std::size_t) {
        if (e) return self->closeNow();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onBody();
    tcp().expires_after(opts_.BodyTimeout);
    parser_->eager(true);
    heldChunkLine_ = HeldChunkLine{};
    parseBody();
  }

  void parseBody() {
    if (buffer_.size() == 0) return readSome(&Session::parseBody);
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (chunkRefusal_ != 0) return refuse(chunkRefusal_, &head_);
    if (ec && ec != bhttp::error::need_more) return refuse(ec == bhttp::error::body_limit ? 413 : 400, &head_);
    if (parser_->is_done()) return onBody();
    // Between two chunks' data the parser keeps a line until it ends: its
    // extensions count against the body's limit, the trailer section after
    // the last chunk against the head's, both while they arrive.
    if (head_.Chunked && parser_->get().body().size() == chunkData_) {
      if (used > 0) heldChunkLine_ = HeldChunkLine(chunkData_ > 0);
      heldChunkLine_.Feed(buffered());
      const LineBlock& trailer = heldChunkLine_.Trailer();
      if (chunkedBytes_ + heldChunkLine_.Extension() > opts_.MaxBodyBytes) return refuse(413, &head_);
      if (trailer.Folded()) return refuse(400, &head_);
      if (headBytes_ + trailer.Bytes() > opts_.MaxHeaderBytes) return refuse(431, &head_);
    }
    readSome(&Session::parseBody);
  }

  void onBody() {
    Request request{std::move(head_), parser_->release().body()};
    Reply reply;
    try {
      reply = opts_.OnRequest(request);
    } catch (...) {
      reply = opts_.OnRefused(500, "internal error", &request.Head);
    }
    head_ = std::move(request.Head);
    act(std::move(reply));
  }

  void refuse(int status, const RequestHead* head) {
    const char* message = status == 413   ? "request body too large"
                          : status == 431 ? "request header fields too large"
                          : status == 501 ? "only the chunked transfer coding is implemented"
                                          : "malformed request";
    Reply r = opts_.OnRefused(status, message, head);
    r.Close = true;
    act(std::move(r));
  }

  // A request that did not arrive in time gets no reply; its owner hears of
  // it as of a refusal whose reply went unsent.
  void abandon() {
    reply_ = opts_.OnRefused(408, "request timeout", parser_->is_header_done() ? &head_ : nullptr);
    closeNow();
  }

  void act(Reply reply) {
    reply_ = std::move(reply);
    if (reply_.Delay.count() > 0) {
      timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(reply_.Delay));
      timer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (ec) return;
        self->reply_.Delay = {};
        self->act(std::move(self->reply_));
      });
      return;
    }
    error_code ignored;
    auto& socket = tcp().socket();
    switch (reply_.Action) {
      case Reply::Kind::Reset:
        // A zero linger time makes the close send a reset.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        return closeNow();
      case Reply::Kind::HangUp:
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        return closeNow();
      case Reply::Kind::CutOff:
        keepAlive_ = false;
        out_ = headerText(reply_, reply_.AnnouncedLength, true, version_) + reply_.Body;
        return write([](Session& s) {
          s.finish(true);
          s.closeNow();
        });
      case Reply::Kind::Endless:
        keepAlive_ = false;
        out_ = headerText(reply_, std::nullopt, true, version_);
        return write([](Session& s) { s.writeEndless(); });
      case Reply::Kind::Send:
        keepAlive_ = keepAlive_ && !reply_.Close;
        if (!reply_.Chunked) {
          out_ = headerText(reply_, reply_.Body.size(), keepAlive_, version_);
          if (head_.Method != "HEAD") out_ += reply_.Body;
          return write([](Session& s) { s.replied(); });
        }
        out_ = headerText(reply_, std::nullopt, keepAlive_, version_);
        nextChunk_ = 0;
        return write([](Session& s) { s.writeChunk(); });
    }
  }

  // One write per chunk, then the last chunk.
  void writeChunk() {
    while (nextChunk_ < reply_.Chunks.size() && reply_.Chunks[nextChunk_].empty()) ++nextChunk_;
    if (nextChunk_ == reply_.Chunks.size()) {
      out_ = "0\r\n\r\n";
      return write([](Session& s) { s.replied(); });
    }
    const std::string& chunk = reply_.Chunks[nextChunk_++];
    out_ = fmt::format("{:x}\r\n", chunk.size());
    out_ += chunk;
    out_ += "\r\n";
    write([](Session& s) { s.writeChunk(); });
  }

  // The same chunk again and again, each after Every, until a write fails or
  // the server stops.
  void writeEndless() {
    if (reply_.Every.count() <= 0) return writeEndlessChunk();
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(reply_.Every));
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec) return self->closeNow();
      self->writeEndlessChunk();
    });
  }

  void writeEndlessChunk() {
    out_ = fmt::format("{:x}\r\n", reply_.Body.size()) + reply_.Body + "\r\n";
    write([](Session& s) { s.writeEndless(); });
  }

  template <typename Next>
  void write(Next next) {
    tcp().expires_after(opts_.WriteTimeout);
    asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this(), next](error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      next(*self);
    });
  }

  void replied() {
    finish(true);
    if (keepAlive_) return readNext();
    error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    tcp().expires_after(kDrainTime);
    drain();
  }

  void drain() {
    tcp().async_read_some(asio::buffer(drainBuf_), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainBytes) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    finish(false);
    error_code ignored;
    tcp().socket().close(ignored);
  }

  // Tells the owner once what became of its reply.
  void finish(bool sent) {
    if (!reply_.Done) return;
    auto done = std::move(reply_.Done);
    reply_.Done = nullptr;
    done(sent);
  }

  Sessions& sessions_;
  const ServerOptions& opts_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::function<void(std::uint64_t, beast::string_view, error_code&)> onChunk_;
  std::uint64_t chunkData_ = 0;     // the sizes of the chunks so far
  std::uint64_t chunkedBytes_ = 0;  // and their extensions
  int chunkRefusal_ = 0;
  LineBlock headLines_;
  std::size_t seen_ = 0;  // bytes of the buffer headLines_ has seen
  std::size_t headBytes_ = 0;
  HeldChunkLine heldChunkLine_;
  std::string remoteAddress_;
  int remotePort_ = 0;
  RequestHead head_;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  Reply reply_;
  std::string out_;
  std::size_t nextChunk_ = 0;
  std::array<char, 16384> drainBuf_{};
  std::size_t drained_ = 0;
};

template <typename Stream>
void start(Sessions& sessions, const ServerOptions& opts, Stream stream) {
  auto s = std::make_shared<Session<Stream>>(sessions, opts, std::move(stream));
  sessions.Track(s);
  s->Start();
}

}  // namespace

void StartSession(Sessions& sessions, const ServerOptions& opts, tcp::socket socket, asio::ssl::context* tls) {
  if (tls != nullptr) {
    start(sessions, opts, TLSStream(std::move(socket), *tls));
  } else {
    start(sessions, opts, PlainStream(std::move(socket)));
  }
}

}  // namespace tolvane::emulator::http
