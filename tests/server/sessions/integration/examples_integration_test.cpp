// The example files the start page's quick samples name: downloads under
// /examples/, what each file holds, and the stand-in's session for each.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/zip.h"
#include "engine_standin/example_fixtures.h"
#include "engine_standin/session_store.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(ExampleFileTest, DownloadsWithTheirHeadersAndStayInsideTheFolder) {
  AppWithStandin app({.examplesDir = SPINDRAKE_EXAMPLES_DIR});
  auto want = base::ReadFile(fs::path(SPINDRAKE_EXAMPLES_DIR) / "hss-o" / "1.6in-fishmouth.step");
  ASSERT_TRUE(want) << want.error().message();
  auto c = app.Client();
  // The file is asked for with its folder and by its bare name; both must give the same bytes and
  // headers.
  for (const char* path : {"/examples/hss-o/1.6in-fishmouth.step", "/examples/1.6in-fishmouth.step"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, *want) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream") << path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=86400") << path;
    // get_header_value reads one value, so a second Cache-Control header would pass the line
    // above; the count catches it.
    EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u) << path;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << path;
  }
  auto deeper = c.Get("/examples/bracket_plate.dxf");  // only in flat/, found by the walk
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->status, 200);
  // The router cleans climbing paths into redirects before any handler;
  // what reaches the handler is looked up inside the folder only.
  const std::pair<const char*, int> refused[] = {
      {"/examples/none.step", 404},
      {"/examples/..%5cCMakeLists.txt", 404},
      {"/examples/hss-o%5c..%5c..%5cCMakeLists.txt", 404},
      {"/examples/..%2fREADME.md", 301},
      {"/examples/%2fetc%2fpasswd", 301},
  };
  // %5c is a backslash and %2f a slash. "..%2fREADME.md" decodes to "../README.md", a climbing
  // path, and is redirected with 301; "..%5cCMakeLists.txt" has no slash to clean, reaches the
  // handler and gets 404.
  for (const auto& [path, status] : refused) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, status) << path;
    // A climbing name gets the same text as a name that does not exist.
    if (status == 404) {
      EXPECT_EQ(res->body, "404 page not found\n") << path;
    }
  }
}

