#include "app/program_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace spindrake::app {
namespace {

std::shared_ptr<const KeptBytes> bytesOf(std::string s) {
  return std::make_shared<const KeptBytes>(
      KeptBytes{.body = std::make_shared<const std::string>(std::move(s)), .etag = "\"e\"", .name = "n"});
}

std::string held(const ProgramCache& c, std::string_view key, std::string_view condition = "") {
  auto b = c.FindBytes(key, condition);
  return b ? *b->body : "<none>";
}

TEST(ProgramCacheTest, BytesOverTheBudgetOrCountGoLeastRecentlyUsedFirst) {
  ProgramCache c;
  // Entries count their key too: "k1" + 8 bytes = 10.
  c.SetLimitsForTest(3, 40);
  c.KeepBytes("k1", "s1", "", bytesOf("11111111"), c.Begin());
  c.KeepBytes("k2", "s1", "", bytesOf("22222222"), c.Begin());
  c.KeepBytes("k3", "s2", "", bytesOf("33333333"), c.Begin());
  EXPECT_EQ(held(c, "k1"), "11111111");  // now the most recent
  c.KeepBytes("k4", "s2", "", bytesOf("44444444"), c.Begin());  // four entries: k2 goes
  EXPECT_EQ(held(c, "k2"), "<none>");
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.byteSize(), 30u);
  // More than a quarter of the budget is sent but not kept.
  c.KeepBytes("big", "s1", "", bytesOf(std::string(20, 'x')), c.Begin());
  EXPECT_EQ(held(c, "big"), "<none>");
  EXPECT_EQ(held(c, "k3"), "33333333");
}

TEST(ProgramCacheTest, ASessionsEntriesGoWithItAndRacingFillsAreNotKept) {
  ProgramCache c;
  c.KeepBytes("a", "s1", "", bytesOf("A"), c.Begin());
  c.KeepBytes("b", "s2", "", bytesOf("B"), c.Begin());
  c.KeepProgram(KeptProgram::Make("g1", "s1", "G1\n", {}), c.Begin());
  ASSERT_NE(c.FindProgram("g1"), nullptr);

  const ProgramCache::Ticket before = c.Begin();  // a fill that asks the engine ...
  c.ForgetSession("s1");                          // ... while the session changes
  EXPECT_EQ(held(c, "a"), "<none>");
  EXPECT_EQ(c.FindProgram("g1"), nullptr);
  EXPECT_EQ(held(c, "b"), "B");
  c.KeepBytes("a", "s1", "", bytesOf("old"), before);
  c.KeepProgram(KeptProgram::Make("g1", "s1", "old\n", {}), before);
  EXPECT_EQ(held(c, "a"), "<none>");
  EXPECT_EQ(c.FindProgram("g1"), nullptr);
  // A fill begun after the change is kept; one with no session never is.
  c.KeepBytes("a", "s1", "", bytesOf("new"), c.Begin());
  EXPECT_EQ(held(c, "a"), "new");
  c.KeepProgram(KeptProgram::Make("g2", "", "G2\n", {}), c.Begin());
  EXPECT_EQ(c.FindProgram("g2"), nullptr);
}

TEST(ProgramCacheTest, BytesAreFoundOnlyUnderTheirCondition) {
  ProgramCache c;
  c.KeepBytes("pack", "s1", "shop-1", bytesOf("P"), c.Begin());
  EXPECT_EQ(held(c, "pack", "shop-1"), "P");
  EXPECT_EQ(held(c, "pack", "shop-2"), "<none>");
}

TEST(ProgramCacheTest, AProgramsTagFollowsItsNamesAndTexts) {
  using vexoapi::GCodeFileDetail;
  auto tag = [](std::string gcode, std::vector<GCodeFileDetail> files) {
    return KeptProgram::Make("g", "s", std::move(gcode), std::move(files))->tag;
  };
  const std::string base = tag("A", {{.Name = "x", .LineCount = 0, .GCode = "B"}});
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(tag("A", {{.Name = "x", .LineCount = 9, .GCode = "B"}}), base);  // counts are no content
  EXPECT_NE(tag("A", {{.Name = "y", .LineCount = 0, .GCode = "B"}}), base);
  EXPECT_NE(tag("A", {{.Name = "x", .LineCount = 0, .GCode = "C"}}), base);
  EXPECT_NE(tag("AB", {{.Name = "x", .LineCount = 0, .GCode = ""}}), base);  // pieces do not run together
}

}  // namespace
}  // namespace spindrake::app
