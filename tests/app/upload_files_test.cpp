/*
 * Checks how uploads are named, classified, joined into one archive, recognised as 2D drawings and
 * reduced to the STEP bytes for the viewer. The tests are tables of in-memory entries: zipOf
 * builds the input archives, and uploadEntryNames reads a joined archive back to compare its
 * names. Refused uploads are expected with status 400 and failures while building the joined
 * archive with status 500, both with their exact message.
 */
#include "app/upload_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zip.h"

namespace spindrake::app {
namespace {

// Returns the archive bytes directly so that it can be used inside table initialisers. A write
// error is recorded as a failed expectation and yields an empty string, so the calling test
// carries on with empty data.
std::string zipOf(const std::vector<base::ZipWriteEntry>& entries) {
  auto z = base::WriteZipBytes(entries);
  EXPECT_TRUE(z) << (z ? "" : z.error().message());
  return z.value_or("");
}

std::vector<std::string> uploadEntryNames(const std::string& zip) {
  std::vector<std::string> out;
  // An archive that cannot be opened marks the test failed and gives an empty list. EXPECT is used
  // because the ASSERT macros return without a value and so do not compile in a function that
  // returns one.
  auto r = base::ZipReader::OpenBytes(zip);
  EXPECT_TRUE(r);
  if (r) {
    for (const auto& e : r->Entries()) {
      out.push_back(e.name);
    }
  }
  return out;
}

TEST(UploadNames, ExtensionsStemsAndLastElements) {
  struct Case {
    const char* name;
    const char* ext;
    const char* stem;
  };
  const Case cases[] = {
      {"part.step", ".step", "part"},     {"PART.STEP", ".STEP", "PART"}, {"a.tar.gz", ".gz", "a.tar"},
      {"noext", "", "noext"},             {"dir.v2/noext", "", "dir.v2/noext"},
      {"dir.v2\\noext", "", "dir.v2\\noext"}, {".step", ".step", ""},    {"", "", ""},
  };
  // Stem and extension together give back the whole name, split at the last dot: a.tar.gz becomes
  // a.tar and .gz. A dot in a folder part does not count, after either kind of slash, so
  // dir.v2/noext has no extension. Letter case is kept.
  for (const auto& c : cases) {
    EXPECT_EQ(uploadExtension(c.name), c.ext) << c.name;
    EXPECT_EQ(uploadStem(c.name), c.stem) << c.name;
  }
  EXPECT_EQ(lastPathElement("C:\\Users\\me\\frame.step"), "frame.step");
  EXPECT_EQ(lastPathElement("a/b/c.dxf"), "c.dxf");
  EXPECT_EQ(lastPathElement("plain.svg"), "plain.svg");
}

TEST(UploadChecks, ClassificationTable) {
  const std::string step = "ISO-10303-21;";
  // One usable part among entries that must be passed over without a refusal: a resource fork, a
  // dot file, a csv and a folder entry. The table expects a count of one STEP file from it.
  const std::string goodZip = zipOf({{"frame.step", step},
                                     {"__MACOSX/._frame.step", "x"},
                                     {".DS_Store", "x"},
                                     {"bom.csv", "a,b"},
                                     {"sub/", ""}});
  struct Case {
    const char* name;
    std::vector<uploadedFileEntry> entries;
    int steps;       // when accepted
    int vectors;
    const char* refusal;  // else the message
  };
  // Has to outlive the table below, whose rows keep just the pointer from c_str().
  const std::string mixed =
      "Cannot mix 3D STEP files (.step/.stp) and 2D vector files (.svg/.dxf) in the same upload. Upload STEP files "
      "or SVG/DXF files separately.";
  const Case cases[] = {
      {"resource fork alone", {{"._part.step", step}}, 0, 0, "No valid CAD or vector files found in upload"},
      {"csv alone", {{"bom.csv", "a"}}, 0, 0, "No valid CAD or vector files found in upload"},
      {"upper-case extension", {{"PART.STEP", step}}, 1, 0, nullptr},
      {"stl", {{"part.stl", "x"}}, 0, 0, "Unsupported file extension: .stl"},
      {"no extension", {{"part", "x"}}, 0, 0, "Unsupported file extension: "},
      {"zip with skipped entries", {{"frame.zip", goodZip}}, 1, 0, nullptr},
      {"zip with txt", {{"a.zip", zipOf({{"readme.txt", "x"}})}}, 0, 0, "Unsupported file extension in zip: .txt"},
      {"zip inside zip", {{"a.zip", zipOf({{"b.zip", "x"}})}}, 0, 0, "Unsupported file extension in zip: .zip"},
      {"mixed zip", {{"a.zip", zipOf({{"a.step", step}, {"b.dxf", "x"}})}}, 0, 0, mixed.c_str()},
      {"mixed files", {{"a.step", step}, {"b.dxf", "x"}}, 0, 0, mixed.c_str()},
      {"dxf markings beside step", {{"a.step", step}, {"marks.dxf", "x"}}, 0, 0, mixed.c_str()},
      {"step and csv", {{"frame.step", step}, {"bom.csv", "a"}}, 1, 0, nullptr},
      {"two drawings", {{"a.svg", "<svg/>"}, {"b.DXF", "x"}}, 0, 2, nullptr},
      {"broken zip", {{"a.zip", "PK\x03\x04 not really"}}, 0, 0, "Malformed zip archive"},
      {"climbing entry", {{"a.zip", zipOf({{"../evil.step", step}})}}, 0, 0, "Unsafe file path in zip: ../evil.step"},
      {"absolute entry", {{"a.zip", zipOf({{"/etc/evil.step", step}})}}, 0, 0,
       "Unsafe file path in zip: /etc/evil.step"},
      {"backslash climb", {{"a.zip", zipOf({{"x\\..\\..\\evil.step", step}})}}, 0, 0,
       "Unsafe file path in zip: x\\..\\..\\evil.step"},
      {"drive entry", {{"a.zip", zipOf({{"C:evil.step", step}})}}, 0, 0, "Unsafe file path in zip: C:evil.step"},
  };
  for (const auto& c : cases) {
    auto got = classifyUploadEntries(c.entries);
    // A null refusal marks a row that must be accepted, and steps and vectors are compared in this
    // branch alone. The ASSERT in either branch comes before the result is read, since the value
    // exists on success and the error on failure.
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->stepFiles, c.steps) << c.name;
      EXPECT_EQ(got->vectorFiles, c.vectors) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().status, 400) << c.name;
      EXPECT_EQ(got.error().message, c.refusal) << c.name;
    }
  }
}

