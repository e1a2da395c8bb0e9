#include "app/session_facts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace spindrake::app {
namespace {

std::shared_ptr<const std::string> bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::string held(const SessionFactsCache& c, std::string_view id) {
  auto b = c.ViewerBytes(id);
  return b ? *b : "<none>";
}

TEST(SessionFactsTest, ViewerBytesOverTheBudgetGoLeastRecentlyUsedFirst) {
  SessionFactsCache c;
  c.SetByteBudgetForTest(10);
  c.KeepViewerBytes("a", bytes("1234"));
  c.KeepViewerBytes("b", bytes("5678"));
  ASSERT_NE(c.ViewerBytes("a"), nullptr);  // "a" is now the more recent one
  c.KeepViewerBytes("c", bytes("9012"));   // 12 bytes: "b" goes

  EXPECT_EQ(held(c, "a"), "1234");
  EXPECT_EQ(c.ViewerBytes("b"), nullptr);
  EXPECT_EQ(held(c, "c"), "9012");
  EXPECT_EQ(c.byteSize(), 8u);

  // Replacing the bytes counts their new size only; a forgotten record
  // gives its bytes back.
  c.KeepViewerBytes("a", bytes("12"));
  EXPECT_EQ(c.byteSize(), 6u);
  c.Forget("c");
  EXPECT_EQ(c.byteSize(), 2u);
}

TEST(SessionFactsTest, FactsOutliveTheirViewerBytes) {
  SessionFactsCache c;
  c.SetByteBudgetForTest(4);
  c.Remember({"f1", "p1"}, SessionFacts{.uploadName = "a-very-long-upload-name.step",
                                        .is2DVector = true,
                                        .sampleSheetSize = SheetSize{609.6, 609.6},
                                        .viewerBytes = bytes("abcd")});
  c.KeepViewerBytes("p2", bytes("efgh"));  // the bytes of p1 go, its facts stay

  EXPECT_EQ(c.UploadName("f1"), "a-very-long-upload-name.step");
  EXPECT_TRUE(c.Is2DVector("p1"));
  EXPECT_EQ(c.ViewerBytes("p1"), nullptr);
  auto size = c.TakeSampleSheetSize("p1");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->stockLength, 609.6);
  EXPECT_FALSE(c.TakeSampleSheetSize("p1"));  // applied once
  EXPECT_EQ(held(c, "p2"), "efgh");
  EXPECT_EQ(c.byteSize(), 4u);  // names count nothing against the budget
}

TEST(SessionFactsTest, BytesLargerThanTheBudgetAreNotKeptAndDropTheOldOnes) {
  SessionFactsCache c;
  c.SetByteBudgetForTest(4);
  c.KeepViewerBytes("p1", bytes("ab"));
  c.KeepViewerBytes("p2", bytes("cd"));
  c.KeepViewerBytes("p1", bytes("too large"));
  EXPECT_EQ(c.ViewerBytes("p1"), nullptr);
  EXPECT_EQ(held(c, "p2"), "cd");
  EXPECT_EQ(c.byteSize(), 2u);
}

TEST(SessionFactsTest, OneRecordUnderBothIdsGoesWithEither) {
  SessionFactsCache c;
  c.Remember({"file-1", "proc-1"}, SessionFacts{.uploadName = "frame.step", .viewerBytes = bytes("step")});
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.byteSize(), 4u);  // held once for both ids
  EXPECT_EQ(held(c, "file-1"), "step");
  c.MarkVector("proc-1");
  EXPECT_TRUE(c.Is2DVector("file-1"));

  // A new upload under an id replaces the record the id had.
  c.Remember({"proc-1"}, SessionFacts{.uploadName = "plate.dxf"});
  EXPECT_FALSE(c.Find("file-1"));
  EXPECT_EQ(c.UploadName("proc-1"), "plate.dxf");
  EXPECT_EQ(c.byteSize(), 0u);

  c.Remember({"file-2", "proc-2"}, SessionFacts{.uploadName = "tube.step"});
  c.Forget("proc-2");
  EXPECT_FALSE(c.Find("file-2"));
  EXPECT_EQ(c.size(), 1u);
}

TEST(SessionFactsTest, RecordsBeyondTheCapGoLeastRecentlyUsedFirstButNotWhileGenerating) {
  SessionFactsCache c;
  c.SetMaxRecordsForTest(2);
  auto [ctx, done] = c.BeginGeneration(base::Ctx::Background(), "busy");
  EXPECT_FALSE(ctx.Done());
  c.Remember({"old"}, SessionFacts{.uploadName = "old.step"});
  c.Remember({"new"}, SessionFacts{.uploadName = "new.step"});  // "busy" is the oldest, yet stays
  EXPECT_TRUE(c.Find("busy"));
  EXPECT_FALSE(c.Find("old"));
  EXPECT_TRUE(c.Find("new"));
  done();
  c.Remember({"newest"}, SessionFacts{});  // now "busy" may go
  EXPECT_FALSE(c.Find("busy"));
  EXPECT_EQ(c.size(), 2u);
}

}  // namespace
}  // namespace spindrake::app
