/*
 * Pins how the log file, log list and UI error records read and write JSON. The decode cases go
 * through a table and compare each field of the log record; the encode cases compare the complete
 * text, so key order and left-out keys count as well as values.
 */
#include "vexoapi/records_diagnostics.h"

#include <gtest/gtest.h>

namespace spindrake::vexoapi {
namespace {

TEST(DiagnosticLogFile, ReadsCamelKeysFirstAndFillsNames) {
  struct Case {
    const char* json;
    DiagnosticLogFile want;
  };
  // With one of filename and name given, it fills both fields. An empty camelCase value counts as
  // not given: in the fifth row contentBase64 is "" and the snake_case value is taken instead.
  const Case cases[] = {
      {R"({"name":"a.log"})", {"a.log", "a.log", "", 0, ""}},
      {R"({"filename":"b.log"})", {"b.log", "b.log", "", 0, ""}},
      {R"({"filename":"f","name":"n"})", {"f", "n", "", 0, ""}},
      {R"({"contentBase64":"Y2FtZWw=","content_base64":"c25ha2U="})", {"", "", "Y2FtZWw=", 0, ""}},
      {R"({"contentBase64":"","content_base64":"c25ha2U="})", {"", "", "c25ha2U=", 0, ""}},
      {R"({"modified_at":"2024-01-01T00:00:00Z","modifiedAt":"2024-02-02T00:00:00Z","size":12})",
       {"", "", "", 12, "2024-02-02T00:00:00Z"}},
      {R"({"modified_at":"2024-01-01T00:00:00Z"})", {"", "", "", 0, "2024-01-01T00:00:00Z"}},
  };
  for (const auto& c : cases) {
    DiagnosticLogFile f;
    ASSERT_TRUE(UnmarshalJSON(c.json, f)) << c.json;
    EXPECT_EQ(f.Filename, c.want.Filename) << c.json;
    EXPECT_EQ(f.Name, c.want.Name) << c.json;
    EXPECT_EQ(f.ContentBase64, c.want.ContentBase64) << c.json;
    EXPECT_EQ(f.Size, c.want.Size) << c.json;
    EXPECT_EQ(f.ModifiedAt, c.want.ModifiedAt) << c.json;
  }
  DiagnosticLogFile bad;
  // A quoted number is not converted, so the string "12" for size fails the decode.
  EXPECT_FALSE(UnmarshalJSON(R"({"size":"12"})", bad));
}

TEST(DiagnosticLogFile, WritesSnakeKeysLeavingEmptiesOut) {
  DiagnosticLogFile f{"x.json", "", "e30=", 0, ""};
  EXPECT_EQ(MarshalJSON(f).value(), R"({"filename":"x.json","content_base64":"e30="})");
  DiagnosticLogsResponse r;
  r.Files.push_back({"a", "a", "", 3, "2024-01-01T00:00:00Z"});
  // An empty content_base64 is still written, while the empty name, size and modified_at of the
  // record above were dropped.
  EXPECT_EQ(MarshalJSON(r).value(),
            R"({"files":[{"filename":"a","name":"a","content_base64":"","size":3,"modified_at":"2024-01-01T00:00:00Z"}]})");
}

TEST(UIErrorEvent, OnlyMessageIsAlwaysWritten) {
  UIErrorEvent e;
  EXPECT_EQ(MarshalJSON(e).value(), R"({"message":""})");
  e.Message = "x";
  e.Lineno = 3;
  e.UserAgent = "ua";
  e.Extra = {{"b", true}};
  EXPECT_EQ(MarshalJSON(e).value(), R"({"message":"x","lineno":3,"user_agent":"ua","extra":{"b":true}})");
  UIErrorEvent back;
  ASSERT_TRUE(UnmarshalJSON(*MarshalJSON(e), back));
  EXPECT_EQ(back.Lineno, 3);
  EXPECT_EQ(back.Extra.at("b"), true);
}

}  // namespace
}  // namespace spindrake::vexoapi
