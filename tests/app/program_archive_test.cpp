// Download names and program archives: hostile names from request paths
// and from the engine stay out of headers and archive paths; archives are
// written as they go.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zip.h"
#include "base/zip_stream.h"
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
  // Each unsafe byte becomes one underscore, so a space and the two bytes of "ü" give three.
  // Leading dots are dropped after that: "../../etc" turns into ".._.._etc" and then "_.._etc". A
  // name with nothing usable left becomes "download".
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
  // The 306 characters are cut to 200 from the front, leaving 194 times "a" and the 6 of ".gcode",
  // so the extension survives.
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
  // Without a carriage return or line feed the value cannot start a header line of its own.
  EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos);
  // Invalid UTF-8 is replaced before encoding; valid text survives.
  EXPECT_EQ(attachmentDisposition("\xc3\xbc\xff.nc"),
            "attachment; filename=\"___.nc\"; filename*=UTF-8''%C3%BC%EF%BF%BD.nc");
}

TEST(ProgramEntryNames, OwnNamesLessWhatLeavesTheFolder) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Names inside an archive may keep spaces, quotes and letters beyond ASCII. Slashes,
  // backslashes, colons and control characters become underscores, one for each, so the four
  // control characters after the quote and "b" give four.
  const Case cases[] = {
      {"Stick_1.nc", "Stick_1.nc"},
      {"Rohr \xc3\xbc.nc", "Rohr \xc3\xbc.nc"},
      {"HOWTO.md", "HOWTO.md"},
      {"../../Stick_1.nc", ".._.._Stick_1.nc"},
      {"C:\\cnc\\stick_1.NC", "C__cnc_stick_1.NC"},
      {"a\"b\r\n\t\x7f.nc", "a\"b____.nc"},
      {"bad \xff.nc", "bad \xef\xbf\xbd.nc"},
      {".hidden", ".hidden"},
      {"..", "fallback.nc"},
      {".", "fallback.nc"},
      {"", "fallback.nc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(programEntryName(c.in, "fallback.nc"), c.want) << c.in;
  }
}

std::vector<std::string> entryNames(const std::string& zip) {
  auto r = base::ZipReader::OpenBytes(zip);
  // A failed opening is recorded here and yields an empty list, as the function goes on after the
  // check.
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

// The archive as it arrives at a sink that keeps it.
std::string archiveOf(const std::vector<GCodeFileDetail>& files) {
  std::string bytes;
  base::ZipStreamWriter zip([&](std::string_view b) -> base::Status {
    bytes.append(b);
    return {};
  });
  EXPECT_TRUE(writeGCodeArchive(files, zip));
  return bytes;
}

TEST(GCodeArchive, EntriesInOrderWithGuideLast) {
  // The INDEX comments mark these programs as tiles, which is what adds a guide. The unnamed
  // second file is named after its position, and a program that is itself called HOWTO.md stays
  // beside the guide of that name.
  const std::vector<GCodeFileDetail> tiles = {
      file("Part_Tile1.nc", "(INDEX_REG REG1 X=500 Y=140)\nG0\n"),
      file("", "(INDEX_ALIGN_REF REG1 X=20 Y=140 TILE 1)\nG1\n"),
      file("HOWTO.md", "G2\n"),
  };
  const std::string zip = archiveOf(tiles);
  EXPECT_EQ(entryNames(zip), (std::vector<std::string>{"Part_Tile1.nc", "pack_stick_2.nc", "HOWTO.md", "HOWTO.md"}));
  auto r = base::ZipReader::OpenBytes(zip);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ReadAllAt(1).value_or(""), "(INDEX_ALIGN_REF REG1 X=20 Y=140 TILE 1)\nG1\n");
  EXPECT_EQ(r->ReadAllAt(2).value_or(""), "G2\n");
  const std::string guide = r->ReadAllAt(3).value_or("");
  // The guide names the entries as the archive holds them.
  EXPECT_NE(guide.find("### 2. `pack_stick_2.nc`\n- **Sheet move from Tile 1:** slide sheet LEFT ~480 mm.\n"),
            std::string::npos)
      << guide;

  // Not tiles: no guide.
  EXPECT_EQ(entryNames(archiveOf({file("a.nc", "G0\n"), file("HOWTO.md", "G1\n")})),
            (std::vector<std::string>{"a.nc", "HOWTO.md"}));
  EXPECT_TRUE(entryNames(archiveOf({})).empty());
}

TEST(GCodeArchive, AnEntryTheArchiveCannotHoldIsLeftOut) {
  // A zip entry stores the length of its name in 16 bits, at most 65535, and this name has 70003
  // bytes. The entry after it must still be written.
  const std::string zip =
      archiveOf({file("a.nc", "G0\n"), file(std::string(70000, 'b') + ".nc", "G1\n"), file("c.nc", "G2\n")});
  EXPECT_EQ(entryNames(zip), (std::vector<std::string>{"a.nc", "c.nc"}));
}

TEST(GCodeArchive, AFailingSinkStopsTheArchive) {
  std::size_t calls = 0;
  base::ZipStreamWriter zip([&](std::string_view) -> base::Status {
    // The sink takes two pieces before it refuses one, so the failure comes with the archive
    // already begun, and its message must reach the caller unchanged.
    if (++calls == 3) {
      return base::Fail("the client has gone");
    }
    return {};
  });
  auto st = writeGCodeArchive({file("a.nc", "G0\n"), file("b.nc", "G1\n"), file("c.nc", "G2\n")}, zip);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the client has gone");
}

}  // namespace
}  // namespace spindrake::app
