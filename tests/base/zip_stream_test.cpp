/*
 * Drives ZipStreamWriter, which hands the archive to a sink callback piece by piece, and reads the
 * collected bytes back with ZipReader to compare names and contents. The order of calls is
 * CreateEntry, any number of Writes, then the next CreateEntry or Close. An error from the sink or
 * a refused name shows in the returned status, and the tests fix what still works afterwards.
 */
#include "base/zip_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/zip.h"

namespace spindrake::base {
namespace {

// What a reader makes of a streamed archive: each entry's name and bytes.
std::vector<std::pair<std::string, std::string>> readBack(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  auto zip = ZipReader::OpenBytes(bytes);
  EXPECT_TRUE(zip) << (zip ? "" : zip.error().message());
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
  // hence the explicit return.
  if (!zip) {
    return out;
  }
  for (std::size_t i = 0; i < zip->Entries().size(); ++i) {
    // Read by index, since two entries may share a name.
    auto data = zip->ReadAllAt(i);
    EXPECT_TRUE(data) << zip->Entries()[i].name;
    out.emplace_back(zip->Entries()[i].name, data.value_or(""));
  }
  return out;
}

TEST(ZipStreamWriter, EntriesReadBackAsWritten) {
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (char& c : noise) {
    c = static_cast<char>(rng());
  }
  std::string bytes;
  std::size_t sinkCalls = 0;
  ZipStreamWriter w([&](std::string_view b) -> Status {
    ++sinkCalls;
    bytes.append(b);
    return {};
  });
  ASSERT_TRUE(w.CreateEntry("Rohr ü.nc"));
  ASSERT_TRUE(w.Write("G0 X0\n"));
  ASSERT_TRUE(w.Write("G1 X10\n"));
  ASSERT_TRUE(w.CreateEntry("empty.nc"));
  ASSERT_TRUE(w.CreateEntry("noise.bin"));
  ASSERT_TRUE(w.Write(noise));
  // Names are kept as given, a repeated one too.
  ASSERT_TRUE(w.CreateEntry("HOWTO.md"));
  ASSERT_TRUE(w.Write("a"));
  ASSERT_TRUE(w.CreateEntry("HOWTO.md"));
  ASSERT_TRUE(w.Write("b"));
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Close());
  EXPECT_GT(sinkCalls, 3u) << "written as it goes";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Rohr ü.nc", "G0 X0\nG1 X10\n"}, {"empty.nc", ""}, {"noise.bin", noise}, {"HOWTO.md", "a"}, {"HOWTO.md", "b"}};
  EXPECT_EQ(readBack(bytes), want);
  // Names are flagged UTF-8 (bit 11 of the entry's flags).
  ASSERT_GT(bytes.size(), 8u);
  // The flags are a little-endian 16-bit field at offset 6, so bit 11 is bit 3 of byte 7.
  EXPECT_EQ(static_cast<unsigned char>(bytes[7]) & 0x08, 0x08);
  EXPECT_FALSE(w.CreateEntry("late.nc"));

  // An archive without entries is still one.
  std::string none;
  ZipStreamWriter empty([&](std::string_view b) -> Status {
    none.append(b);
    return {};
  });
  ASSERT_TRUE(empty.Close());
  EXPECT_TRUE(readBack(none).empty());
  // 22 bytes is the end-of-central-directory record alone, without a comment.
  EXPECT_EQ(none.size(), 22u);
}

TEST(ZipStreamWriter, ARefusedNameLeavesTheArchiveWhole) {
  std::string bytes;
  ZipStreamWriter w([&](std::string_view b) -> Status {
    bytes.append(b);
    return {};
  });
  ASSERT_TRUE(w.CreateEntry("a.nc"));
  ASSERT_TRUE(w.Write("one"));
  // A name's length is stored in 16 bits, so 65535 bytes is the most and 70000 cannot fit.
  EXPECT_FALSE(w.CreateEntry(std::string(70000, 'n')));
  EXPECT_FALSE(w.CreateEntry(""));
  EXPECT_FALSE(w.Write("orphan")) << "no entry is open after a refused one";
  ASSERT_TRUE(w.CreateEntry("b.nc"));
  ASSERT_TRUE(w.Write("two"));
  ASSERT_TRUE(w.Close());
  const std::vector<std::pair<std::string, std::string>> want = {{"a.nc", "one"}, {"b.nc", "two"}};
  EXPECT_EQ(readBack(bytes), want);
}

TEST(ZipStreamWriter, AFailingSinkStopsEveryLaterStep) {
  std::size_t calls = 0;
  ZipStreamWriter w([&](std::string_view) -> Status {
    // Only the second call fails; later ones would succeed, so the refusals below show that the
    // writer remembers the error.
    if (++calls == 2) {
      return Fail("peer gone");
    }
    return {};
  });
  ASSERT_TRUE(w.CreateEntry("a.nc"));
  auto st = w.CloseEntry();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "peer gone");
  EXPECT_FALSE(w.CreateEntry("b.nc"));
  EXPECT_FALSE(w.Close());
  EXPECT_FALSE(w.Close());
}

}  // namespace
}  // namespace spindrake::base
