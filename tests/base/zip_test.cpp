/*
 * Tests the zip writer and ZipReader against each other: entries go through WriteZipBytes or
 * WriteZipFile, and the reader must give back the same names, order, modes and bytes. Where a test
 * needs an archive with unusual attributes or false sizes, it is built with libzip directly or its
 * headers are patched by hand. Other tests cover read limits, sink errors, reads from several
 * threads, and files on disk, where a failed write must leave the old file and no temporary
 * behind.
 */
#include "base/zip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"

namespace spindrake::base {
namespace {

namespace fs = std::filesystem;

// The fixed seed makes every run use the same bytes, and a shorter result is a prefix of a longer
// one. Random bytes hardly compress, so the size in the archive stays close to n.
std::string Noise(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

// Reads an entry through Stream and joins the pieces. When chunks is given, it is increased once
// per sink call and not reset, so the caller sets it to zero first.
std::string Collect(const ZipReader& r, std::string_view name, size_t* chunks = nullptr) {
  std::string out;
  auto st = r.Stream(name, [&](std::string_view c) -> Status {
    out.append(c);
    if (chunks != nullptr) {
      ++*chunks;
    }
    return {};
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(Zip, RoundTripKeepsNamesOrderModesAndBytes) {
  const std::vector<ZipWriteEntry> entries = {
      {"empty.txt", "", 0644},
      {"dir/", "", 0755},
      {"dir/noise.bin", Noise(3 << 20), 0600},
      {"dir/sub/zeros.bin", std::string(5 << 20, '\0'), 0644},
      {"run.sh", "#!/bin/sh\necho hi\n", 0755},
      {"naïve ünïcode.html", "<p>ok</p>", 0644},
  };
  auto bytes = WriteZipBytes(entries);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Deflated: the zeros shrink to almost nothing.
  EXPECT_LT(bytes->size(), (3u << 20) + (64u << 10));
  // Same input, same bytes: no clock in the archive.
  EXPECT_EQ(*WriteZipBytes(entries), *bytes);

  auto r = ZipReader::OpenBytes(*bytes);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Entries().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntryInfo& info = r->Entries()[i];
    const ZipWriteEntry& want = entries[i];
    SCOPED_TRACE(want.name);
    const bool dir = want.name.ends_with("/");
    EXPECT_EQ(info.name, want.name);
    EXPECT_EQ(info.isDir, dir);
    EXPECT_FALSE(info.isLinkOrSpecial);
    // The entries above give only permission bits; the type bits come from the trailing slash. So
    // 0644 reads back as 0100644 for a file, and 0755 as 040755 for "dir/".
    EXPECT_EQ(info.mode, (dir ? S_IFDIR : S_IFREG) | want.mode);
    if (dir) {
      continue;
    }
    EXPECT_EQ(info.size, want.data.size());
    auto got = r->ReadAll(want.name);
    ASSERT_TRUE(got) << got.error().message();
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(*got == want.data);
    size_t chunks = 0;
    EXPECT_TRUE(Collect(*r, want.name, &chunks) == want.data);
    if (want.data.size() > (1u << 20)) {
      EXPECT_GT(chunks, 1u) << "large entries arrive in pieces";
    }
  }
}

// The DOS date and time of the local header at `offset`.
std::pair<uint16_t, uint16_t> LocalHeaderDateTime(const std::string& zip, size_t offset) {
  auto u16 = [&](size_t at) {
    // Zip fields are little-endian. The casts to unsigned char stop a byte of 0x80 or more from
    // being sign-extended and spoiling the other half.
    return static_cast<uint16_t>(static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8));
  };
  EXPECT_EQ(zip.compare(offset, 4, "PK\x03\x04"), 0);
  // In a local header the time is at offset 10 and the date at 12; the pair holds the date first.
  return {u16(offset + 12), u16(offset + 10)};
}

TEST(Zip, EntriesCarryTheirTimeInUTC) {
  using std::chrono::system_clock;
  // 2024-03-05 14:07:09 UTC; DOS keeps even seconds.
  const system_clock::time_point t = system_clock::from_time_t(1709647629);
  // 1970 lies before 1980, the first year a DOS date can express.
  const system_clock::time_point before1980 = system_clock::from_time_t(0);
  const char* oldTZ = getenv("TZ");
  // Copied into a string, because the setenv below may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> tz = oldTZ ? std::optional<std::string>(oldTZ) : std::nullopt;
  setenv("TZ", "America/New_York", 1);  // the local zone must not matter
  tzset();
  // A DOS date is year - 1980, month and day: 2024-03-05 gives 44, 3, 5. The time is hour, minute
  // and seconds / 2: 14:07:09 gives 14, 7, 4, whereas New York time would show hour 9. 0x21 is
  // month 1, day 1 of year 0, that is 1980-01-01, used both for no time and for one too early.
  struct Case {
    std::optional<system_clock::time_point> when;
    uint16_t date, time;
  } cases[] = {
      {t, static_cast<uint16_t>((44 << 9) | (3 << 5) | 5), static_cast<uint16_t>((14 << 11) | (7 << 5) | 4)},
      {std::nullopt, 0x21, 0},
      {before1980, 0x21, 0},
  };
  for (const Case& c : cases) {
    auto bytes = WriteZipBytes({ZipWriteEntry{"a.txt", "hello", 0644, c.when}});
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(LocalHeaderDateTime(*bytes, 0), std::make_pair(c.date, c.time));
  }
  // TZ belongs to the whole process, so it is put back for the tests that follow; a variable that
  // was unset is removed again, not set to an empty text.
  if (tz) {
    setenv("TZ", tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Zip, EmptyArchiveIsValid) {
  auto bytes = WriteZipBytes({});
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto r = ZipReader::OpenBytes(*bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Entries().empty());
}

TEST(Zip, WriterRefusesEmptyAndDuplicateNames) {
  struct Case {
    const char* label;
    std::vector<ZipWriteEntry> entries;
    std::string error;
  } cases[] = {
      {"empty name", {{"", "x"}}, "zip entry with empty name"},
      {"duplicate", {{"a.txt", "1"}, {"b.txt", "2"}, {"a.txt", "3"}}, "duplicate zip entry \"a.txt\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = WriteZipBytes(c.entries);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), c.error);
  }
}

TEST(Zip, MissingEntriesAndMalformedArchives) {
  auto bytes = WriteZipBytes({{"a.txt", "a"}});
  ASSERT_TRUE(bytes);
  auto r = ZipReader::OpenBytes(*bytes);
  ASSERT_TRUE(r);
  auto miss = r->ReadAll("b.txt");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(Is(miss.error(), ErrNotExist));
  auto st = r->Stream("b.txt", [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotExist));
  // The only entry has index 0, so 1 is just past the end.
  EXPECT_FALSE(r->ReadAllAt(1));

  // The last sample loses 10 bytes of the end-of-central-directory record, which a reader needs to
  // find the entries.
  for (std::string junk : {std::string("PK\x03\x04 not really an archive"), std::string("plain text"),
                           bytes->substr(0, bytes->size() - 10)}) {
    EXPECT_FALSE(ZipReader::OpenBytes(junk)) << junk.size();
  }
}

// Entry kinds as other archivers record them: Unix type bits or DOS
// attributes, and a trailing slash.
TEST(Zip, LinksAndSpecialFilesAreFlagged) {
  struct Case {
    const char* name;
    uint8_t opsys;
    // External attributes: Unix systems keep the file mode in the upper 16 bits, hence the shifts
    // below, and DOS keeps its flags in the low byte, where 0x10 marks a directory. With neither,
    // as in "slash dir/", the name decides.
    uint32_t attr;
    bool isDir;
    bool special;
  } cases[] = {
      {"plain", ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16, false, false},
      {"no type bits", ZIP_OPSYS_UNIX, 0644u << 16, false, false},
      {"link", ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16, false, true},
      {"fifo", ZIP_OPSYS_UNIX, (S_IFIFO | 0644u) << 16, false, true},
      {"chardev", ZIP_OPSYS_UNIX, (S_IFCHR | 0644u) << 16, false, true},
      {"blockdev", ZIP_OPSYS_UNIX, (S_IFBLK | 0644u) << 16, false, true},
      {"socket", ZIP_OPSYS_UNIX, (S_IFSOCK | 0644u) << 16, false, true},
      {"mac link", ZIP_OPSYS_OS_X, (S_IFLNK | 0755u) << 16, false, true},
      {"unix dir without slash", ZIP_OPSYS_UNIX, (S_IFDIR | 0755u) << 16, true, false},
      {"dos dir", ZIP_OPSYS_DOS, 0x10, true, false},
      {"dos file", ZIP_OPSYS_DOS, 0x20, false, false},
      {"slash dir/", ZIP_OPSYS_UNIX, 0, true, false},
  };
  // Written with libzip directly, so the attributes are exactly these.
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close releases the archive's reference to the source. This extra one keeps the buffer
  // alive, so the finished bytes can be read afterwards.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const Case& c : cases) {
    // The last argument 0 of zip_source_buffer tells libzip not to free the data, which is a
    // string literal.
    zip_int64_t idx = zip_file_add(za, c.name, zip_source_buffer(za, "target", 6, 0), 0);
    ASSERT_GE(idx, 0) << c.name;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, c.opsys, c.attr);
  }
  // libzip writes the archive only here; the calls before just queue the entries.
  ASSERT_EQ(zip_close(za), 0);
  zip_source_open(out);
  // Going to the end makes zip_source_tell give the total size for the string; the second seek
  // returns to the start before reading.
  zip_source_seek(out, 0, SEEK_END);
  std::string bytes(static_cast<size_t>(zip_source_tell(out)), '\0');
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  // Drops the reference taken by zip_source_keep.
  zip_source_free(out);
  zip_error_fini(&err);

  auto r = ZipReader::OpenBytes(bytes);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Entries().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(r->Entries()[i].name, cases[i].name);
    EXPECT_EQ(r->Entries()[i].isDir, cases[i].isDir);
    EXPECT_EQ(r->Entries()[i].isLinkOrSpecial, cases[i].special);
  }

  // The writer records a link the same way.
  auto link = WriteZipBytes({{"to-passwd", "/etc/passwd", S_IFLNK | 0777}});
  ASSERT_TRUE(link);
  auto lr = ZipReader::OpenBytes(*link);
  ASSERT_TRUE(lr);
  EXPECT_TRUE(lr->Entries()[0].isLinkOrSpecial);
}

// Rewrites the uncompressed size every local and central header declares.
void PatchDeclaredSizes(std::string& bytes, uint32_t size) {
  // A central header has 46 fixed bytes, so this bound keeps both writes inside the string. No
  // local header is missed, since the central directory and the end record come after the last
  // one.
  for (size_t i = 0; i + 46 <= bytes.size(); ++i) {
    if (bytes.compare(i, 4, "PK\x03\x04", 4) == 0) {
      // The uncompressed size is at offset 22 in a local header and at 24 in a central one.
      std::memcpy(bytes.data() + i + 22, &size, 4);
    } else if (bytes.compare(i, 4, "PK\x01\x02", 4) == 0) {
      std::memcpy(bytes.data() + i + 24, &size, 4);
    }
  }
}

TEST(Zip, ReadLimitCountsDecompressedBytes) {
  const size_t real = 4 << 20;
  auto honest = WriteZipBytes({{"z.bin", std::string(real, 'z')}});
  ASSERT_TRUE(honest);
  // Same compressed data, but the headers now declare 10 bytes instead of 4194304.
  std::string lying = *honest;
  PatchDeclaredSizes(lying, 10);

  // What counts is the data really inflated: with 10 bytes declared, a limit of 100 still fails.
  // The limit itself is allowed, so 4194304 passes and 4194303 does not, and 0 means nothing may
  // be read, not that there is no limit.
  struct Case {
    const char* label;
    const std::string* bytes;
    uint64_t limit;
    bool ok;
  } cases[] = {
      {"exact limit", &*honest, real, true},
      {"one byte short", &*honest, real - 1, false},
      {"tiny limit", &*honest, 1, false},
      {"zero limit", &*honest, 0, false},
      {"header claims 10 bytes, limit 100", &lying, 100, false},
      {"header claims 10 bytes, limit one short", &lying, real - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = ZipReader::OpenBytes(*c.bytes);
    ASSERT_TRUE(r) << r.error().message();
    auto got = r->ReadAll("z.bin", c.limit);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), real);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("zip entry \"z.bin\" exceeds read limit ({} bytes)", c.limit));
  }
  auto r = ZipReader::OpenBytes(lying);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Entries()[0].size, 10u) << "the declared size is reported as declared";
}

TEST(Zip, SinkErrorStopsTheStream) {
  auto bytes = WriteZipBytes({{"n.bin", Noise(2 << 20)}});
  ASSERT_TRUE(bytes);
  auto r = ZipReader::OpenBytes(*bytes);
  ASSERT_TRUE(r);
  int calls = 0;
  auto st = r->Stream("n.bin", [&](std::string_view) -> Status {
    ++calls;
    return Fail("disk full");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  // Two MiB of noise would arrive in several pieces, so a single call shows that the first error
  // ended the stream.
  EXPECT_EQ(calls, 1);
  // The reader is still usable afterwards.
  EXPECT_EQ(r->ReadAll("n.bin")->size(), size_t{2} << 20);
}

// One reader shared by several threads: each read must see its own entry's
// bytes, never another's, although libzip itself is single-threaded.
TEST(Zip, ConcurrentReadsOfOneReader) {
  std::vector<ZipWriteEntry> entries;
  for (int i = 0; i < 4; ++i) {
    // Noise gives the same bytes each time, so the four entries differ only in their last one, 'a'
    // to 'd'. All have the same length, so only the comparison of contents can tell them apart.
    entries.push_back({fmt::format("f{}.bin", i), Noise(size_t{600} << 10) + std::string(1, char('a' + i))});
  }
  auto bytes = WriteZipBytes(entries);
  ASSERT_TRUE(bytes);
  auto r = ZipReader::OpenBytes(*bytes);
  ASSERT_TRUE(r);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        // In the same round k the four threads pick four different entries, and over 20 rounds
        // each thread reads every entry five times.
        const ZipWriteEntry& e = entries[static_cast<size_t>((t + k) % 4)];
        if (k % 2 == 0) {
          auto got = r->ReadAll(e.name);
          // Failures are added up as 0 or 1 in the atomic and checked once after the joins. The ||
          // keeps a failed read from being dereferenced.
          bad += !got || *got != e.data;
        } else {
          std::string streamed;
          auto st = r->Stream(e.name, [&](std::string_view c) -> Status {
            streamed.append(c);
            return {};
          });
          bad += !st || streamed != e.data;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(bad.load(), 0);
}

class ZipFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart. What an earlier run
    // with the same id left behind is removed first, as Names() must see only this test's files.
    dir_ = fs::temp_directory_path() / fmt::format("zip_test_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()
                                                                                    ->current_test_info()
                                                                                    ->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      out.push_back(e.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(ZipFileTest, WriteFileThenOpenFile) {
  const fs::path out = dir_ / "a.zip";
  ASSERT_TRUE(WriteFileAtomic(out, "old content"));
  ASSERT_TRUE(WriteZipFile(out, {{"x/y.txt", "why"}}));
  // The old content was replaced, and no temporary file stayed beside it.
  EXPECT_EQ(Names(), std::vector<std::string>{"a.zip"});
  auto r = ZipReader::OpenFile(out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->ReadAll("x/y.txt"), "why");

  auto missing = ZipReader::OpenFile(dir_ / "none.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().message();
  ASSERT_TRUE(WriteFileAtomic(dir_ / "bad.zip", "not a zip at all"));
  EXPECT_FALSE(ZipReader::OpenFile(dir_ / "bad.zip"));
}

TEST_F(ZipFileTest, FailedWriteLeavesNoTemporaryAndKeepsTheOldFile) {
  // The target is a non-empty directory: the final rename fails.
  fs::create_directories(dir_ / "busy.zip" / "inside");
  EXPECT_FALSE(WriteZipFile(dir_ / "busy.zip", {{"a", "b"}}));
  EXPECT_EQ(Names(), std::vector<std::string>{"busy.zip"});
  EXPECT_TRUE(fs::is_directory(dir_ / "busy.zip" / "inside"));

  // A bad entry fails before anything touches the disk.
  ASSERT_TRUE(WriteZipFile(dir_ / "keep.zip", {{"v", "1"}}));
  // The repeated name "v" is refused, so the file must still hold "1" from the write before.
  EXPECT_FALSE(WriteZipFile(dir_ / "keep.zip", {{"v", "2"}, {"v", "3"}}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"busy.zip", "keep.zip"}));
  EXPECT_EQ(*ZipReader::OpenFile(dir_ / "keep.zip")->ReadAll("v"), "1");

  // The parent directory does not exist: the write fails and must not create "no" on the way.
  EXPECT_FALSE(WriteZipFile(dir_ / "no" / "such" / "dir.zip", {{"a", "b"}}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"busy.zip", "keep.zip"}));
}

}  // namespace
}  // namespace spindrake::base
