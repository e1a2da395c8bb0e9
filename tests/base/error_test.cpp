/*
 * Builds errors from a class, a typed payload or both, wraps them, and checks that text, class and
 * payload can still be found. Is searches for a class and As for a payload through the layers that
 * Wrap, Wrapf and Classed add. Fail turns an error into a failed Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace spindrake::base {
namespace {

inline const ErrorClass ErrTestNotFound{"not found"};
inline const ErrorClass ErrOther{"other"};

struct Payload {
  int status;
};

TEST(Error, WrapKeepsClassAndPayloadThroughAnyDepth) {
  Error base = Error::FromValue(Payload{410}, "gone");
  Error classed(ErrTestNotFound, "session s1 not found");
  Error wrapped = Wrap(Wrap(classed, "load"), "failed to get status");
  EXPECT_EQ(wrapped.message(), "failed to get status: load: session s1 not found");
  EXPECT_TRUE(Is(wrapped, ErrTestNotFound));
  EXPECT_FALSE(Is(wrapped, ErrOther));

  // The format has two placeholders but one argument: the last is filled with the cause's message,
  // "gone".
  Error p = Wrapf(base, "hydrate {}: {}", "\"s1\"");
  EXPECT_EQ(p.message(), "hydrate \"s1\": gone");
  ASSERT_NE(As<Payload>(p), nullptr);
  EXPECT_EQ(As<Payload>(p)->status, 410);
  EXPECT_EQ(As<Payload>(wrapped), nullptr);
  EXPECT_EQ(p.Unwrap().message(), "gone");
}

TEST(Error, ClassedKeepsTheTextAndWhatTheCauseTestsAs) {
  Error cause = Wrap(Error::FromValue(Payload{502}, "engine down"), "generate");
  // Classed adds a class without adding text. The cause itself stays unchanged, and classes it
  // already had still test true on the new error.
  Error sorted = Error::Classed(ErrOther, cause);
  EXPECT_EQ(sorted.message(), "generate: engine down");
  EXPECT_TRUE(Is(sorted, ErrOther));
  EXPECT_FALSE(Is(cause, ErrOther));
  ASSERT_NE(As<Payload>(sorted), nullptr);
  EXPECT_EQ(As<Payload>(sorted)->status, 502);
  EXPECT_TRUE(Is(Error::Classed(ErrOther, Error(ErrTestNotFound, "x")), ErrTestNotFound));
}

TEST(Error, SentinelAndResult) {
  Error e(ErrTestNotFound);
  EXPECT_EQ(e.message(), "not found");
  Result<int> r = Fail(ErrTestNotFound);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTestNotFound));
  // A default-constructed error is empty and belongs to no class.
  Error empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.message(), "");
  EXPECT_FALSE(Is(empty, ErrTestNotFound));
}

}  // namespace
}  // namespace spindrake::base
