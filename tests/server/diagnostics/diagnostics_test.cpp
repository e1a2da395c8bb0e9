/*
 * Checks the text helpers for the diagnostics archive without a server: a viewport value becomes
 * one readable line, raw file names become clean and unique entry names, and secrets are blanked
 * out of text. The entry name helper adds each name it gives out to the caller's set, so the steps
 * of that test build on each other and their order matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/diagnostics/diagnostics.h"

namespace spindrake::server {
namespace {

using base::Json;

TEST(DiagnosticsViewport, Lines) {
  struct Case {
    const char* name;
    Json value;
    const char* want;
  };
  // Width and height may be numbers or text under several key spellings, and the fraction in 720.4
  // is dropped. A ratio that is zero or no number is left out without losing the size. If a
  // dimension is missing, the value itself is printed as JSON with angle brackets escaped.
  const Case cases[] = {
      {"absent", Json(), ""},
      {"whole ratio", Json{{"width", 1920}, {"height", 1080}, {"devicePixelRatio", 2}}, "1920x1080 @2x"},
      {"fraction ratio", Json{{"width", 1920}, {"height", 1080}, {"devicePixelRatio", 1.5}}, "1920x1080 @1.5x"},
      {"short keys, text numbers", Json{{"W", " 1280 "}, {"h", 720.4}, {"dpr", "1.25"}}, "1280x720 @1.25x"},
      {"zero ratio left out", Json{{"width", 800}, {"height", 600}, {"device_pixel_ratio", 0}}, "800x600"},
      {"unreadable ratio ignored", Json{{"width", 800}, {"height", 600}, {"dpr", true}}, "800x600"},
      {"no height: the object itself", Json{{"width", 1920}, {"b", "<x>"}}, R"({"b":"\u003cx\u003e","width":1920})"},
      {"text trimmed", Json("  1024x768  "), "1024x768"},
      {"number", Json(42), "42"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatViewport(c.value), c.want) << c.name;
  }
}

TEST(DiagnosticsEntryNames, CleanedPrefixedAndUnique) {
  std::set<std::string> used = {"diagnostics-report.txt", "web-proxy.log"};
  struct Step {
    const char* raw;
    const char* want;
  };
  const Step steps[] = {
      {"engine.log", "logs/engine.log"},
      {"engine.log", "logs/engine_1.log"},
      {"logs/engine.log", "logs/engine_2.log"},
      {"logs\\sub\\..\\x.txt", "logs/x.txt"},
      {"../../etc/passwd", "logs/etc/passwd"},
      {"", "logs/unknown.log"},
      {"/", "logs/unknown_1.log"},
      {"state/user_preferences.json", "state/user_preferences.json"},
      {"json//a/./b.json", "json/a/b.json"},
      {"web-proxy.log", "logs/web-proxy.log"},
      {"archive.tar.gz", "logs/archive.tar.gz"},
      {"archive.tar.gz", "logs/archive.tar_1.gz"},
      {"README", "logs/README"},
      {"README", "logs/README_1"},
  };
  // Backslashes count as separators, ".." cannot climb above the root, and names outside a known
  // folder go under logs/. That prefix comes before the uniqueness check, so web-proxy.log does
  // not clash with the entry already in the set. A repeat gets its number before the last
  // extension, hence archive.tar_1.gz.
  for (const Step& s : steps) {
    EXPECT_EQ(diagnosticEntryName(s.raw, used), s.want) << s.raw;
  }
  EXPECT_TRUE(used.contains("logs/README_1"));
}

TEST(DiagnosticsSecrets, RedactedEverywhereButShortValuesKept) {
  // The empty secret must be skipped, since it would match at every position. The five-letter one
  // is kept in the text, as so short a value could blank out ordinary words.
  const std::set<std::string> secrets = {"engine-secret-123", "sess-token-abcdef", "", "short"};
  EXPECT_EQ(redactSecrets("a engine-secret-123 b engine-secret-123engine-secret-123 sess-token-abcdef short", secrets),
            "a [redacted] b [redacted][redacted] [redacted] short");
}

}  // namespace
}  // namespace spindrake::server
