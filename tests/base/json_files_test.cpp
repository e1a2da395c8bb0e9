#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_depth.h"
#include "base/utf8.h"

namespace spindrake::base {
namespace {

TEST(Json, HTMLSafeOutputEscapesMarkupAndLineSeparators) {
  Json v = {{"html", "</script><b>&amp;"}, {"ls", "a\u2028b\u2029c"}};
  std::string out = DumpJSONForHTML(v);
  EXPECT_EQ(out, R"({"html":"\u003c/script\u003e\u003cb\u003e\u0026amp;","ls":"a\u2028b\u2029c"})");
  // Still the same value when read back.
  EXPECT_EQ(ParseJSON(out).value(), v);

  // In place: the same text, also when the first escape comes late or at the end.
  for (std::string text : {DumpJSON(v), std::string(R"({"a":"plain"})"), std::string(R"({"a":"x"}<)"),
                           std::string("\"\xe2\x80"), std::string("\"ab\xe2\x80\xa9"), std::string(),
                           // other characters starting E2 (a dash, the euro sign), and a zero byte
                           // before what needs an escape
                           std::string("\"\xe2\x80\x93 \xe2\x82\xac\" <"), std::string("a\0b<c", 5)}) {
    std::string inPlace = text;
    EscapeJSONForHTMLInPlace(inPlace);
    EXPECT_EQ(inPlace, EscapeJSONForHTML(text)) << text;
  }
}

// Text from outside nests no deeper than the bound; deeper text is refused
// before any recursive code (copy, compare, write) sees it.
TEST(Json, NestingIsBounded) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth, '[', ']')));
  auto deep = ParseJSON(nested(kMaxJSONDepth + 1, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid JSON: nested deeper than 128 levels");
  EXPECT_FALSE(ParseJSON(R"({"x":)" + nested(100000, '[', ']') + "}"));
  // Brackets inside strings are text, escaped quotes included.
  EXPECT_TRUE(ParseJSON(R"({"s": ")" + std::string(1000, '[') + R"(\"[[["})"));
  EXPECT_TRUE(JSONNestingWithin(R"(["\\", [[1]]])", 3));
  EXPECT_FALSE(JSONNestingWithin(R"(["\\", [[[1]]]])", 3));
}

TEST(Json, InvalidInputNeverThrows) {
  Json bad = std::string("caf\xe9");
  EXPECT_EQ(DumpJSON(bad), "\"caf\xef\xbf\xbd\"");
  auto r = ParseJSON("{\"a\":");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u);
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate half
  EXPECT_TRUE(ValidUTF8("✓"));
}

TEST(Json, IndentLaysOutOneValuePerLineAndKeepsEmptyContainersAndStrings) {
  const std::string compact = R"({"a":[1,{"b":"x,y:{\"[]"}],"e":[],"o":{},"n":null})";
  EXPECT_EQ(IndentJSON(compact, "  "),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x,y:{\\\"[]\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"n\": null\n"
            "}");
  // Insignificant white space of the input does not matter.
  EXPECT_EQ(IndentJSON("[ 1 ,\n 2 ]", "\t"), "[\n\t1,\n\t2\n]");
  EXPECT_EQ(IndentJSON("{}", "  "), "{}");
}

TEST(Files, SafeFileNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const Case cases[] = {
      {"part.step", "part.step"},
      {"\xff\xfe.step", "\xef\xbf\xbd\xef\xbf\xbd.step"},
      {"tab\there\n.dxf", "tab_here_.dxf"},
      {std::string(5000, 'a') + ".step", std::string(195, 'a') + ".step"},
      // Cut on a character boundary: 66 euro signs are 198 bytes.
      {std::string("x") + [&] { std::string e; for (int i = 0; i < 100; ++i) { e += euro; } return e; }() + ".svg",
       "x" + [&] { std::string e; for (int i = 0; i < 65; ++i) { e += euro; } return e; }() + ".svg"},
      // An "extension" too long to be one is not kept.
      {"a." + std::string(300, 'b'), "a." + std::string(198, 'b')},
  };
  for (const Case& c : cases) {
    const std::string got = SafeFileName(c.in);
    EXPECT_EQ(got, c.want) << c.in.substr(0, 40);
    EXPECT_LE(got.size(), kMaxSafeFileNameBytes);
    EXPECT_TRUE(ValidUTF8(got));
  }
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("spindrake-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporaries) {
  auto p = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first version, long").has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0600).has_value());
  EXPECT_EQ(ReadFile(p).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) {
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

// Read whole whatever its size says: files over one read buffer, empty
// ones, and /proc files, whose size is 0 but which hold text.
TEST_F(FilesTest, ReadFileGetsEveryByte) {
  std::string big(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 131 % 251);
  }
  ASSERT_TRUE(WriteFileAtomic(dir_ / "big.bin", big).has_value());
  ASSERT_TRUE(WriteFileAtomic(dir_ / "empty", "").has_value());
  auto got = ReadFile(dir_ / "big.bin");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == big);
  EXPECT_EQ(ReadFile(dir_ / "empty").value(), "");
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

TEST_F(FilesTest, ErrorsCarryClassAndPath) {
  auto r = ReadFile(dir_ / "missing.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_NE(r.error().message().find("missing.txt"), std::string::npos);
  auto w = WriteFileAtomic(dir_ / "no-such-dir" / "x", "data");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrNotExist));
}

}  // namespace
}  // namespace spindrake::base
