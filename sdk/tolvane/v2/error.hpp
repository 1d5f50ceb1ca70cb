#pragma once
// Error values: cheap, immutable, comparable by identity, with at most one cause.

#include "tolvane/v2/cxx20.hpp"
#ifdef TOLVANE_CXX20

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane {
inline namespace v2 {

class Error;

// One node of an error chain. Subclass it to carry typed data (see APIError);
// find such a node again with As<T>().
class ErrorValue {
 public:
  constexpr ErrorValue() = default;
  constexpr virtual ~ErrorValue() = default;
  // The full text of the error, including the text of its cause.
  [[nodiscard]] virtual std::string Message() const = 0;
  // The wrapped cause, or nullptr.
  [[nodiscard]] virtual const Error* Cause() const { return nullptr; }
};

// An error, or "no error" when empty. Copying shares the node, so identity
// survives copies: Is() compares nodes, never texts.
class [[nodiscard]] Error {
 public:
  constexpr Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> node) : node_(std::move(node)) {}
  // An error whose node lives as long as the program and is never freed. It
  // can be constant-initialised, so a sentinel made this way is valid before
  // any code runs, during other units' static initialisation too.
  explicit constexpr Error(const ErrorValue& permanent) noexcept : permanent_(&permanent) {}

  explicit operator bool() const noexcept { return get() != nullptr; }
  // The error's text; empty for "no error".
  [[nodiscard]] std::string Message() const { return get() != nullptr ? get()->Message() : std::string(); }
  // The wrapped cause; empty when there is none.
  [[nodiscard]] Error Unwrap() const;
  [[nodiscard]] const ErrorValue* get() const noexcept { return node_ ? node_.get() : permanent_; }

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.get() == b.get(); }

 private:
  std::shared_ptr<const ErrorValue> node_;
  const ErrorValue* permanent_ = nullptr;
};

// The node of a sentinel: a fixed text, constant-initialisable.
class PermanentError final : public ErrorValue {
 public:
  explicit constexpr PermanentError(std::string_view text) noexcept : text_(text) {}
  [[nodiscard]] std::string Message() const override { return std::string(text_); }

 private:
  std::string_view text_;
};

// A plain error with a fixed text.
Error NewError(std::string message);
// "prefix: " + cause's text; the cause stays in the chain. A wrap of "no error"
// is a plain error with the prefix alone.
Error Wrap(std::string prefix, Error cause);

// fmt-style helpers: Errorf("login failed with status {}: {}", 401, body).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewError(fmt::format(format, std::forward<Args>(args)...));
}
// Wrapf(cause, "app {}/{}", org, name) gives "app o/n: " + cause.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// Whether target is err itself or anywhere along its chain of causes (by identity).
[[nodiscard]] bool Is(const Error& err, const Error& target);

// The first node of type T along the chain, or nullptr.
template <typename T>
[[nodiscard]] const T* As(const Error& err) {
  for (const ErrorValue* node = err.get(); node != nullptr;) {
    if (const auto* typed = dynamic_cast<const T*>(node)) return typed;
    const Error* cause = node->Cause();
    node = cause != nullptr ? cause->get() : nullptr;
  }
  return nullptr;
}

// The process-wide sentinel that marks a resource the controller does not have.
// Constant-initialised: valid during any unit's static initialisation.
extern const Error ErrResourceNotFound;
// Whether err means not-found: ErrResourceNotFound is err or is in its chain.
[[nodiscard]] bool IsNotFound(const Error& err);

// A value or an error. Operations that return a value return Result<T>.
template <typename T>
using Result = tl::expected<T, Error>;

// Helper for returning an error from a function that returns Result<T>.
inline tl::unexpected<Error> Unexpected(Error err) { return tl::unexpected<Error>(std::move(err)); }

}  // namespace v2
}  // namespace tolvane

template <>
struct fmt::formatter<tolvane::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tolvane::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};

#endif  // TOLVANE_CXX20
