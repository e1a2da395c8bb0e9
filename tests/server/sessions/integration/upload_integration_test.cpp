#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "base/zip.h"
#include "server/funcmap.h"
#include "app/session_workflows.h"
#include "app/upload_files.h"
#include "server/upload.h"
#include "sessionmeta/store.h"
#include "support/app_standin.h"
#include "server/diag_log.h"
#include "server/pages.h"

namespace spindrake {
namespace {

namespace fs = std::filesystem;
using testsupport::AppWithStandin;

constexpr const char* kBoundary = "----spindrakeTestBoundary7MA4YWxk";
const std::string kStepModel = "ISO-10303-21;\nHEADER;\nFILE_NAME('frame');\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n";
const std::string kDxf = "  0\nSECTION\n  2\nHEADER\n  0\nENDSEC\n  0\nSECTION\n  2\nENTITIES\n  0\nENDSEC\n  0\nEOF\n";

struct Part {
  std::string field;
  std::string filename;  // empty: a plain value
  std::string data;
};

std::string multipartBody(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) {
      body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    }
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

std::string contentType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

std::string zipOf(const std::vector<base::ZipWriteEntry>& entries) {
  auto z = base::WriteZipBytes(entries);
  EXPECT_TRUE(z);
  return z.value_or("");
}

// Small to send, a quarter gigabyte and more to unpack.
const std::string& zipBomb() {
  static const std::string bomb = zipOf({{"bomb.step", std::string((257u << 20), '\0')}});
  return bomb;
}

// One entry past the cap, each a tiny file: each entry costs a file on disk.
const std::string& manyEntriesZip() {
  static const std::string zip = [] {
    std::vector<base::ZipWriteEntry> entries;
    for (int i = 0; i < 1001; ++i) {
      entries.push_back({"p" + std::to_string(i) + ".step", kStepModel});
    }
    return zipOf(entries);
  }();
  return zip;
}

// Every key of the status view, so the test does not depend on the page.
web::tmpl::Set markerTemplates(const std::string& status) {
  auto set = web::tmpl::Set::Parse({{"status.html", status}},
                                   server::buildFuncMap([](std::string_view p) { return "/static/" + std::string(p); }));
  EXPECT_TRUE(set) << (set ? "" : set.error().message());
  return std::move(*set);
}
const char* kStatusMarker =
    "STATUS id={{.ProcessID}} status={{.Status}} progress={{.Progress}} stage={{.CurrentStage}} "
    "desc={{.StageDescription}} oneshot={{.OneShot}} gcode={{.GCodeID}} flat={{.Is2DVector}}";

std::string processIDOf(const std::string& body) {
  std::smatch m;
  if (std::regex_search(body, m, std::regex("STATUS id=([^ ]+)"))) {
    return m[1];
  }
  return {};
}

std::vector<fs::path> bundleDirs(AppWithStandin& app) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(app.dataDir() / "bundles", ec)) {
    return out;
  }
  for (const auto& e : fs::directory_iterator(app.dataDir() / "bundles")) {
    out.push_back(e.path());
  }
  return out;
}

base::Json lastCreate(AppWithStandin& app) {
  auto r = app.engine().controls().LastRequest("POST", "/v1/process");
  if (!r) {
    return base::Json();
  }
  return base::ParseJSON(r->body).value_or(base::Json());
}

// What the session's facts hold under the file cache's former keys: the
// viewer bytes under an id, the upload name under "filename:" + id.
std::string cachedText(AppWithStandin& app, const std::string& key) {
  auto& facts = app.server().sessions().facts();
  constexpr std::string_view kName = "filename:";
  if (key.starts_with(kName)) {
    auto found = facts.Find(key.substr(kName.size()));
    return found ? found->uploadName : "<absent>";
  }
  auto bytes = facts.ViewerBytes(key);
  return bytes ? *bytes : "<absent>";
}

