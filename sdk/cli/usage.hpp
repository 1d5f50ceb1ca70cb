#pragma once
// The usage error: input that cannot be used, refused with exit 2 before
// anything is sent.

#include <string>
#include <utility>

namespace vexlo {

struct UsageError {
  std::string Message;
};

[[noreturn]] inline void Usage(std::string message) { throw UsageError{std::move(message)}; }

}  // namespace vexlo
