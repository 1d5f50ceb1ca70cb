#pragma once
// A response body as the operations see it: read it, close it. An interface so
// tests can make a read fail half-way.

#include "tolvane/v2/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::internal::http {

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to n bytes into buf; 0 means the end of the body.
  [[nodiscard]] virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Releases the body; closing twice is harmless.
  virtual void Close() = 0;
};

// A body over bytes already in memory.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  void Close() override { closed_ = true; }
  [[nodiscard]] bool closed() const { return closed_; }
  // Moves the unread rest out without copying (for decoders reading whole bodies).
  [[nodiscard]] std::string TakeRest();

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// The bytes of a body whose transfer broke off after the headers, followed by
// the error that broke it: Read gives the bytes, then fails with that error.
class CutOffBody final : public Body {
 public:
  CutOffBody(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  void Close() override { closed_ = true; }
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  Error err_;
  bool closed_ = false;
};

// What ReadAll gives: every byte read, and the error that stopped reading
// early (empty when the body was read to its end).
struct ReadResult {
  std::string data;
  Error err;
};
[[nodiscard]] ReadResult ReadAll(Body& body);

// What an attempt keeps of a response body, chosen by its status once the
// final headers are in. Whatever the policy, a body beyond the settings'
// MaxResponseBodySize fails the attempt, unless Keep drops it before that.
struct BodyPolicy {
  // The most bytes kept; the rest is dropped and the transfer stops there, so
  // the connection is not reused. SIZE_MAX: the whole body.
  std::size_t Keep = SIZE_MAX;
  // For a body nobody reads: the transfer stops this long after the headers
  // even if the body goes on (0: no bound of its own).
  std::chrono::milliseconds ReadFor{0};
};
// The policy for a status. Null keeps every byte.
using BodyLimit = std::function<BodyPolicy(long status)>;

// The header lines of a response, in the order received. They are kept as
// they came, in one buffer, and taken apart only when looked up: a reply's
// headers cost one allocation, and most are never asked for.
class Headers {
 public:
  // A line as received: "Name: value", its line break included or not. A
  // line without a colon is kept but names no header.
  void AddLine(std::string_view line) {
    text_.append(line);
    if (line.empty() || line.back() != '\n') text_.push_back('\n');
  }
  void Clear() { text_.clear(); }
  void Reserve(std::size_t bytes) { text_.reserve(bytes); }
  // The first value of header `name` (ASCII case-insensitive), without the
  // blanks around it; nullopt when no line names it.
  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const;

 private:
  std::string text_;  // the lines, each ending in '\n' (libcurl gives no line with one inside)
};

// An HTTP response. The body is open until the owner closes it.
struct Response {
  long StatusCode = 0;
  Headers Header;
  std::unique_ptr<Body> body;  // may be null: a response without a body

  // The first value of header `name` (ASCII case-insensitive), or "".
  [[nodiscard]] std::string GetHeader(std::string_view name) const;
  // Closes the body if there is one; safe to call more than once.
  void Close() const {
    if (body) body->Close();
  }
};

}  // namespace tolvane::internal::http
