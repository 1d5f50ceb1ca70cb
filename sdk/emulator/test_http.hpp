#pragma once
// A small libcurl client for the emulator's tests: one request per call,
// loopback only, proxies off.

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::emulator::test {

struct HttpReply {
  CURLcode Code = CURLE_OK;
  long Status = 0;
  std::string Body;
  std::string ContentType;
  std::string Head;   // the status line and header fields as received
  std::string Error;  // libcurl's error text when Code is not CURLE_OK
  std::chrono::milliseconds Elapsed{0};
};

struct HttpRequest {
  std::string Method = "POST";
  std::string Token;  // sent as "Authorization: Bearer <token>" when not empty
  std::string ContentType = "application/json";
  // Complete "Name: value" lines, appended after the headers Send builds itself.
  std::vector<std::string> Headers;
  long TimeoutMs = 10000;
  std::string CAPem;      // trust this certificate for HTTPS
  bool Bodyless = false;  // send no body and no Content-Length
};

// libcurl may deliver a body in several pieces, so this appends. Returning any count other than
// size * n would make libcurl abort the transfer.
inline size_t appendBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

inline HttpReply Send(const std::string& url, std::string_view body, const HttpRequest& r = {}) {
  HttpReply out;
  CURL* h = curl_easy_init();
  char err[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (!r.ContentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + r.ContentType).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  if (!r.Token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + r.Token).c_str());
  for (const auto& extra : r.Headers) headers = curl_slist_append(headers, extra.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, r.TimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.Body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.Head);
  if (!r.Bodyless && r.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (r.Method != "POST" || r.Bodyless) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
  curl_blob blob{};
  if (!r.CAPem.empty()) {
    blob.data = const_cast<char*>(r.CAPem.data());
    blob.len = r.CAPem.size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  const auto start = std::chrono::steady_clock::now();
  out.Code = curl_easy_perform(h);
  out.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.Status);
  char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) out.ContentType = ct;
  out.Error = err;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

// A plain TCP connection to 127.0.0.1, for what libcurl would not send.
class RawConnection {
 public:
  // A failure does not throw: it leaves fd_ at -1, which Connected reports and the destructor
  // skips.
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives until `done` holds for it, the peer closes, or `limit`
  // passes (a zero limit: one look at what has arrived, without waiting).
  template <typename Done>
  std::string ReadUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool last = false; !last && !done(received_) && !Closed;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      last = left.count() <= 0;  // one look without waiting
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0))) <= 0) break;
      char buf[16384];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        Closed = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  // Everything until the peer closes (or `limit` passes).
  std::string ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return ReadUntil([](const std::string&) { return false; }, limit);
  }

  bool Closed = false;  // the peer closed (or reset) the connection

 private:
  int fd_;
  std::string received_;
};

// The non-empty lines of a body.
inline std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    // "a\n\nb" gives "a" and "b": blank lines are dropped and a last line without a newline is
    // kept.
    if (end > start) out.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace tolvane::emulator::test
