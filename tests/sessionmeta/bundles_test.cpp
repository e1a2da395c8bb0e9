/*
 * Runs uploads through a real store and compares the returned record, the files on disk and the
 * listing of the bundles directory. Uploads come in as bytes or as a file that places itself, and
 * go on to be read back, rebuilt from their files, or deleted by id. Refusal tests look at the
 * directory as well as at the error, since a failed ingestion must leave neither a bundle nor a
 * hidden work directory. The last tests need no store and check the path rules on plain strings.
 */
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/sha256.h"
#include "fixture.h"
#include "sessionmeta/internal.h"
#include "zip_builder.h"

namespace spindrake::sessionmeta::testing {
namespace {

// Every name in the bundles directory, hidden work directories included.
std::vector<std::string> BundlesDirEntries(Store& store) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec` passed, a bundles directory that does not exist gives an empty list instead of an
  // exception. The names come in directory order, not sorted.
  for (const auto& e : fs::directory_iterator(store.bundlesDirForTest(), ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// A file that cannot be read becomes the text "<missing>", so a comparison fails with a readable
// value instead of dereferencing a failed result.
std::string ReadText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing>";
}

TEST_F(StoreFixture, PlainStepUploadWritesBundleAndExactMeta) {
  Store& store = Open();
  auto b = store.IngestUpload("hello world", "part.STEP", false);
  ASSERT_TRUE(b) << b.error().message();
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(b->FileID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << b->FileID;
  EXPECT_EQ(b->SHA256, "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  EXPECT_TRUE(base::ParseRFC3339(b->UploadedAt)) << b->UploadedAt;
  const std::string dir = store.bundlesDirForTest() + "/" + b->FileID;
  EXPECT_EQ(ReadText(dir + "/part.STEP"), "hello world");
  // The whole file is compared as text, so key order, indentation and the lack of a final newline
  // are all fixed here. Doubled braces are literal ones for fmt; {2}, the bundle directory, is
  // used twice.
  const std::string want = fmt::format(R"({{
  "file_id": "{0}",
  "original_filename": "part.STEP",
  "sha256": "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9",
  "size_bytes": 11,
  "is_zip_bundle": false,
  "has_markings": false,
  "is_2d_vector": false,
  "is_sample": false,
  "uploaded_at": "{1}",
  "file_paths": {{
    "step_path": "{2}/part.STEP",
    "bundle_dir": "{2}",
    "original_filename": "part.STEP",
    "size_bytes": 11
  }}
}})",
                                       b->FileID, b->UploadedAt, dir);
  EXPECT_EQ(ReadText(dir + "/bundle_meta.json"), want);
  // The id must be the only name left, which also shows that the work directory is gone after a
  // successful ingestion.
  EXPECT_EQ(BundlesDirEntries(store), std::vector<std::string>{b->FileID});
}

// An upload that is already a file gives the same bundle as its bytes would,
// from the source's own digest and placement; an archive, a failed placement
// and a source without bytes leave nothing behind.
TEST_F(StoreFixture, UploadFromAFileMakesTheSameBundle) {
  Store& store = Open();
  // Builds a source whose size, digest and first four bytes agree with `data`. The callback keeps
  // its own copy of the data but only a pointer to `placedAt`, so that string must outlive the
  // source.
  auto sourceOf = [](std::string data, std::string* placedAt) {
    UploadFileSource src;
    src.size = static_cast<int64_t>(data.size());
    src.sha256 = base::SHA256Hex(data);
    src.head = data.substr(0, 4);
    src.placeAt = [data, placedAt](const std::string& path) -> base::Status {
      *placedAt = path;
      return base::WriteFileAtomic(path, data);
    };
    return src;
  };
  std::string placed;
  // The client's folder part is dropped: "dir/part.STEP" is stored as part.STEP directly under the
  // bundle directory.
  auto b = store.IngestUploadFile(sourceOf("hello world", &placed), "dir/part.STEP", false);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->SHA256, "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  EXPECT_EQ(b->SizeBytes, 11);
  EXPECT_FALSE(b->IsZipBundle);
  EXPECT_EQ(b->Paths.StepPath, store.bundlesDirForTest() + "/" + b->FileID + "/part.STEP");
  EXPECT_EQ(ReadText(b->Paths.StepPath), "hello world");
  EXPECT_NE(placed.find(".ingest"), std::string::npos) << placed;  // placed before the bundle appears
  // The same route takes vector drawings; the single file then appears in VectorPaths and sets the
  // 2D flag.
  auto vector = store.IngestUploadFile(sourceOf("<svg/>", &placed), "a.svg", true);
  ASSERT_TRUE(vector) << vector.error().message();
  EXPECT_TRUE(vector->Is2DVector);
  EXPECT_EQ(vector->Paths.VectorPaths.size(), 1u);

  // Two good bundles exist by now, so the failures below are measured against this listing and not
  // against an empty directory.
  const auto before = BundlesDirEntries(store);
  // The content begins with the zip signature, so the source is refused although its name ends in
  // .step. The next case is the reverse: a .zip name over bytes that are no archive.
  EXPECT_FALSE(store.IngestUploadFile(sourceOf("PK\x03\x04rest", &placed), "a.step", false));
  EXPECT_FALSE(store.IngestUploadFile(sourceOf("data", &placed), "a.zip", false));
  UploadFileSource failing = sourceOf("data", &placed);
  // Placement fails after the source has passed the checks on its name and head, and the
  // callback's own text must still be found in the error that comes back.
  failing.placeAt = [](const std::string&) -> base::Status { return base::Fail(std::string("disk full")); };
  auto failed = store.IngestUploadFile(failing, "a.step", false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("disk full"), std::string::npos) << failed.error().message();
  // Only the size is set, so there is no callback that could deliver the four promised bytes.
  EXPECT_FALSE(store.IngestUploadFile(UploadFileSource{.size = 4}, "a.step", false));
  EXPECT_EQ(store.IngestUploadFile(sourceOf("", &placed), "a.step", false).error().message(),
            "uploaded file is empty");
  EXPECT_EQ(BundlesDirEntries(store), before);
}

TEST_F(StoreFixture, UploadNamesAndTypes) {
  Store& store = Open();
  // A valid archive that the table below uploads under a .step name, to show that content decides
  // whether an upload is a zip bundle.
  const std::string zip = [] {
    ZipBuilder z;
    z.Add("m.step", "solid");
    return z.Build();
  }();
  struct Case {
    std::string name;
    std::string data;
    std::string storedAs;  // empty: refused
    std::string error = "";
    bool is2D = false;
    bool isZip = false;
  };
  // Names are trimmed and cut to their last component, with both slash kinds as separators. When
  // nothing usable remains, as for "", "..", or "///", the name becomes upload.step. The extension
  // is matched without regard to case, but its spelling is kept.
  const std::vector<Case> cases = {
      {"part.STEP", "x", "part.STEP"},
      {"  shaft.stp ", "x", "shaft.stp"},
      {"", "x", "upload.step"},
      {".", "x", "upload.step"},
      {"..", "x", "upload.step"},
      {"///", "x", "upload.step"},
      {"C:\\work\\drawings/plate.DXF", "x", "plate.DXF", "", true},
      {"a/b/logo.svg", "x", "logo.svg", "", true},
      {"model.txt", "x", "", "unsupported file extension \".txt\""},
      {"README", "x", "", "unsupported file extension \"\""},
      {"looks-like.step", zip, "looks-like.step", "", false, true},
      {"empty.step", "", "", "uploaded file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = store.IngestUpload(c.data, c.name, true);
    if (c.storedAs.empty()) {
      // Stops the test here if the upload was accepted, because the checks that follow read the
      // error.
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
      EXPECT_TRUE(base::Is(b.error(), ErrUploadRefused));
      continue;
    }
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->OriginalFilename, c.storedAs);
    EXPECT_EQ(b->Is2DVector, c.is2D);
    EXPECT_EQ(b->IsZipBundle, c.isZip);
    EXPECT_TRUE(b->IsSample);
    const std::string dir = store.bundlesDirForTest() + "/" + b->FileID;
    EXPECT_EQ(b->Paths.BundleDir, dir);
    // For an archive the primary file is the extracted entry, so looks-like.step leads to m.step
    // and not to the uploaded name.
    EXPECT_EQ(b->Paths.PrimaryFilePath(), dir + "/" + (c.isZip ? "m.step" : c.storedAs));
    EXPECT_TRUE(b->Paths.ExistsOnDisk());
  }
  // Refused uploads leave nothing but the bundles of accepted ones.
  EXPECT_EQ(BundlesDirEntries(store).size(), 9u);
}

// One archive and what must come of it. When `error` is set the archive must be refused, and the
// fields after it are not looked at.
struct ZipCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string error = "";                    // expected refusal, or empty
  std::string step = "";                     // StepPath relative to the bundle
  std::vector<std::string> vectors = {};     // VectorPaths relative to the bundle
  std::string markings = "";                 // MarkingsPath relative to the bundle
  std::vector<std::string> onDisk = {};  // files that must exist
  std::vector<std::string> absent = {};  // files that must not
};

TEST_F(StoreFixture, ZipArchives) {
  Store& store = Open();
  // Entry order in these rows is deliberate: b.stp is added before a.step, yet a.step must become
  // the step path. For markings the full path is compared, so a/m1_marking.json comes before
  // m2_markings.json. The traversal under __MACOSX does not cause a refusal because skipped
  // entries are not checked.
  const std::vector<ZipCase> cases = {
      {"steps sorted, other files kept", {{"b.stp", "b"}, {"notes.txt", "n"}, {"a.step", "a"}}, "", "a.step", {}, "",
       {"a.step", "b.stp", "notes.txt"}},
      {"vectors sorted", {{"z/two.SVG", "2"}, {"one.dxf", "1"}}, "", "", {"one.dxf", "z/two.SVG"}, ""},
      {"markings: smallest full path wins",
       {{"m2_markings.json", "{}"}, {"a/m1_marking.json", "{}"}, {"a/part.step", "p"}, {"other.json", "{}"}},
       "",
       "a/part.step",
       {},
       "a/m1_marking.json"},
      {"__MACOSX and dot files skipped unchecked",
       {{"__MACOSX/a.step", "x"}, {"dir/._b.step", "x"}, {".hidden.svg", "x"}, {"__MACOSX/../../../evil.step", "x"},
        {"c.dxf", "c"}},
       "",
       "",
       {"c.dxf"},
       "",
       {"c.dxf"},
       {"__MACOSX", "dir/._b.step", ".hidden.svg"}},
      {"mixed kinds",
       {{"a.step", "a"}, {"b.svg", "b"}},
       "cannot mix 3D STEP files (.step/.stp) and 2D vector files (.svg/.dxf) in the same archive"},
      {"nothing usable", {{"README", "r"}}, "no valid STEP, DXF, or SVG files found in zip archive"},
      {"absolute", {{"ok.step", "x"}, {"/etc/x.step", "x"}}, "zip entry \"/etc/x.step\" uses absolute path (zip-slip rejected)"},
      {"drive", {{"C:x.step", "x"}}, "zip entry \"C:x.step\" uses drive path (zip-slip rejected)"},
      {"parent", {{"a/../../x.step", "x"}}, "zip entry \"a/../../x.step\" contains parent traversal (zip-slip rejected)"},
      {"parent with backslashes",
       {{"a\\..\\x.step", "x"}},
       "zip entry \"a\\\\..\\\\x.step\" contains parent traversal (zip-slip rejected)"},
  };
  for (const ZipCase& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder z;
    for (const auto& [name, data] : c.entries) {
      z.Add(name, data);
    }
    // Bundles from earlier rows stay in the store, so a refusal is checked against the listing
    // taken just before it.
    auto before = BundlesDirEntries(store);
    auto b = store.IngestUpload(z.Build(), "upload.zip", false);
    if (!c.error.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
      EXPECT_TRUE(base::Is(b.error(), ErrUploadRefused));
      EXPECT_EQ(BundlesDirEntries(store), before);
      continue;
    }
    ASSERT_TRUE(b) << b.error().message();
    const std::string dir = store.bundlesDirForTest() + "/" + b->FileID;
    // An empty expectation stays empty. Otherwise a missing step or markings path would be
    // compared with the bundle directory plus a slash.
    auto abs = [&](const std::string& rel) { return rel.empty() ? rel : dir + "/" + rel; };
    EXPECT_TRUE(b->IsZipBundle);
    EXPECT_EQ(b->Paths.StepPath, abs(c.step));
    std::vector<std::string> vectors;
    for (const auto& v : c.vectors) {
      vectors.push_back(abs(v));
    }
    EXPECT_EQ(b->Paths.VectorPaths, vectors);
    EXPECT_EQ(b->Paths.MarkingsPath, abs(c.markings));
    EXPECT_EQ(b->HasMarkings, !c.markings.empty());
    // Accepted rows hold either STEP or vector files, never both, so a row without a step path
    // must be a 2D bundle.
    EXPECT_EQ(b->Is2DVector, c.step.empty());
    for (const auto& f : c.onDisk) {
      EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
    }
    // Skipped entries must not reach the disk at all, not merely be left out of the recorded
    // paths.
    for (const auto& f : c.absent) {
      EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
    }
  }
}

TEST_F(StoreFixture, ZipLinksAndSpecialFilesAreRefused) {
  Store& store = Open();
  // The type bits of a symbolic link, a FIFO, a character device and a socket, each tried in an
  // archive of its own.
  for (unsigned type : {unsigned(S_IFLNK), unsigned(S_IFIFO), unsigned(S_IFCHR), unsigned(S_IFSOCK)}) {
    SCOPED_TRACE(type);
    ZipBuilder z;
    // A usable STEP file comes first, so the refusal can only be due to the second entry, and it
    // must cover the whole archive.
    z.Add("part.step", "p");
    z.SetUnixMode(z.Add("link.step", "/etc/passwd"), type | 0777);
    auto b = store.IngestUpload(z.Build(), "u.zip", false);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "zip entry \"link.step\" is a link or special file (rejected)");
    EXPECT_TRUE(base::Is(b.error(), ErrUploadRefused));
  }
  EXPECT_TRUE(BundlesDirEntries(store).empty());
  // Plain Unix files and directories recorded by mode are taken as usual.
  ZipBuilder z;
  // A recorded mode is no reason for refusal by itself; only the type bits in it matter.
  z.SetUnixMode(z.Add("part.step", "p"), S_IFREG | 0644);
  z.AddDir("sub");
  auto b = store.IngestUpload(z.Build(), "u.zip", false);
  ASSERT_TRUE(b) << b.error().message();
}

TEST_F(StoreFixture, MalformedZipIsRefused) {
  Store& store = Open();
  // The first four bytes are the zip signature, so the data is treated as an archive despite the
  // .step name and then fails to parse. Only the fixed start of the message is checked, not the
  // detail after it.
  auto b = store.IngestUpload(std::string("PK\x03\x04 not really an archive"), "x.step", false);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("malformed zip archive: ")) << b.error().message();
  EXPECT_TRUE(base::Is(b.error(), ErrUploadRefused));
  EXPECT_TRUE(BundlesDirEntries(store).empty());
}

// A store that cannot write is its own fault, not the upload's.
TEST_F(StoreFixture, AStoreThatCannotWriteRefusesNothing) {
  Store& store = Open();
  const std::string bundles = store.bundlesDirForTest();
  // Puts a regular file where the bundles directory belongs, so nothing can be created beneath it
  // and ingestion fails for a reason unrelated to the upload.
  fs::remove_all(bundles);
  ASSERT_TRUE(base::WriteFileAtomic(bundles, "not a folder", 0644));
  auto b = store.IngestUpload("ISO-10303-21;", "part.step", false);
  ASSERT_FALSE(b);
  // Callers can tell the two kinds of failure apart by ErrUploadRefused, so it must be absent when
  // the storage is at fault.
  EXPECT_FALSE(base::Is(b.error(), ErrUploadRefused)) << b.error().message();
}

// The cap counts the bytes actually decompressed, over all entries.
TEST_F(StoreFixture, ExtractedSizeCap) {
  Store& store = Open();
  const std::string capMsg = "zip archive exceeds maximum extracted size (268435456 bytes)";
  // Half of 268435456 is 134217728 bytes. Two such entries reach the cap exactly, and neither
  // exceeds it alone, so only a running total over the archive gives the right answers below.
  const uint64_t half = kMaxExtractedBytes / 2;
  {
    SCOPED_TRACE("exactly 256 MiB");
    ZipBuilder z;
    z.AddZeros("a.step", half);
    z.AddZeros("b.bin", half);
    auto b = store.IngestUpload(z.Build(), "u.zip", false);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(fs::file_size(b->Paths.StepPath) + fs::file_size(b->Paths.BundleDir + "/b.bin"),
              uint64_t(kMaxExtractedBytes));
    // Frees the 256 MiB of disk space and empties the directory again, which the later blocks rely
    // on when they expect no entries.
    ASSERT_TRUE(store.DeleteBundleDir(b->FileID));
  }
  {
    SCOPED_TRACE("one byte over");
    ZipBuilder z;
    z.AddZeros("a.step", half);
    // The total is now 268435457 bytes. The cap itself is allowed, one byte more is not, and the
    // files already extracted must be removed.
    z.AddZeros("b.bin", half + 1);
    auto b = store.IngestUpload(z.Build(), "u.zip", false);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), capMsg);
    EXPECT_TRUE(base::Is(b.error(), ErrUploadRefused));
    EXPECT_TRUE(BundlesDirEntries(store).empty());
  }
  {
    SCOPED_TRACE("a bomb that declares 1000 bytes");
    ZipBuilder z;
    z.AddZeros("x.step", kMaxExtractedBytes + 4096);
    std::string bytes = z.Build();
    // The archive now claims 1000 bytes while it unpacks to 4096 more than the cap. A check of the
    // declared sizes would let it pass.
    ZipBuilder::PatchDeclaredSizes(bytes, 1000);
    // Zeros compress so well that the whole archive stays under 2 MiB, so the size of the upload
    // gives no warning either.
    EXPECT_LT(bytes.size(), 2u << 20);
    auto b = store.IngestUpload(bytes, "bomb.zip", false);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), capMsg);
    EXPECT_TRUE(base::Is(b.error(), ErrUploadRefused));
    EXPECT_TRUE(BundlesDirEntries(store).empty());
  }
}

TEST_F(StoreFixture, StaleIngestDirectoriesAreRemovedAtOpen) {
  Store& store = Open();
  auto b = store.IngestUpload("x", "a.step", false);
  ASSERT_TRUE(b);
  const std::string bundles = store.bundlesDirForTest();
  // Closes the store before the leftovers are planted. `store` dangles from here on, which is why
  // the directory path was copied first.
  store_.reset();
  // The leftover holds a file in a subdirectory, so the cleanup has to remove a whole tree. The
  // finished bundle beside it must survive.
  fs::create_directories(bundles + "/.ingest-1234/sub");
  std::ofstream(bundles + "/.ingest-1234/sub/half.step") << "partial";
  Store& again = Open();
  EXPECT_EQ(BundlesDirEntries(again), std::vector<std::string>{b->FileID});
}

TEST_F(StoreFixture, GetBundleFromMetaOrDirectory) {
  Store& store = Open();
  ZipBuilder z;
  z.Add("parts/b.step", "bb");
  z.Add("parts/a.step", "a");
  z.Add("parts/x_marking.json", "{}");
  z.Add("notes.txt", "nnn");
  auto b = store.IngestUpload(z.Build(), "job.zip", true);
  ASSERT_TRUE(b) << b.error().message();

  // Spaces around the id are trimmed before the lookup.
  auto got = store.GetBundle(" " + b->FileID + " ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SHA256, b->SHA256);
  EXPECT_EQ(got->Paths, b->Paths);
  EXPECT_TRUE(got->IsSample);

  auto primary = store.ReadPrimaryFileBytes(b->FileID);
  ASSERT_TRUE(primary) << primary.error().message();
  // The bytes are those of parts/a.step, the first STEP path in sorted order, while the reported
  // name remains that of the uploaded archive.
  EXPECT_EQ(primary->Data, "a");
  EXPECT_EQ(primary->OriginalFilename, "job.zip");

  // Without bundle_meta.json the bundle is rebuilt from its files.
  const std::string dir = b->Paths.BundleDir;
  fs::remove(dir + "/bundle_meta.json");
  got = store.GetBundle(b->FileID);
  ASSERT_TRUE(got) << got.error().message();
  // Digest and upload time were held only in the meta file, so they come back empty, and the
  // original name falls back to that of the primary file.
  EXPECT_EQ(got->SHA256, "");
  EXPECT_EQ(got->UploadedAt, "");
  EXPECT_EQ(got->OriginalFilename, "a.step");
  // The size is now the sum of the extracted files: "bb", "a", "{}" and "nnn", 8 bytes in all,
  // instead of the size of the archive.
  EXPECT_EQ(got->SizeBytes, 2 + 1 + 2 + 3);
  EXPECT_EQ(got->Paths.StepPath, dir + "/parts/a.step");
  EXPECT_EQ(got->Paths.MarkingsPath, dir + "/parts/x_marking.json");
  EXPECT_TRUE(got->HasMarkings);

  // Meta paths that lead out of the bundle are not followed.
  const std::string outside = (dir_ / "secret.step").string();
  std::ofstream(outside) << "secret";
  UploadedBundle crafted = *b;
  crafted.Paths.StepPath = outside;
  // The meta file is well formed and differs only in its step path, which names an existing file
  // outside the bundle. The read must still return "a" from within.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/bundle_meta.json", MarshalBundleMeta(crafted)));
  primary = store.ReadPrimaryFileBytes(b->FileID);
  ASSERT_TRUE(primary) << primary.error().message();
  EXPECT_EQ(primary->Data, "a");

  // Invalid bytes in the meta file fall back to a scan as well.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/bundle_meta.json", "{\"size_bytes\": \"many\"}"));
  got = store.GetBundle(b->FileID);
  ASSERT_TRUE(got);
  // The JSON parses but size_bytes has the wrong type. An empty digest shows that the record came
  // from the scan.
  EXPECT_EQ(got->SHA256, "");
}

TEST_F(StoreFixture, FileIDChecks) {
  Store& store = Open();
  // Sits beside the database, where "../keep" would lead from a bundles directory at the same
  // level, so a delete that followed the id would remove it.
  const std::string victim = (dir_ / "meta" / "keep").string();
  fs::create_directories(victim);
  // "x..y" is refused although it has no separator and could be an ordinary directory name.
  for (const char* id : {"..", ".", "../keep", "a/b", "a\\b", "x..y", "/abs"}) {
    SCOPED_TRACE(id);
    auto g = store.GetBundle(id);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), fmt::format("invalid file_id {}", base::Quote(id)));
    auto d = store.DeleteBundleDir(id);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), fmt::format("invalid file_id {}", base::Quote(id)));
  }
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(store.DeleteBundleDir("  ").error().message(), "file_id is required");
  // Deleting a bundle that does not exist succeeds, so a delete can be repeated. Reading one
  // reports ErrNotExist instead.
  EXPECT_TRUE(store.DeleteBundleDir("no-such-bundle"));
  auto missing = store.GetBundle("no-such-bundle");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  fs::create_directories(store.bundlesDirForTest());
  // The id is valid and the name exists, but a bundle must be a directory.
  std::ofstream(store.bundlesDirForTest() + "/plainfile") << "x";
  auto plain = store.GetBundle("plainfile");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().ends_with("is not a directory")) << plain.error().message();
}

TEST_F(StoreFixture, MemoryStoreMakesAndRemovesTemporaryBundlesDir) {
  auto s = NewStore(":memory:");
  ASSERT_TRUE(s);
  auto dir = (*s)->BundlesDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(fs::path(*dir).filename().string().starts_with("spindrake-bundles-"));
  // The directory is made once; a second call must return the same path and not create another.
  EXPECT_EQ(*(*s)->BundlesDir(), *dir);
  ASSERT_TRUE((*s)->IngestUpload("x", "a.step", false));
  ASSERT_TRUE((*s)->Close());
  EXPECT_FALSE(fs::exists(*dir));
  // After Close the store must answer with an error and not make a new temporary directory.
  auto after = (*s)->IngestUpload("x", "a.step", false);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "session metadata store is not initialized");
}

TEST(FilePaths, NormalizeAndTests) {
  // Covers trimming, doubled slashes, "." and ".." parts, a blank vector path that is dropped, and
  // vector paths that need sorting.
  FilePaths p{.StepPath = " /b//x/./a.step ",
              .VectorPaths = {"  ", "/z/../b.svg", "/a.dxf"},
              .BundleDir = "/b/",
              .OriginalFilename = " a.step "};
  FilePaths n = p.Normalize();
  EXPECT_EQ(n.StepPath, "/b/x/a.step");
  EXPECT_EQ(n.VectorPaths, (std::vector<std::string>{"/a.dxf", "/b.svg"}));
  EXPECT_EQ(n.BundleDir, "/b");
  EXPECT_EQ(n.OriginalFilename, "a.step");
  // A name and a size alone count as empty, because neither leads to a file; a single markings
  // path is enough to change that.
  EXPECT_TRUE((FilePaths{.OriginalFilename = "x", .SizeBytes = 3}.IsEmpty()));
  EXPECT_FALSE(FilePaths{.MarkingsPath = "m"}.IsEmpty());

  // A STEP path decides alone, even when vector files exist.
  const std::string tmp = fs::temp_directory_path().string();
  EXPECT_FALSE((FilePaths{.StepPath = "/nonexistent/a.step", .VectorPaths = {tmp}}.ExistsOnDisk()));
  // One existing vector path suffices, even when an earlier one is missing. The temporary
  // directory serves merely as a path that exists.
  EXPECT_TRUE((FilePaths{.VectorPaths = {"/nonexistent/a.svg", tmp}}.ExistsOnDisk()));
  EXPECT_TRUE((FilePaths{.BundleDir = tmp}.ExistsOnDisk()));
  EXPECT_FALSE(FilePaths{}.ExistsOnDisk());
}

TEST(FilePaths, CleanAndRel) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Cleaning works on the text alone. In "a/b/../../.." two steps cancel b and a and the third
  // remains as ".."; at the root there is nothing to climb to, so "/../a" becomes "/a".
  for (const Case& c : std::vector<Case>{{"", "."},
                                         {"a//b/./c/", "a/b/c"},
                                         {"/../a", "/a"},
                                         {"../../a/..", "../.."},
                                         {"a/b/../../..", ".."},
                                         {"/", "/"}}) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(*relPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*relPath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*relPath("a", "a"), ".");
  // An absolute and a relative path share no starting point, so there is no result.
  EXPECT_FALSE(relPath("/a", "b"));
  // "/a/bc" begins with the same characters as "/a/b" but is a sibling, so a plain prefix
  // comparison would be wrong here.
  EXPECT_FALSE(isWithinDir("/a/b", "/a/bc"));
  EXPECT_TRUE(isWithinDir("/a/b", "/a/b/c/../d"));
}

}  // namespace
}  // namespace spindrake::sessionmeta::testing