// The drawing mark under "2d_vector:" + id.
bool cachedFlag(AppWithStandin& app, const std::string& key) {
  return app.server().sessions().facts().Is2DVector(key.substr(std::string_view("2d_vector:").size()));
}

std::optional<std::pair<double, double>> sampleSheetOf(AppWithStandin& app, const std::string& pid) {
  auto found = app.server().sessions().facts().Find(pid);
  if (!found || !found->sampleSheetSize) {
    return std::nullopt;
  }
  return std::make_pair(found->sampleSheetSize->stockLength, found->sampleSheetSize->sheetWidth);
}

class UploadIntegration : public ::testing::Test {
 protected:
  void SetUp() override { app_.server().pages().replaceTemplatesForTest(markerTemplates(kStatusMarker)); }
  void TearDown() override { app::setUploadFaultsForTest({}); }

  httplib::Result post(const std::vector<Part>& parts) {
    auto c = app_.Client();
    return c.Post("/upload", multipartBody(parts), contentType());
  }

  AppWithStandin app_;
};

TEST_F(UploadIntegration, RefusalTable) {
  struct Row {
    const char* name;
    std::vector<Part> parts;
    int status;
    std::string body;
    std::function<void(AppWithStandin&)> setup{};
    std::string raw{};  // sent instead of the parts when set
  };
  const std::string mixed =
      "Cannot mix 3D STEP files (.step/.stp) and 2D vector files (.svg/.dxf) in the same upload. Upload STEP files "
      "or SVG/DXF files separately.";
  auto faults = [](app::UploadFaultsForTest f) {
    return [f](AppWithStandin&) { app::setUploadFaultsForTest(f); };
  };
  const Row rows[] = {
      {"unparsable body", {}, 400, "File upload too large or malformed", {}, "this is no form"},
      {"open fails", {{"file", "part.step", kStepModel}}, 400, "Failed to open uploaded file", faults({.openFails = true})},
      {"read fails", {{"file", "part.step", kStepModel}}, 500, "Failed to read file", faults({.readFails = true})},
      {"no file", {{"one_shot", "", "true"}}, 400, "Missing file in upload"},
      {"broken zip", {{"file", "a.zip", "PK\x03\x04 nothing more"}}, 400, "Malformed zip archive"},
      {"zip entry refused", {{"file", "a.zip", zipOf({{"readme.txt", "hi"}})}}, 400,
       "Unsupported file extension in zip: .txt"},
      {"file refused", {{"file", "part.stl", "solid"}}, 400, "Unsupported file extension: .stl"},
      {"mixed kinds", {{"file", "a.step", kStepModel}, {"markings_file", "marks.dxf", kDxf}}, 400, mixed},
      {"mixed zip", {{"file", "a.zip", zipOf({{"a.step", kStepModel}, {"b.dxf", kDxf}})}}, 400, mixed},
      {"nothing usable", {{"file", "bom.csv", "a,b"}}, 400, "No valid CAD or vector files found in upload"},
      {"resource fork only", {{"file", "._part.step", kStepModel}}, 400, "No valid CAD or vector files found in upload"},
      {"empty file", {{"file", "a.step", ""}}, 400, "uploaded file is empty"},
      {"climbing zip entry", {{"file", "evil.zip", zipOf({{"../evil.step", kStepModel}})}}, 400,
       "Unsafe file path in zip: ../evil.step"},
      {"zip bomb", {{"file", "bomb.zip", zipBomb()}}, 400, "Zip archive is too large when unpacked"},
      // The store's own failure is ours, not the uploader's; its text, with
      // this machine's folders in it, stays in the diagnostic log.
      {"bundle not stored", {{"file", "a.step", kStepModel}}, 500, "The upload could not be stored",
       [](AppWithStandin& a) { std::ofstream(a.dataDir() / "bundles") << "not a folder"; }},
      {"too many zip entries", {{"file", "many.zip", manyEntriesZip()}}, 400, "Zip archive has more than 1000 entries"},
      {"engine refuses", {{"file", "a.step", kStepModel}}, 422, "unsupported geometry",
       [](AppWithStandin& a) {
         a.engine().controls().AddFault(
             {.method = "POST", .path = "/v1/process", .status = 422, .body = R"({"error":"unsupported geometry"})"});
       }},
      {"fragment fails", {{"file", "a.step", kStepModel}}, 500, "nope",
       [](AppWithStandin& a) { a.server().pages().replaceTemplatesForTest(markerTemplates(R"({{template "nope" .}})")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(app_.dataDir() / "bundles", ec);
    if (row.setup) {
      row.setup(app_);
    }
    const std::size_t cacheBefore = app_.server().sessions().facts().size();
    auto c = app_.Client();
    auto res = row.raw.empty() ? c.Post("/upload", multipartBody(row.parts), contentType())
                               : c.Post("/upload", row.raw, contentType());
    app::setUploadFaultsForTest({});
    app_.server().pages().replaceTemplatesForTest(markerTemplates(kStatusMarker));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status);
    EXPECT_NE(res->body.find(row.body), std::string::npos) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body.find(app_.dataDir().string()), std::string::npos) << "a server path in " << res->body;
    if (std::string(row.name) != "fragment fails") {
      // Nothing is left behind by a refused upload.
      EXPECT_TRUE(fs::is_regular_file(app_.dataDir() / "bundles", ec) || bundleDirs(app_).empty());
      EXPECT_EQ(app_.server().sessions().facts().size(), cacheBefore);
    }
  }
  std::error_code ec;
  fs::remove(app_.dataDir() / "bundles", ec);
}

// A name longer than a file system takes, or one that is no UTF-8, was a
// 500 with the bundle's path in it, or the engine's "Internal": names are
// shortened and made valid before they are used.
TEST_F(UploadIntegration, LongAndInvalidNamesAreMadeFitToUse) {
  struct Case {
    std::string name;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {std::string(5000, 'n') + ".step", std::string(195, 'n')},
      {"\xff\xfe.step", "\xef\xbf\xbd\xef\xbf\xbd.step"},
      {"zipped.zip", "zipped.zip"},
  };
  for (const Case& c : cases) {
    // The zip writer takes UTF-8 names only; the byte that is not is put in
    // afterwards (a name's bytes are outside the checksums).
    std::string data = kStepModel;
    if (c.name.ends_with(".zip")) {
      const std::string longName = std::string(400, 'z') + "#.step";
      data = zipOf({{longName, kStepModel}});
      for (auto at = data.find(longName); at != std::string::npos; at = data.find(longName, at + 1)) {
        data[at + 400] = '\xff';
      }
    }
    auto res = post({{"file", c.name, data}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body.substr(0, 300);
    EXPECT_EQ(res->body.find(app_.dataDir().string()), std::string::npos);
    auto create = lastCreate(app_);
    ASSERT_TRUE(create.is_object());
    const std::string stored = create.value("original_filename", "");
    EXPECT_TRUE(stored.starts_with(c.wantPrefix)) << stored.substr(0, 80);
    EXPECT_LE(stored.size(), base::kMaxSafeFileNameBytes);
    EXPECT_TRUE(base::ValidUTF8(stored));
    EXPECT_TRUE(base::ValidUTF8(create.value("file_path", "")));
    EXPECT_TRUE(fs::exists(create.value("file_path", ""))) << create.dump().substr(0, 300);
  }
}

TEST_F(UploadIntegration, EngineRefusalIsRecordedAndLeavesNoBundle) {
  app_.engine().controls().AddFault({.method = "POST",
                                     .path = "/v1/process",
                                     .status = 422,
                                     .body = R"({"error":"no solids in model"})"});
  auto res = post({{"file", "frame.step", kStepModel}, {"file", "bom.csv", "a,b"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->body, "no solids in model\n");
  // The engine saw the stored bundle, which is gone again.
  auto create = lastCreate(app_);
  ASSERT_TRUE(create.is_object());
  EXPECT_FALSE(fs::exists(create.value("bundle_dir", "")));
  EXPECT_TRUE(bundleDirs(app_).empty());
  EXPECT_NE(app_.server().diagLog().Format().find("upload:create_process_async"), std::string::npos);
}

TEST_F(UploadIntegration, StepPlusCsvIsBundledAndTheEngineGetsItsPath) {
  auto res = post({{"file", "C:\\parts\\frame.step", kStepModel}, {"file", "bom.csv", "part,qty\n"},
                   {"one_shot", "", "TRUE"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string pid = processIDOf(res->body);
  ASSERT_FALSE(pid.empty()) << res->body;
  EXPECT_NE(res->body.find("stage=STEP Ingest desc=Validating STEP B-Rep file structure... oneshot=false"),
            std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find("progress=0.05"), std::string::npos) << res->body;

  auto create = lastCreate(app_);
  ASSERT_TRUE(create.is_object());
  const std::string bundleDir = create.value("bundle_dir", "");
  const std::string filePath = create.value("file_path", "");
  ASSERT_FALSE(bundleDir.empty());
  EXPECT_EQ(fs::path(bundleDir).parent_path(), app_.dataDir() / "bundles");
  EXPECT_TRUE(filePath.starts_with(bundleDir + "/")) << filePath;
  EXPECT_EQ(fs::path(filePath).filename(), "frame.step");
  EXPECT_TRUE(fs::exists(fs::path(bundleDir) / "bom.csv"));
  EXPECT_EQ(create.value("original_filename", ""), "frame.zip");
  EXPECT_TRUE(create.value("async", false));
  EXPECT_FALSE(create.value("generate_gcode", false));
  EXPECT_FALSE(create.value("is_sample", false));
  const auto& settings = create["settings"];
  EXPECT_EQ(settings.value("enable_3d_ramp_lead_in", false), true);
  EXPECT_EQ(settings.value("enable_zero_overburn_torch_out", true), false);
  EXPECT_FALSE(settings.value("machine_id", "").empty());
  EXPECT_EQ(settings.value("machine_id", ""), create.value("machine_id", ""));

  const std::string fileID = create.value("file_id", "");
  EXPECT_EQ(cachedText(app_, "filename:" + fileID), "frame.zip");
  EXPECT_EQ(cachedText(app_, "filename:" + pid), "frame.zip");
  // The viewer gets the STEP entry, never the archive.
  EXPECT_EQ(cachedText(app_, pid), kStepModel);
  EXPECT_FALSE(cachedFlag(app_, "2d_vector:" + pid));

  auto store = testsupport::metaStoreOf(app_.server());
  ASSERT_TRUE(store);
  auto recent = store->ListRecentSessions(base::Ctx::Background(), 10);
  ASSERT_TRUE(recent);
  bool found = false;
  for (const auto& s : *recent) {
    found = found || (s.ProcessID == pid && s.FileID == fileID && s.OriginalFilename == "frame.zip");
  }
  EXPECT_TRUE(found);
}

TEST_F(UploadIntegration, FilesFieldOneShotAndRepeatedNames) {
  auto res = post({{"files", "x.step", kStepModel}, {"files", "X.STEP", kStepModel}, {"one_shot", "", "true"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("oneshot=true"), std::string::npos);
  auto create = lastCreate(app_);
  EXPECT_TRUE(create.value("generate_gcode", false));
  const fs::path dir = create.value("bundle_dir", "");
  EXPECT_TRUE(fs::exists(dir / "x.step"));
  EXPECT_TRUE(fs::exists(dir / "X_2.STEP"));
}

TEST_F(UploadIntegration, DrawingUploadIsTwoDimensional) {
  auto res = post({{"file", "plate.dxf", kDxf}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(res->body.find("stage=Vector Ingest desc=Ingesting 2D vector geometry..."), std::string::npos);
  EXPECT_NE(res->body.find("flat=true"), std::string::npos);
  const std::string pid = processIDOf(res->body);
  auto create = lastCreate(app_);
  EXPECT_TRUE(create.value("file_path", "").ends_with("plate.dxf"));
  EXPECT_TRUE(cachedFlag(app_, "2d_vector:" + pid));
  EXPECT_TRUE(cachedFlag(app_, "2d_vector:" + create.value("file_id", "")));
  // One file keeps no copy in memory: its bundle holds it.
  EXPECT_EQ(cachedText(app_, pid), "<absent>");
}

TEST_F(UploadIntegration, LargeFileSpillsAndArrivesWhole) {
  std::string big = kStepModel;
  big.resize(std::size_t{60} << 20, 'x');
  auto res = post({{"file", "big.step", big}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto create = lastCreate(app_);
  EXPECT_EQ(fs::file_size(create.value("file_path", "")), big.size());
  EXPECT_EQ(create.value("size_bytes", 0), static_cast<std::int64_t>(big.size()));
  // The spilled file became the bundle's, whole; the viewer is sent it from
  // there, each time, and the server holds no copy.
  EXPECT_EQ(base::ReadFile(create.value("file_path", "")).value_or(""), big);
  const std::string pid = processIDOf(res->body);
  EXPECT_EQ(cachedText(app_, pid), "<absent>");
  auto cad = app_.Client().Get("/process/" + pid + "/cad");
  ASSERT_TRUE(cad);
  EXPECT_EQ(cad->status, 200);
  EXPECT_EQ(cad->body.size(), big.size());
  EXPECT_TRUE(cad->body == big);
  EXPECT_EQ(cachedText(app_, pid), "<absent>");
  // The hash taken while the body streamed is the hash of the bytes sent.
  auto store = testsupport::metaStoreOf(app_.server());
  ASSERT_TRUE(store);
  auto rec = store->GetSessionSnapshot(base::Ctx::Background(), pid);
  ASSERT_TRUE(rec);
  const std::string fileID = rec->FileID;
  auto bundle = store->GetBundle(fileID);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->SHA256, base::SHA256Hex(big));
  EXPECT_EQ(bundle->SizeBytes, static_cast<std::int64_t>(big.size()));

  // Deleting the session lets go of its bytes under each of its ids.
  ASSERT_FALSE(fileID.empty());
  auto del = app_.Client().Delete("/api/sessions/" + pid);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200) << del->body;
  EXPECT_EQ(cachedText(app_, pid), "<absent>");
  EXPECT_EQ(cachedText(app_, fileID), "<absent>");
  EXPECT_EQ(app_.server().sessions().facts().byteSize(), 0u);
}

// A body declared past the upload bound is refused before it is read.
TEST_F(UploadIntegration, DeclaredBodyOverTheBoundIs413) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(app_.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType() +
                           "\r\nContent-Length: " + std::to_string(server::kUploadBodyLimit + 1) + "\r\n\r\n" +
                           std::string("--") + kBoundary + "\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  std::string reply;
  char buf[4096];
  while (reply.find("limit\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Request body exceeds 1024 MB limit"), std::string::npos);
  // The unread body cannot be taken for the next request.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}

// The fragment as the application ships it.
TEST(UploadFragment, ShippedStatusFragmentNamesTheSession) {
  AppWithStandin app;
  auto c = app.Client();
  auto res = c.Post("/upload", multipartBody({{"file", "plate.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"}}),
                    contentType());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(res->body, m, std::regex("data-process-id=\"([^\"]+)\"")));
  EXPECT_TRUE(cachedFlag(app, std::string("2d_vector:") + m[1].str()));
  EXPECT_NE(res->body.find("Vector Ingest"), std::string::npos);
}

class SampleUploadIntegration : public ::testing::Test {
 protected:
  static fs::path makeExamples() {
    fs::path dir = fs::temp_directory_path() / ("upload_samples_" + base::RandomHex(6).value_or("x"));
    fs::create_directories(dir / "hss-o");
    fs::create_directories(dir / "deep" / "er");
    std::ofstream(dir / "Canada-Flag-3x6ft.DXF") << kDxf;
    std::ofstream(dir / "hss-o" / "1.6in-fishmouth.step") << kStepModel;
    std::ofstream(dir / "flat-sheet-showcase.zip") << zipOf({{"a.dxf", kDxf}, {"b.svg", "<svg/>"}});
    std::ofstream(dir / "deep" / "er" / "frame-assembly.zip")
        << zipOf({{"__MACOSX/._frame.step", "fork"}, {"frame.step", kStepModel}, {"bom.csv", "x"}});
    return dir;
  }

  SampleUploadIntegration() : examples_(makeExamples()), app_({.examplesDir = examples_.string()}) {
    app_.server().pages().replaceTemplatesForTest(markerTemplates(kStatusMarker));
  }
  ~SampleUploadIntegration() override {
    std::error_code ec;
    fs::remove_all(examples_, ec);
  }

  fs::path examples_;
  AppWithStandin app_;
};

TEST_F(SampleUploadIntegration, SamplesStartTheirSessions) {
  struct Case {
    const char* sample;
    bool flat;
    bool sheet;
    std::string viewerBytes;
  };
  const std::string flatZip = zipOf({{"a.dxf", kDxf}, {"b.svg", "<svg/>"}});
  const Case cases[] = {
      {"Canada-Flag-3x6ft.DXF", true, true, kDxf},
      {"hss-o/1.6in-fishmouth.step", false, false, kStepModel},
      {"1.6in-fishmouth.step", false, false, kStepModel},
      {"flat-sheet-showcase.zip", true, false, flatZip},
      // A 3D archive gives the viewer its STEP entry, not the archive.
      {"frame-assembly.zip", false, false, kStepModel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    auto cl = app_.Client();
    auto res = cl.Post("/upload-sample?one_shot=true", std::string("sample=") + c.sample,
                       "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string pid = processIDOf(res->body);
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(res->body.find("oneshot=true"), std::string::npos);
    EXPECT_NE(res->body.find(c.flat ? "stage=2D Vector Ingest desc=Importing 2D DXF/SVG vector contours..."
                                    : "stage=STEP Ingest desc=Validating STEP B-Rep file structure..."),
              std::string::npos)
        << res->body;
    auto create = lastCreate(app_);
    EXPECT_TRUE(create.value("is_sample", false));
    const auto& settings = create["settings"];
    if (c.flat) {
      EXPECT_DOUBLE_EQ(settings.value("wall_thickness_mm", 0.0), 4.7625);
      EXPECT_TRUE(cachedFlag(app_, "2d_vector:" + pid));
    } else {
      EXPECT_FALSE(settings.contains("wall_thickness_mm"));
    }
    auto sheet = sampleSheetOf(app_, pid);
    EXPECT_EQ(sheet.has_value(), c.sheet);
    if (sheet) {
      auto size = *sheet;
      EXPECT_DOUBLE_EQ(size.first, 609.6);
      EXPECT_DOUBLE_EQ(size.second, 609.6);
    }
    EXPECT_EQ(cachedText(app_, pid), c.viewerBytes);
    EXPECT_EQ(cachedText(app_, "filename:" + pid), c.sample);
  }
}

TEST_F(SampleUploadIntegration, MissingAndUnknownSamples) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"", 400, "Missing sample parameter\n"},
      {"sample=", 400, "Missing sample parameter\n"},
      {"sample=nope.step", 404, "sample file 'nope.step' not found\n"},
      {"sample=../Canada-Flag-3x6ft.DXF", 404, "not found"},
      {"sample=/etc/passwd", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto cl = app_.Client();
    auto res = cl.Post("/upload-sample", c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << c.body << ": " << res->body;
  }
  EXPECT_EQ(app_.engine().controls().CallCount("POST", "/v1/process"), 0);
}

}  // namespace
}  // namespace spindrake
