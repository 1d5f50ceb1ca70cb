#pragma once
// GoogleMock matchers for Error values and for Result<T>.
//
//   EXPECT_THAT(err, HasMessage("HTTP request failed: context canceled"));
//   EXPECT_THAT(result, MessageHasSubstr("giving up after 4 attempt(s)"));
//   EXPECT_THAT(err, IsError(tolvane::Canceled));   // identity along the chain, via Is()
//   EXPECT_THAT(result, IsOk());

#include "tolvane/v2/error.hpp"

#include <gmock/gmock.h>

#include <ostream>
#include <string>

namespace tolvane {
inline namespace v2 {

// Lets GoogleTest print an Error in failure messages.
inline void PrintTo(const Error& err, std::ostream* os) {
  if (err) {
    *os << "Error(\"" << err.Message() << "\")";
  } else {
    *os << "no error";
  }
}

// And a Result, found through its error type.
template <typename T>
void PrintTo(const tl::expected<T, Error>& result, std::ostream* os) {
  if (result) {
    *os << "a value: " << ::testing::PrintToString(*result);
  } else {
    PrintTo(result.error(), os);
  }
}

}  // namespace v2
}  // namespace tolvane

namespace tolvane::testing {

// The error an Error or a Result holds (empty for success).
inline Error ErrorOf(const Error& err) { return err; }
template <typename T>
Error ErrorOf(const Result<T>& result) {
  return result ? Error() : result.error();
}

MATCHER(IsOk, negation ? "is an error" : "is no error") {
  Error err = ErrorOf(arg);
  if (err) *result_listener << "the error is \"" << err.Message() << "\"";
  return !err;
}

MATCHER_P(HasMessage, text,
          std::string(negation ? "has no error with message \"" : "is an error with message \"") + text + "\"") {
  Error err = ErrorOf(arg);
  if (!err) {
    *result_listener << "there is no error";
    return false;
  }
  *result_listener << "the message is \"" << err.Message() << "\"";
  return err.Message() == std::string(text);
}

MATCHER_P(MessageHasSubstr, text,
          std::string(negation ? "is no error whose message contains \"" : "is an error whose message contains \"") +
              text + "\"") {
  Error err = ErrorOf(arg);
  if (!err) {
    *result_listener << "there is no error";
    return false;
  }
  *result_listener << "the message is \"" << err.Message() << "\"";
  return err.Message().find(std::string(text)) != std::string::npos;
}

MATCHER_P(IsError, target,
          std::string(negation ? "does not have \"" : "has \"") + target.Message() + "\" in its chain of causes") {
  Error err = ErrorOf(arg);
  if (!err) {
    *result_listener << "there is no error";
    return false;
  }
  *result_listener << "the message is \"" << err.Message() << "\"";
  return Is(err, target);
}

}  // namespace tolvane::testing

// The matchers by their short names, GoogleMock's that the tests use and
// these: a test file says `using namespace tolvane::testing::matchers;` once
// instead of a list of using-declarations.
namespace tolvane::testing::matchers {
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;
using tolvane::testing::HasMessage;
using tolvane::testing::IsError;
using tolvane::testing::IsOk;
using tolvane::testing::MessageHasSubstr;
}  // namespace tolvane::testing::matchers
