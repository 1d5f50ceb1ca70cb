// The error values: plain texts, wraps that keep their cause, the comparison
// by identity along the chain, and the not-found sentinel.

#include "tolvane/v2/error.hpp"

namespace tolvane {
// An error is a chain of immutable nodes, each pointing to at most one cause. Wrap puts a node in
// front, Unwrap steps to the next one, and Is walks the whole chain comparing node addresses.
// IsNotFound is that walk with the sentinel as its target.
inline namespace v2 {
namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorValue {
 public:
  WrapError(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string Message() const override { return prefix_ + ": " + cause_.Message(); }
  // Points into this node, so the pointer is valid only while the node lives.
  const Error* Cause() const override { return &cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace

Error Error::Unwrap() const {
  if (get() == nullptr) return {};
  const Error* cause = get()->Cause();
  return cause != nullptr ? *cause : Error();
}

Error NewError(std::string message) { return Error(std::make_shared<TextError>(std::move(message))); }

Error Wrap(std::string prefix, Error cause) {
  if (!cause) return NewError(std::move(prefix));
  return Error(std::make_shared<WrapError>(std::move(prefix), std::move(cause)));
}

bool Is(const Error& err, const Error& target) {
  // The loop cannot match an empty target, so "no error" is handled here: it matches only an empty
  // err.
  if (!target) return !err;
  for (const ErrorValue* node = err.get(); node != nullptr;) {
    if (node == target.get()) return true;
    const Error* cause = node->Cause();
    node = cause != nullptr ? cause->get() : nullptr;
  }
  return false;
}

namespace {
// Defined before the sentinel that stores its address; constinit makes the build fail if either
// would need run-time initialisation.
constinit const PermanentError kNotFound{"resource not found"};
}  // namespace

constinit const Error ErrResourceNotFound{kNotFound};

bool IsNotFound(const Error& err) { return Is(err, ErrResourceNotFound); }

}  // namespace v2
}  // namespace tolvane
