#pragma once
// A response body whose connection breaks part-way.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "internal/http/body.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::testing {

// Hands out its bytes a few at a time (so readers meet short reads), then
// fails with err instead of reaching the end. Counts the calls to Close.
class FailingBody final : public internal::http::Body {
 public:
  explicit FailingBody(std::string data, Error err = NewError("connection reset by peer"))
      : data_(std::move(data)), err_(std::move(err)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) return Unexpected(err_);
    const std::size_t k = std::min({n, data_.size() - pos_, kPiece});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override { ++Closes; }
  int Closes = 0;

 private:
  static constexpr std::size_t kPiece = 3;
  std::string data_;
  std::size_t pos_ = 0;
  Error err_;
};

}  // namespace tolvane::testing