TEST(UploadChecks, JoinedArchiveNamesAndEntries) {
  struct Case {
    std::vector<std::string> names;
    const char* archive;
    std::vector<std::string> entries;
  };
  // The archive takes the stem of the first STEP file, even after a csv, otherwise that of the
  // first file, and bundle when that stem is empty. Names clash regardless of case, so X.STEP
  // after x.step becomes X_2.STEP. Numbering starts at _2 and skips names already used: with
  // a_2.step and a.step present, another a.step becomes a_3.step.
  const Case cases[] = {
      {{"frame.step", "bom.csv"}, "frame.zip", {"frame.step", "bom.csv"}},
      {{"bom.csv", "frame.step"}, "frame.zip", {"bom.csv", "frame.step"}},
      {{"x.step", "X.STEP"}, "x.zip", {"x.step", "X_2.STEP"}},
      // A generated name that is already taken is not reused: no entry lost.
      {{"a.step", "a.step", "a_2.step"}, "a.zip", {"a.step", "a_2.step", "a_2_2.step"}},
      {{"a_2.step", "a.step", "a.step"}, "a_2.zip", {"a_2.step", "a.step", "a_3.step"}},
      {{"notes.csv", "._x.json"}, "notes.zip", {"notes.csv", "._x.json"}},
      {{".csv", ".json"}, "bundle.zip", {".csv", ".json"}},
  };
  for (const auto& c : cases) {
    std::vector<uploadedFileEntry> in;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      in.push_back({c.names[i], "data" + std::to_string(i)});
    }
    auto joined = joinUploadEntries(in);
    ASSERT_TRUE(joined) << c.archive;
    EXPECT_EQ(joined->name, c.archive);
    EXPECT_EQ(uploadEntryNames(joined->data), c.entries) << c.archive;
    auto r = base::ZipReader::OpenBytes(joined->data);
    ASSERT_TRUE(r);
    // The data carries the input position, so this shows that renaming neither reorders entries
    // nor swaps their contents.
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(r->ReadAllAt(i).value_or(""), "data" + std::to_string(i)) << c.archive;
    }
  }
  // A lone upload comes back with its own name and bytes and is not wrapped. The data here is no
  // real archive, which shows that it is not parsed either.
  auto single = joinUploadEntries({{"only.zip", "bytes"}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->name, "only.zip");
  EXPECT_EQ(single->data, "bytes");
}

