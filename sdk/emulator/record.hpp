#pragma once
// The request record: each request and its reply as one JSON line, with every
// secret the emulator knows replaced by "xxxxx", appended to a file
// (--record) and kept in memory, the last ones, for the state page.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tolvane/v2/error.hpp"

namespace tolvane::emulator {

// What stands for a secret wherever one was.
inline constexpr std::string_view kRedacted = "xxxxx";

// One request as the record keeps it. The texts are taken as they are and
// cleaned by the recorder.
struct Exchange {
  uint64_t Seq = 0;                            // from Recorder::Begin
  std::chrono::system_clock::time_point Time;  // when the request arrived
  std::optional<std::string> Method;           // absent when the head could not be parsed
  std::optional<std::string> Path;
  std::optional<int> Status;  // absent when no reply was sent
  std::chrono::nanoseconds Duration{0};
  std::string Request;  // bodies
  std::string Reply;
  std::optional<std::string> Fault;  // the injected fault's name
  std::string Credential;            // what the request's Authorization field carried, removed too
};

class Recorder {
 public:
  // Each body is cut to this many bytes (after its secrets are removed);
  // the record then gives its size as "request_bytes" or "reply_bytes".
  static constexpr std::size_t kMaxBody = 32 * 1024;
  // The records kept for Recent().
  static constexpr std::size_t kRecent = 200;

  // secrets: the configured tokens and password.
  explicit Recorder(std::vector<std::string> secrets);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends every record from now on to the file at path (created 0600).
  [[nodiscard]] Error Open(const std::string& path);
  // A token the login issued: letters and digits, all of one length.
  void AddIssued(const std::string& token);

  // The next exchange's number, taken when its reply is made: the order in
  // which the requests were taken up, while records are written as their
  // replies end.
  uint64_t Begin() { return ++seq_; }
  // Cleans the exchange, cuts its bodies, and writes it as one line (with one
  // write, so lines from several threads never mix) and keeps it. Fails when
  // the file could not be written.
  Error Add(Exchange e);
  // The kept records as a JSON array, oldest first.
  [[nodiscard]] std::string Recent() const;

  // text with the secrets replaced: the values of the JSON keys "password"
  // and "token" (in any case; also in text that is not valid JSON), and
  // every occurrence of a known secret or of credential, as it is or as
  // escaped in a JSON string.
  [[nodiscard]] std::string Redact(std::string_view text, std::string_view credential = {}) const;

 private:
  void replaceIssued(std::string& text) const;

  std::vector<std::string> secrets_;  // as given and as escaped in JSON

  mutable std::mutex issuedMu_;
  std::unordered_set<std::string> issued_;
  std::deque<std::string> issuedOrder_;  // to forget the oldest
  std::size_t issuedLength_ = 0;

  std::atomic<uint64_t> seq_{0};
  mutable std::mutex mu_;  // the file and the kept records
  int fd_ = -1;
  std::string path_;
  std::deque<std::string> recent_;
};

}  // namespace tolvane::emulator
