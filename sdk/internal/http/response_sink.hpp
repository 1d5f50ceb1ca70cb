#pragma once
// What libcurl hands over of one hop's answer, collected by its header and
// body callbacks: the final status line and header block, and as much of the
// body as the status's policy keeps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/body.hpp"

namespace tolvane::internal::http {

// No exception leaves a callback: an allocation failure ends the transfer and
// is reported after it.
struct ResponseSink {
  const BodyLimit* Limit = nullptr;
  std::size_t MaxBody = SIZE_MAX;  // the settings' MaxResponseBodySize
  long Status = 0;
  Headers Header;
  bool HeadersDone = false;  // the final header block has ended
  // When it ended; set only for a body that is read for a bounded time.
  std::chrono::steady_clock::time_point HeadersAt{};
  std::string Data;
  BodyPolicy Policy;
  bool PolicyKnown = false;
  bool Truncated = false;  // we stopped reading on purpose
  bool TooLarge = false;   // the body went beyond MaxBody
  bool OutOfMemory = false;

  // Whether the answer is a redirect that names where it points. Looked up
  // only for a redirect's status: other replies never ask.
  [[nodiscard]] bool IsRedirect() const;

  // libcurl's CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION, with the sink
  // as their data.
  static std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* self) noexcept;
  static std::size_t onWrite(char* p, std::size_t size, std::size_t n, void* self) noexcept;

 private:
  void header(std::string_view line);
  void choosePolicy();
};

}  // namespace tolvane::internal::http
