// Download names and program archives: hostile names from request paths
// and from the engine stay out of headers and archive paths, and an
// archive is whole or not sent at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zip.h"
#include "app/download_names.h"
#include "app/program_archive.h"

namespace spindrake::app {
namespace {

using vexoapi::GCodeFileDetail;

TEST(DownloadNames, SafeCharactersOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"gc-0123_packs.zip", "gc-0123_packs.zip"},
      {"a\"b\r\nc.nc", "a_b__c.nc"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..", "download"},
      {"", "download"},
      {"\"\"", "download"},
      {"semi;colon name.tap", "semi_colon_name.tap"},
      {"Rohr \xc3\xbc.nc", "Rohr___.nc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safeDownloadName(c.in), c.want) << c.in;
  }
  const std::string longName = std::string(300, 'a') + ".gcode";
  const std::string cut = safeDownloadName(longName);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with("a.gcode"));
}

TEST(DownloadNames, DispositionCarriesTheOriginalEncoded) {
  EXPECT_EQ(attachmentDisposition("gc-1.gcode"), "attachment; filename=\"gc-1.gcode\"; filename*=UTF-8''gc-1.gcode");
  const std::string hostile = "x\"; filename=evil.exe\r\nSet-Cookie: a=b";
  const std::string v = attachmentDisposition(hostile);
  EXPECT_EQ(v,
            "attachment; filename=\"x___filename_evil.exe__Set-Cookie__a_b\"; "
            "filename*=UTF-8''x%22%3B%20filename%3Devil.exe%0D%0ASet-Cookie%3A%20a%3Db");
  EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos);
  // Invalid UTF-8 is replaced before encoding; valid text survives.
  EXPECT_EQ(attachmentDisposition("\xc3\xbc\xff.nc"),
            "attachment; filename=\"___.nc\"; filename*=UTF-8''%C3%BC%EF%BF%BD.nc");
}

TEST(DownloadNames, ArchiveEntriesAreUniqueBaseNames) {
  ArchiveEntryNames names;
  names.reserve("HOWTO.md");
  struct Case {
    const char* in;
    const char* fallback;
    const char* want;
  };
  const Case cases[] = {
      {"Stick_1.nc", "pack_stick_1.nc", "Stick_1.nc"},
      {"../../Stick_1.nc", "pack_stick_2.nc", "Stick_1-2.nc"},
      {"C:\\cnc\\stick_1.NC", "pack_stick_3.nc", "stick_1-3.NC"},
      {"howto.md", "pack_stick_4.nc", "howto-2.md"},
      {"..", "pack_stick_5.nc", "pack_stick_5.nc"},
      {"", "pack_stick_6.nc", "pack_stick_6.nc"},
      {"dir/", "pack_stick_7.nc", "pack_stick_7.nc"},
      {"a\"b\r\n.nc", "pack_stick_8.nc", "a_b__.nc"},
      {".hidden", "pack_stick_9.nc", "hidden"},
      {"noext", "x", "noext"},
      {"NOEXT", "x", "NOEXT-2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names.take(c.in, c.fallback), c.want) << c.in;
  }
}

std::vector<std::string> entryNames(const std::string& zip) {
  auto r = base::ZipReader::OpenBytes(zip);
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> out;
  if (r) {
    for (const auto& e : r->Entries()) {
      out.push_back(e.name);
    }
  }
  return out;
}

GCodeFileDetail file(std::string name, std::string gcode) {
  GCodeFileDetail f;
  f.Name = std::move(name);
  f.GCode = std::move(gcode);
  return f;
}

TEST(GCodeArchive, EntriesInOrderWithGuideLast) {
  const std::vector<GCodeFileDetail> tiles = {
      file("Part_Tile1.nc", "(INDEX_REG REG1 X=500 Y=140)\nG0\n"),
      file("", "(INDEX_ALIGN_REF REG1 X=20 Y=140 TILE 1)\nG1\n"),
      file("HOWTO.md", "G2\n"),
  };
  auto zip = buildGCodeArchive(tiles);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(entryNames(*zip), (std::vector<std::string>{"Part_Tile1.nc", "pack_stick_2.nc", "HOWTO-2.md", "HOWTO.md"}));
  auto r = base::ZipReader::OpenBytes(*zip);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ReadAll("pack_stick_2.nc").value_or(""), "(INDEX_ALIGN_REF REG1 X=20 Y=140 TILE 1)\nG1\n");
  const std::string guide = r->ReadAll("HOWTO.md").value_or("");
  // The guide names the entries as the archive holds them.
  EXPECT_NE(guide.find("### 2. `pack_stick_2.nc`\n- **Sheet move from Tile 1:** slide sheet LEFT ~480 mm.\n"),
            std::string::npos)
      << guide;

  // Not tiles: no guide, and a program may then be called HOWTO.md.
  auto plain = buildGCodeArchive({file("a.nc", "G0\n"), file("HOWTO.md", "G1\n")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(entryNames(*plain), (std::vector<std::string>{"a.nc", "HOWTO.md"}));

  auto empty = buildGCodeArchive({});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(entryNames(*empty).empty());
}

TEST(GCodeArchive, AnEntryThatCannotBeWrittenFailsTheArchive) {
  setArchiveEntryFaultForTest([](std::string_view name) -> base::Status {
    if (name == "b.nc") {
      return base::Fail(base::Error("disk full"));
    }
    return {};
  });
  auto zip = buildGCodeArchive({file("a.nc", "G0\n"), file("b.nc", "G1\n"), file("c.nc", "G2\n")});
  setArchiveEntryFaultForTest(nullptr);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().message(), "failed to write entry b.nc: disk full");
}

}  // namespace
}  // namespace spindrake::app
