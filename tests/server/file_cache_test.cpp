/*
 * Checks how FileCache spends its byte budget. Each test builds its own cache, three of them with
 * a budget of a few bytes, then stores values and reads them back through Load, LoadBytes and
 * byteSize. A string under a plain key costs its length, while the flag, the pair and the upload
 * name cost nothing. Reading an entry with LoadBytes counts as use, so the order of calls decides
 * what is evicted.
 */
#include "server/file_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace spindrake::server {
namespace {

std::string loadText(const FileCache& c, const std::string& key) {
  auto v = c.Load(key);
  if (!v) {
    return "<none>";
  }
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a value of
  // another kind can be told apart from a missing one.
  if (const auto* s = std::any_cast<std::string>(&*v)) {
    return *s;
  }
  return "<other>";
}

TEST(FileCacheTest, BytesOverTheBudgetGoLeastRecentlyUsedFirst) {
  FileCache c;
  c.SetByteBudgetForTest(10);
  c.Store("a", std::string("1234"));
  c.StoreBytes("b", "5678");
  ASSERT_NE(c.LoadBytes("a"), nullptr);  // "a" is now the more recent one
  c.Store("c", std::string("9012"));      // 12 bytes: "b" goes

  EXPECT_EQ(loadText(c, "a"), "1234");
  EXPECT_EQ(c.LoadBytes("b"), nullptr);
  EXPECT_EQ(loadText(c, "c"), "9012");
  EXPECT_EQ(c.byteSize(), 8u);

  // Replacing a value counts its new size only.
  c.StoreBytes("a", "12");
  EXPECT_EQ(c.byteSize(), 6u);
  c.Delete("c");
  EXPECT_EQ(c.byteSize(), 2u);
}

TEST(FileCacheTest, FactsAreNeverEvicted) {
  FileCache c;
  c.SetByteBudgetForTest(4);
  c.Store("filename:p1", std::string("a-very-long-upload-name.step"));
  c.Store("2d_vector:p1", true);
  c.Store("sample_sheet_size:p1", std::pair<double, double>(609.6, 609.6));
  c.Store("p1", std::string("abcd"));
  c.Store("p2", std::string("efgh"));  // evicts "p1" only

  EXPECT_EQ(loadText(c, "filename:p1"), "a-very-long-upload-name.step");
  EXPECT_TRUE(c.Load("2d_vector:p1"));
  auto size = c.LoadAndDelete("sample_sheet_size:p1");
  ASSERT_TRUE(size);
  using SheetSize = std::pair<double, double>;
  EXPECT_EQ(std::any_cast<SheetSize>(*size).first, 609.6);
  EXPECT_FALSE(c.Load("sample_sheet_size:p1"));
  EXPECT_FALSE(c.Load("p1"));
  EXPECT_EQ(loadText(c, "p2"), "efgh");
  EXPECT_EQ(c.byteSize(), 4u);  // the names count nothing against the budget
}

TEST(FileCacheTest, BytesLargerThanTheBudgetAreNotKeptAndDropTheOldValue) {
  FileCache c;
  c.SetByteBudgetForTest(4);
  c.Store("p1", std::string("ab"));
  c.Store("p2", std::string("cd"));
  // Nine bytes cannot fit a budget of four. The old "ab" goes as well, so "p1" does not answer
  // with an outdated value, and "p2" keeps its two bytes.
  c.Store("p1", std::string("too large"));
  EXPECT_FALSE(c.Load("p1"));
  EXPECT_EQ(loadText(c, "p2"), "cd");
  EXPECT_EQ(c.byteSize(), 2u);
}

TEST(FileCacheTest, AValueOfAnotherKindReplacesBytesUnderTheSameKey) {
  FileCache c;
  c.Store("p1", std::string("bytes"));
  c.Store("p1", 42);
  EXPECT_EQ(c.LoadBytes("p1"), nullptr);
  EXPECT_EQ(loadText(c, "p1"), "<other>");
  EXPECT_EQ(c.byteSize(), 0u);
  auto taken = c.LoadAndDelete("p1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::any_cast<int>(*taken), 42);
  EXPECT_EQ(c.size(), 0u);
}

}  // namespace
}  // namespace spindrake::server