// Each step of the joined archive fails with its own message when the
// archive cannot take it: a name no archive holds, data past the size
// allowed, a directory past it.
TEST(UploadChecks, JoinedArchiveFailuresSayWhichStep) {
  const std::vector<uploadedFileEntry> two = {{"frame.step", std::string(4096, 'x')}, {"bom.csv", "a,b"}};
  // Joined under the default limit, this is the reference for both the exact size and the expected
  // bytes below.
  auto whole = joinUploadEntries(two);
  ASSERT_TRUE(whole);
  const std::size_t size = whole->data.size();
  // Size of the ZIP's closing part: a 46-byte fixed record per entry, the names, and a 22-byte end
  // record. Here that is 92 + 17 + 22 = 131 bytes. Taking it from the full size leaves room for
  // both files' data but none for the directory, so the last step is the one that fails.
  const std::size_t directory = 2 * 46 + std::string("frame.stepbom.csv").size() + 22;
  struct Case {
    const char* name;
    std::vector<uploadedFileEntry> entries;
    std::size_t max;
    std::string message;
  };
  // ZIP stores a name's length in 16 bits, at most 65535, so the 70004-character name cannot be
  // written whatever the size limit. A limit of 41 admits the first header, 30 fixed bytes plus
  // the 10 of frame.step, and leaves a single byte for data.
  const Case cases[] = {
      {"name too long", {{"frame.step", "x"}, {std::string(70000, 'n') + ".csv", "y"}}, kMaxJoinedArchiveBytes,
       "Failed to create bundle archive"},
      // The first entry's header takes 40 bytes.
      {"data past the limit", two, 41, "Failed to write bundle archive"},
      {"directory past the limit", two, size - directory, "Failed to finalize bundle archive"},
      {"exactly the limit", two, size, ""},
  };
  for (const Case& c : cases) {
    auto joined = joinUploadEntries(c.entries, c.max);
    // An empty message marks success. The limit is inclusive, and reaching it exactly must not
    // alter the output.
    if (c.message.empty()) {
      ASSERT_TRUE(joined) << c.name;
      EXPECT_EQ(joined->data, whole->data) << c.name;
      continue;
    }
    ASSERT_FALSE(joined) << c.name;
    EXPECT_EQ(joined.error().status, 500) << c.name;
    EXPECT_EQ(joined.error().message, c.message) << c.name;
  }
}

TEST(UploadChecks, TwoDimensionalTest) {
  struct Case {
    const char* name;
    std::string data;
    bool want;
  };
  // Rows without a name are decided by content alone. A .dxf or .stp extension wins over the
  // content: x.DXF is 2D though empty, and x.stp is not although it holds an svg tag. An archive
  // counts as 2D when it holds a drawing and no STEP file, resource forks aside. A .zip that
  // cannot be read as one is judged by its text, hence the last row.
  const Case cases[] = {
      {"", "iso-10303-21;\nHEADER;", false},
      {"", "ISO-10303-21;", false},
      {"", "  0\nSECTION\n  2\nHEADER\n", true},
      {"", "<?xml version='1.0'?><svg xmlns='http://www.w3.org/2000/svg'/>", true},
      {"", "just some bytes", false},
      {"", "", false},
      {"x.DXF", "", true},
      {"x.stp", "<svg>", false},
      {"", zipOf({{"a.dxf", "x"}, {"readme.csv", "y"}}), true},
      {"", zipOf({{"a.step", "x"}, {"b.svg", "y"}}), false},
      {"flat.zip", zipOf({{"__MACOSX/._a.step", "x"}, {"a.svg", "y"}}), true},
      {"x.zip", "not a zip <svg", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is2DVectorBytes(c.name, c.data), c.want) << c.name << " " << c.data.substr(0, 20);
  }
}

TEST(UploadChecks, ViewerBytesAreTheFirstUsableStepEntry) {
  // Three entries come before the expected one and must be passed over: a csv, a resource fork
  // with a STEP extension, and an empty STEP file. Archive order then picks one.stp over two.step.
  const std::string zip =
      zipOf({{"bom.csv", "a"}, {"._first.step", "fork"}, {"empty.step", ""}, {"one.stp", "ONE"}, {"two.step", "TWO"}});
  EXPECT_EQ(extractStepBytesFromUpload("bundle.zip", zip), "ONE");
  EXPECT_EQ(extractStepBytesFromUpload("", zip), "ONE");
  EXPECT_EQ(extractStepBytesFromUpload("part.step", "ISO"), "ISO");
  // With no STEP entry to extract, or an archive that cannot be read, the upload's own bytes come
  // back unchanged instead of an empty result.
  const std::string noStep = zipOf({{"a.csv", "a"}});
  EXPECT_EQ(extractStepBytesFromUpload("a.zip", noStep), noStep);
  EXPECT_EQ(extractStepBytesFromUpload("a.zip", "PK\x03\x04 broken"), "PK\x03\x04 broken");
}

}  // namespace
}  // namespace spindrake::app
