#pragma once
// Helpers shared by the fuzz targets: the input as text, as a padded buffer
// whose padding ends exactly where the sanitiser can see an over-read, and
// as an HTTP response. Each target runs on the reader's kernel that
// TOLVANE_JSON_KERNEL names (scripts/fuzz replays the corpus on each), and
// ends at once, with kKernelRefused, where this CPU cannot run it.

#include "internal/http/body.hpp"
#include "internal/json/json.hpp"
#include "internal/json/kernel.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::fuzz {

// The exit status of a target started on a kernel it cannot run.
inline constexpr int kKernelRefused = 77;


inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text followed by exactly kPadding bytes of quotes and brackets: a reader
// that looks further than the padding it asked for trips the address
// sanitiser, and one that takes the padding for text finds only noise.
class ExactPadded {
 public:
  explicit ExactPadded(std::string_view text)
      : size_(text.size()), buf_(new char[text.size() + internal::json::kPadding]) {
    if (!text.empty()) std::memcpy(buf_.get(), text.data(), text.size());
    for (std::size_t i = 0; i < internal::json::kPadding; ++i) buf_[size_ + i] = "\"]}\\"[i % 4];
  }
  [[nodiscard]] internal::json::PaddedView View() const {
    return {buf_.get(), size_, size_ + internal::json::kPadding};
  }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> buf_;
};

// A response with status and the input as its buffered body.
inline internal::http::Response ResponseOf(long status, std::string_view body) {
  internal::http::Response resp;
  resp.StatusCode = status;
  resp.body = std::make_unique<internal::http::StringBody>(std::string(body));
  return resp;
}

// The same, but the transfer broke off after the body's bytes.
inline internal::http::Response CutOffResponseOf(long status, std::string_view body) {
  internal::http::Response resp;
  resp.StatusCode = status;
  resp.body = std::make_unique<internal::http::CutOffBody>(std::string(body),
                                                           NewError("transfer closed with 7 bytes remaining to read"));
  return resp;
}

// A broken invariant: report it and abort, so libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const auto& chosen = tolvane::internal::json::ChosenKernel();
  if (!chosen.refusal.empty()) {
    std::fprintf(stderr, "fuzz: %s\n", chosen.refusal.c_str());
    std::exit(tolvane::fuzz::kKernelRefused);
  }
  std::fprintf(stderr, "fuzz: reading on the %.*s kernel\n", static_cast<int>(chosen.name.size()), chosen.name.data());
  return 0;
}

