// Error values: emptiness, wrapping, comparison by identity and never by text,
// the typed search along a chain, Result, and a sentinel that is valid during
// another unit's static initialisation.

#include "tolvane/v2/error.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

class CodedError final : public ErrorValue {
 public:
  explicit CodedError(int code) : code_(code) {}
  std::string Message() const override { return "coded " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};

// Made during this unit's static initialisation, which may run before that of
// the unit defining the sentinel: a caller's namespace-scope wrap.
const Error kEarlyWrap = Wrap("my cache", ErrResourceNotFound);

TEST(ErrorTest, SentinelIsValidDuringOtherUnitsStaticInitialisation) {
  EXPECT_EQ(kEarlyWrap.Message(), "my cache: resource not found");
  EXPECT_TRUE(IsNotFound(kEarlyWrap));
  EXPECT_TRUE(kEarlyWrap.Unwrap() == ErrResourceNotFound);
}

TEST(ErrorTest, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Unwrap());
}

TEST(ErrorTest, WrapChainsTextAndKeepsCause) {
  Error cause = NewError("boom");
  Error err = Wrap("HTTP request failed", cause);
  Error outer = Wrapf(err, "{} failed", "CreateApp");
  EXPECT_EQ(outer.Message(), "CreateApp failed: HTTP request failed: boom");
  EXPECT_TRUE(outer.Unwrap() == err);
  EXPECT_TRUE(Is(outer, cause));
  EXPECT_TRUE(Is(outer, outer));
  EXPECT_FALSE(Is(cause, outer));
}

TEST(ErrorTest, IsComparesIdentityNeverText) {
  Error lookalike = NewError("resource not found");
  EXPECT_EQ(lookalike.Message(), ErrResourceNotFound.Message());
  EXPECT_FALSE(IsNotFound(lookalike));
  Error wrapped = Wrap("failed to show app", Wrapf(ErrResourceNotFound, "app {}/{} version {} in region {}", "o", "a", "1", "EU"));
  EXPECT_EQ(wrapped.Message(), "failed to show app: app o/a version 1 in region EU: resource not found");
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_TRUE(IsNotFound(ErrResourceNotFound));
  EXPECT_FALSE(IsNotFound(Error()));
}

TEST(ErrorTest, AsFindsTypedNodeAlongChain) {
  Error coded(std::make_shared<CodedError>(7));
  Error err = Wrap("outer", Wrap("inner", coded));
  const auto* found = As<CodedError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 7);
  EXPECT_EQ(err.Message(), "outer: inner: coded 7");
  EXPECT_EQ(As<CodedError>(NewError("plain")), nullptr);
  EXPECT_EQ(As<CodedError>(Error()), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Unexpected(NewError("nope"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nope");
  EXPECT_EQ(fmt::format("x: {}", bad.error()), "x: nope");
}

}  // namespace
}  // namespace tolvane