// The start page's quick-sample buttons name these files.
struct ExampleCase {
  // Path below the examples folder; the session test also uses its last part alone.
  const char* name;
  const char* kind;  // "step", "dxf", "svg", "zip"
  size_t solids;     // in the file (STEP) and in the stand-in's session for it
  // Stock profile expected of the session's first solid.
  const char* profile;
  bool flat;
  size_t entries = 0;  // of an archive
};
// For dxf, svg and zip rows the solids are checked in the session alone, not counted in the file.
// Entries and solids need not agree: flat-sheet-torture-nest.zip has 6 entries and 17 solids.
constexpr ExampleCase kExamples[] = {
    {"hss-o/1.6in-fishmouth.step", "step", 1, "Round", false},
    {"I-Beam1.step", "step", 1, "I-Beam", false},
    {"angle-simple.step", "step", 1, "Angle", false},
    {"c-channel1.step", "step", 1, "Channel", false},
    {"hss-bent-clean.step", "step", 1, "Round", false},
    {"headache-rack.step", "step", 9, "Rectangular", false},
    {"round-bale-feeder.step", "step", 10, "Round", false},
    {"sheep-gate-v2.step", "step", 7, "Round", false},
    {"canada-flag-3x6ft.dxf", "dxf", 1, "Flat", true},
    {"flat-chain-bridge-kit.svg", "svg", 12, "Flat", true},
    {"flat-sheet-showcase.zip", "zip", 4, "Flat", true, 4},
    {"flat-sheet-torture-nest.zip", "zip", 17, "Flat", true, 6},
};

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". The word must not be empty, since that matches at each position.
size_t countOf(const std::string& text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

TEST(ExampleFilesTest, EachQuickSampleFileIsWhatItsNameSays) {
  const fs::path dir = SPINDRAKE_EXAMPLES_DIR;
  for (const auto& e : kExamples) {
    auto data = base::ReadFile(dir / e.name);
    ASSERT_TRUE(data) << e.name << ": " << data.error().message();
    EXPECT_LT(data->size(), 400u * 1024) << e.name;
    // Made a std::string so that the comparisons below compare text, not pointers. A kind that is
    // none of the three named ones is opened as a zip.
    const std::string kind = e.kind;
    if (kind == "step") {
      EXPECT_TRUE(data->starts_with("ISO-10303-21;")) << e.name;
      EXPECT_TRUE(data->find("END-ISO-10303-21;") != std::string::npos) << e.name;
      // The opening bracket is part of the word, so the entity name counts only where its argument
      // list follows.
      EXPECT_EQ(countOf(*data, "MANIFOLD_SOLID_BREP("), e.solids) << e.name;
    } else if (kind == "dxf") {
      EXPECT_TRUE(data->starts_with("0\nSECTION\n2\nHEADER\n")) << e.name;
      EXPECT_TRUE(data->ends_with("0\nEOF\n")) << e.name;
    } else if (kind == "svg") {
      EXPECT_TRUE(data->find("<svg") != std::string::npos) << e.name;
    } else {
      auto zip = base::ZipReader::OpenBytes(*data);
      ASSERT_TRUE(zip) << e.name << ": " << zip.error().message();
      EXPECT_EQ(zip->Entries().size(), e.entries) << e.name;
      // An archive must be a flat list of drawings: no folders, links or paths in names. The
      // endings are compared by case, so "A.DXF" would fail.
      for (const auto& entry : zip->Entries()) {
        EXPECT_FALSE(entry.isDir || entry.isLinkOrSpecial) << e.name << ": " << entry.name;
        EXPECT_TRUE(entry.name.ends_with(".dxf") || entry.name.ends_with(".svg")) << e.name << ": " << entry.name;
        EXPECT_EQ(entry.name.find('/'), std::string::npos) << e.name << ": " << entry.name;
      }
    }
  }
}

TEST(ExampleFilesTest, TheStandinAnswersEachWithAFittingSession) {
  standin::SessionStore sessions;
  for (const auto& e : kExamples) {
    std::string name = e.name;
    for (const std::string& asSent : {name, fs::path(name).filename().string()}) {
      // Checked before Create, because an upload with an unknown name can get a fixture too, as
      // the last line of this test shows.
      ASSERT_FALSE(standin::FixtureForExample(asSent).empty()) << asSent;
      auto id = sessions.Create(asSent, "", "");
      ASSERT_TRUE(id) << asSent << ": " << id.error().message();
      auto detail = sessions.Detail(*id);
      ASSERT_TRUE(detail) << asSent;
      const auto& solids = (*detail)["solids"];
      EXPECT_EQ(solids.size(), e.solids) << asSent;
      // Ends the test here, since solids[0] below needs an element.
      ASSERT_FALSE(solids.empty()) << asSent;
      EXPECT_EQ(solids[0]["stock"]["profile"], e.profile) << asSent;
      // A session without the flag counts as not flat.
      EXPECT_EQ(detail->value("is_2d_vector", false), e.flat) << asSent;
    }
  }
  // The lookup ignores case.
  EXPECT_EQ(standin::FixtureForExample("CANADA-FLAG-3X6FT.DXF"), "example_flag");
  // Both results are dereferenced unchecked; this name is also a row of the loop above, whose
  // ASSERTs would have ended the test first.
  EXPECT_EQ((*sessions.Detail(*sessions.Create("hss-bent-clean.step", "", "")))["solids"][0]["stock"].value(
                "is_bent_tube", false),
            true);
  EXPECT_EQ(standin::FixtureForExample("frame.step"), "");
  EXPECT_EQ(standin::SessionStore::FixtureForUpload("frame.step"), "round_tube");
}

}  // namespace
}  // namespace spindrake::testsupport
