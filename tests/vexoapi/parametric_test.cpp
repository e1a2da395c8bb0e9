// Parametric export handling without an engine: the payload sent, the reply
// content type, download names and the archive of exported files.

#include "vexoapi/parametric.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/zip.h"

namespace spindrake::vexoapi {
namespace {

namespace fs = std::filesystem;

// A scratch folder for one test, removed with its contents when the object goes out of scope.
class ParametricTempDir {
 public:
  ParametricTempDir() {
    std::string pattern = (fs::temp_directory_path() / "parametric-test-XXXXXX").string();
    // mkdtemp writes the final name into the string's own buffer, so the path can be copied only
    // after this call.
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~ParametricTempDir() {
    std::error_code ec;
    // The overload with an error code doesn't throw for file system errors, which a destructor
    // must not let escape.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& data) const {
    // A fatal check leaves just this helper, so after a failed write the test is marked failed but
    // goes on.
    ASSERT_TRUE(base::WriteFileAtomic(fs::path(path_) / name, data));
  }

 private:
  std::string path_;
};

// The payload is rewritten only when something has to change, so most requests keep their exact
// bytes.
TEST(PrepareParametricPayload, PassesThroughOrRewritesWithSortedKeys) {
  struct Case {
    const char* body;
    const char* want;  // the payload, or "!" + the error
  };
  // Dropping output_dir forces a rewrite: keys are sorted, spacing goes, and 1.50 stays 1.50. Of a
  // repeated key the last value remains, so b becomes 3. In rewritten text <, > and & are escaped.
  const Case cases[] = {
      // Nothing to change: the bytes as they came.
      {R"({ "b": 1e2,  "a" : [1, 2.50] })", R"({ "b": 1e2,  "a" : [1, 2.50] })"},
      {R"({"export_only":false})", R"({"export_only":false})"},
      // A request's own folder is never passed on; values keep their spelling.
      {R"({"z":1.50, "output_dir":"/etc", "export_only": false, "a":{"k": "x y"}})",
       R"({"a":{"k":"x y"},"export_only":false,"z":1.50})"},
      {R"({"export_only":null,"output_dir":"/etc","t":"<b>&"})", R"({"export_only":null,"t":"\u003cb\u003e\u0026"})"},
      {R"({"b":1,"a":2,"b":3,"output_dir":""})", R"({"a":2,"b":3})"},
      {"[1,2]", "!decode parametric JSON payload: json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"null", "!parametric JSON payload must be a JSON object"},
      {"{", "!decode parametric JSON payload: invalid JSON"},
      {R"({"export_only":"true"})",
       "!invalid export_only value: json: cannot unmarshal string into Go value of type bool"},
      {R"({"export_only":1})", "!invalid export_only value: json: cannot unmarshal number into Go value of type bool"},
  };
  for (const auto& c : cases) {
    auto got = prepareParametricPayload(c.body);
    std::string_view want = c.want;
    if (want.starts_with('!')) {
      ASSERT_FALSE(got) << c.body;
      // Compares the start of the message, so an error may go on with details of its own.
      EXPECT_TRUE(got.error().message().starts_with(want.substr(1))) << c.body << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    EXPECT_EQ(got->payload, want) << c.body;
    // No folder is made and nothing needs cleaning up unless export_only is true.
    EXPECT_TRUE(got->output_dir.empty());
    EXPECT_EQ(got->cleanup, nullptr);
  }
}

// The folder belongs to the result's cleanup object, which lives exactly as long as the prepared
// payload.
TEST(PrepareParametricPayload, ExportGetsAFreshFolderRemovedAfterwards) {
  std::string dir;
  {
    // The request names /etc, but the payload has to carry the fresh folder in its place.
    auto got = prepareParametricPayload(R"({"export_only":true,"output_dir":"/etc","items":[{"w":10}]})");
    ASSERT_TRUE(got) << got.error().message();
    // Copied out, because the result is gone when the folder is looked for after the block.
    dir = got->output_dir;
    ASSERT_NE(got->cleanup, nullptr);
    EXPECT_EQ(got->cleanup->path(), dir);
    EXPECT_TRUE(fs::path(dir).is_absolute());
    EXPECT_TRUE(fs::path(dir).filename().string().starts_with("spindrake-export-")) << dir;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Open to its owner alone, so other users can't read or add exported files.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(got->payload, R"({"export_only":true,"items":[{"w":10}],"output_dir":")" + dir + "\"}");
    // Leaves a file behind, so that the removal has to empty the folder first.
    std::ofstream(fs::path(dir) / "left.dxf") << "x";
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ParametricNames, ContentTypesBaseNamesAndDownloadNames) {
  // Case, outer spaces and parameters after a semicolon are ignored, but the type itself must
  // match fully: a "+json" suffix is not enough.
  for (const auto& [ct, want] : std::vector<std::pair<const char*, bool>>{
           {"application/json", true},
           {"Application/JSON; charset=utf-8", true},
           {"  application/json  ", true},
           {"application/json;", true},
           {"application/problem+json", false},
           {"text/json", false},
           {"", false},
       }) {
    EXPECT_EQ(isJSONContentType(ct), want) << ct;
  }
  // Each name is judged under both sets of rules, whichever platform runs the test.
  struct Name {
    std::string name;
    bool safe_here;
    bool safe_windows;
  };
  // The explicit length 3 keeps the zero byte in the name; as a plain literal it would end after
  // "a". "C:evil.dxf" is refused for Windows, where a colon can select a drive. "..x" passes
  // because just the full names "." and ".." are special.
  const Name names[] = {
      {"part.dxf", true, true},   {"", false, false},           {".", false, false},
      {"..", false, false},       {"../x", false, false},       {"a/b", false, false},
      {"a\\b", false, false},     {std::string("a\0b", 3), false, false},
      {"C:evil.dxf", true, false}, {"..x", true, true},
  };
  for (const auto& n : names) {
    EXPECT_EQ(parametric_detail::IsSafeManifestBasename(n.name, false), n.safe_here) << n.name;
    EXPECT_EQ(parametric_detail::IsSafeManifestBasename(n.name, true), n.safe_windows) << n.name;
  }
  // A usable name is trimmed and kept, whatever its extension. An unusable one is replaced as a
  // whole by the default, not repaired.
  for (const auto& [in, want] : std::vector<std::pair<const char*, const char*>>{
           {" batch.zip ", "batch.zip"},
           {"parts.tar", "parts.tar"},
           {"", "parametric_2d_batch.zip"},
           {"a\"b.zip", "parametric_2d_batch.zip"},
           {"a\nb.zip", "parametric_2d_batch.zip"},
           {"dir/batch.zip", "parametric_2d_batch.zip"},
           {"..", "parametric_2d_batch.zip"},
       }) {
    EXPECT_EQ(sanitizeParametricArchiveFilename(in), want) << in;
  }
  // The control byte comes out as the four visible characters \x01, so it never enters the header
  // raw.
  EXPECT_EQ(parametricAttachmentDisposition("batch\x01.zip"), "attachment; filename=\"batch\\x01.zip\"");
}

// The folder holds a link, a subfolder and a pipe besides two regular files. None of them may be
// packed, and listing one must fail the whole archive.
TEST(BuildParametricExportZip, PacksListedRegularFilesOnly) {
  ParametricTempDir dir;
  dir.Write("a.step", "ISO-10303-21;");
  dir.Write("b.dxf", std::string(5000, 'x'));
  ASSERT_TRUE(fs::create_directory(fs::path(dir.path()) / "sub"));
  ASSERT_EQ(::symlink("/etc/hostname", (fs::path(dir.path()) / "link.dxf").c_str()), 0);
  // Opening a pipe for reading would block until someone writes to it, so its type has to be
  // checked without opening it.
  ASSERT_EQ(::mkfifo((fs::path(dir.path()) / "pipe.dxf").c_str(), 0600), 0);
  // An unusual mode, to show that the archive entry takes over the file's own permissions.
  ASSERT_EQ(::chmod((fs::path(dir.path()) / "a.step").c_str(), 0640), 0);

  // The folder may end in a slash, and a file listed twice is packed once, at its first place:
  // three names give two entries.
  auto zip = buildParametricExportZip(dir.path() + "/", {"a.step", "b.dxf", "a.step"});
  ASSERT_TRUE(zip) << zip.error().message();
  auto reader = base::ZipReader::OpenBytes(*zip);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->Entries().size(), 2u);
  EXPECT_EQ(reader->Entries()[0].name, "a.step");
  EXPECT_EQ(reader->Entries()[0].mode & 0777, 0640u);
  EXPECT_EQ(reader->Entries()[1].name, "b.dxf");
  EXPECT_EQ(reader->ReadAll("a.step").value(), "ISO-10303-21;");
  EXPECT_EQ(reader->ReadAll("b.dxf").value(), std::string(5000, 'x'));
  // 5000 equal bytes stored uncompressed would already exceed this bound.
  EXPECT_LT(zip->size(), 1000u);  // deflated

  struct Bad {
    std::vector<std::string> names;
    std::string error;
  };
  // One bad name spoils a list that starts with a good one. "sub/../a.step" would lead to an
  // existing file, but names are judged by their text and not by where they lead.
  const Bad bad[] = {
      {{"a.step", "../x"}, R"(invalid parametric export filename "../x": must be a safe basename)"},
      {{"sub/../a.step"}, R"(invalid parametric export filename "sub/../a.step": must be a safe basename)"},
      {{"link.dxf"}, R"(parametric export file "link.dxf" is not a regular file)"},
      {{"sub"}, R"(parametric export file "sub" is not a regular file)"},
      {{"pipe.dxf"}, R"(parametric export file "pipe.dxf" is not a regular file)"},
      {{"gone.dxf"}, "stat parametric export file \"gone.dxf\": lstat " + dir.path() + "/gone.dxf: No such file or directory"},
  };
  for (const auto& b : bad) {
    auto got = buildParametricExportZip(dir.path(), b.names);
    ASSERT_FALSE(got) << b.error;
    EXPECT_EQ(got.error().message(), b.error);
  }
}

// A reply is treated as a manifest only if its content type is JSON and its export_manifest is
// true.
TEST(ParametricReply, ManifestBecomesAnArchiveAndAnythingElsePassesOn) {
  ParametricTempDir dir;
  dir.Write("p.dxf", "0\nEOF\n");
  auto zip = parametricReply(R"({"export_manifest":true,"files":["p.dxf"],"archive_filename":"my \"batch\".zip"})",
                             "application/json; charset=utf-8", "ignored", dir.path());
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(zip->ContentType, "application/zip");
  // The quotes in the manifest's archive name make it unusable, so the default name appears; the
  // disposition passed in is replaced too.
  EXPECT_EQ(zip->ContentDisposition, "attachment; filename=\"parametric_2d_batch.zip\"");
  EXPECT_EQ(base::ZipReader::OpenBytes(zip->Body).value().Entries().size(), 1u);

  struct Case {
    const char* body;
    const char* content_type;
    // The folder made for this export; empty when the request had none.
    std::string folder;
    const char* error;  // empty: passed on as it came
  };
  // A manifest without a folder of our own is refused, since there is nowhere known to take its
  // files from. A false flag, a flag that isn't a boolean, another content type or an empty body
  // means an ordinary reply.
  const Case cases[] = {
      {R"({"export_manifest":true,"files":["p.dxf"]})", "application/json", "",
       "parametric export manifest received without front-end-owned output_dir"},
      {R"({"export_manifest":true,"files":[]})", "application/json", dir.path(),
       "parametric export manifest contains no files"},
      {R"({"export_manifest":false,"process_id":"p1"})", "application/json", dir.path(), ""},
      {R"({"export_manifest":true,"files":["p.dxf"]})", "application/problem+json", dir.path(), ""},
      {R"({"export_manifest":"yes"})", "application/json", dir.path(), ""},
      {"", "application/json", "", ""},
  };
  for (const auto& c : cases) {
    auto got = parametricReply(c.body, c.content_type, "attachment; filename=\"x.dxf\"", c.folder);
    if (*c.error != '\0') {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    // Body, content type and disposition all have to come through unchanged.
    EXPECT_EQ(got->Body, c.body);
    EXPECT_EQ(got->ContentType, c.content_type);
    EXPECT_EQ(got->ContentDisposition, "attachment; filename=\"x.dxf\"");
  }
}

}  // namespace
}  // namespace spindrake::vexoapi
