// The session detail cache: a reply decoded once is reused only for the very
// same bytes, and goes with its session.

#include <gtest/gtest.h>

#include <string>

#include "vexoapi/detail_cache.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {
namespace {

class DetailCacheTest : public ::testing::Test {
 protected:
  base::Result<SessionDetailCache::Detail> decode(std::string_view id, std::string bytes,
                                                  std::string_view form = "http:preview") {
    return cache_.Decode(id, form, std::move(bytes), [this](std::string_view b) -> base::Result<SessionDetailResponse> {
      ++decodes_;
      if (b == "bad") {
        return base::Fail("bad reply");
      }
      SessionDetailResponse d;
      d.ProcessID = std::string(b);
      return d;
    });
  }

  SessionDetailCache cache_;
  int decodes_ = 0;
};

TEST_F(DetailCacheTest, SameBytesReuseTheDecodedDetailChangedBytesDecodeAgain) {
  auto first = decode("s1", "reply-a").value();
  auto again = decode(" s1 ", "reply-a").value();
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(decodes_, 1);

  // One changed byte, another form of the reply, another session: decoded.
  auto changed = decode("s1", "reply-b").value();
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(changed->ProcessID, "reply-b");
  EXPECT_EQ(first->ProcessID, "reply-a");  // a holder's detail never changes under it
  decode("s1", "reply-b", "http:lean").value();
  decode("s2", "reply-b").value();
  EXPECT_EQ(decodes_, 4);
  // The entry is the latest reply's, not the first's.
  decode("s1", "reply-a").value();
  EXPECT_EQ(decodes_, 5);
}

TEST_F(DetailCacheTest, ForgetDropsEveryFormOfTheSessionOnly) {
  decode("s1", "a").value();
  decode("s1", "a", "http:lean").value();
  decode("s10", "a").value();
  EXPECT_EQ(cache_.size(), 3u);
  cache_.Forget(" s1");
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.byteSize(), 1u);
  decode("s1", "a").value();
  decode("s10", "a").value();
  EXPECT_EQ(decodes_, 4);
}

TEST_F(DetailCacheTest, FailedDecodeKeepsNothingAndDropsTheEntry) {
  decode("s1", "good").value();
  auto bad = decode("s1", "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad reply");
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_FALSE(decode("s1", "bad").has_value());
  EXPECT_EQ(decodes_, 3);
}

TEST_F(DetailCacheTest, BoundedInEntriesAndBytesLeastRecentFirst) {
  cache_.SetLimitsForTest(2, 10);
  decode("a", "1234").value();
  decode("b", "1234").value();
  decode("a", "1234").value();  // a is now the most recent
  decode("c", "1234").value();  // b goes
  EXPECT_EQ(cache_.size(), 2u);
  decode("a", "1234").value();
  EXPECT_EQ(decodes_, 3);
  decode("b", "1234").value();
  EXPECT_EQ(decodes_, 4);
  // A reply larger than the whole budget is decoded but not kept.
  auto big = decode("d", "12345678901");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ((*big)->ProcessID, "12345678901");
  EXPECT_LE(cache_.byteSize(), 10u);
  decode("d", "12345678901").value();
  EXPECT_EQ(decodes_, 6);
}

}  // namespace
}  // namespace spindrake::vexoapi
