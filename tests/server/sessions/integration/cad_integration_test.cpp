// The viewer's model bytes (/cad/{id}, /process/{id}/cad) from the cache,
// the stored bundle and the engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/session_workflows.h"
#include "base/zip.h"
#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

namespace fs = std::filesystem;

// The smallest texts that still read as STEP and DXF, with empty sections.
// ALargeStoredModelIsSentFromItsFile cuts this one just before its last ENDSEC, so changing the
// ending affects that test too.
const std::string kStep = "ISO-10303-21;\nHEADER;\nFILE_NAME('frame.step');\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n";
const std::string kDXF = "0\nSECTION\n2\nHEADER\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n";

// A failed write is recorded as a test failure and gives an empty string, so the caller carries on
// without touching a missing value.
std::string zipOf(std::vector<base::ZipWriteEntry> entries) {
  auto z = base::WriteZipBytes(entries);
  EXPECT_TRUE(z) << z.error().message();
  return z ? *z : std::string();
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper, so
// the calling test goes on to its next request, and the label tells which one failed.
void expectModel(const httplib::Result& res, const std::string& want, const std::string& what) {
  ASSERT_TRUE(res) << what << ": " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << what << ": " << res->body;
  EXPECT_EQ(res->body, want) << what;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream") << what;
  EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=3600") << what;
  // get_header_value returns only the first match, so a header sent twice would show up only in
  // the count.
  EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u) << what;
  // Any other site could read a model by guessing its id.
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << what;
}

std::shared_ptr<const std::string> bytesOf(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A 2D drawing is answered with 204, which tells the viewer that the id is known but has no model
// to show; an unknown id gets 404 instead.
void expectNoModel(const httplib::Result& res, const std::string& what) {
  ASSERT_TRUE(res) << what << ": " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 204) << what << ": " << res->body;
  // A 204 carries no length (it has no body by definition); one that names
  // a length names 0, once.
  EXPECT_LE(res->get_header_value_count("Content-Length"), 1u) << what;
  const std::string length = res->get_header_value("Content-Length");
  EXPECT_TRUE(length.empty() || length == "0") << what << ": " << length;
  EXPECT_TRUE(res->body.empty()) << what;
}

// Fills the cache directly and creates no engine session, so every reply here has to come from the
// kept bytes.
TEST(CADFileTest, ServesTheCacheByEitherRoute) {
  AppWithStandin app;
  auto& cache = app.server().sessions().facts();
  cache.KeepViewerBytes("p-step", bytesOf(kStep));
  cache.KeepViewerBytes("p-flagged", bytesOf(kStep));
  // The bytes are the same valid STEP text as p-step, so a 204 for this id shows that the 2D mark
  // outranks the content.
  cache.MarkVector("p-flagged");
  cache.KeepViewerBytes("p-dxf", bytesOf(kDXF));
  cache.KeepViewerBytes("p-zip2d", bytesOf(zipOf({{.name = "a.dxf", .data = kDXF}, {.name = "b.svg", .data = "<svg/>"}})));
  cache.KeepViewerBytes("p-zip3d",
                        bytesOf(zipOf({{.name = "bom.csv", .data = "a,b\n"}, {.name = "frame.step", .data = kStep}})));
  auto c = app.Client();

  expectModel(c.Get("/process/p-step/cad"), kStep, "process route");
  expectModel(c.Get("/cad/p-step"), kStep, "cad route");
  // A viewer must never get an archive: a whole 3D bundle gives its STEP entry.
  expectModel(c.Get("/cad/p-zip3d"), kStep, "3D archive");
  expectNoModel(c.Get("/process/p-flagged/cad"), "2D mark");
  expectNoModel(c.Get("/cad/p-dxf"), "DXF bytes");
  expectNoModel(c.Get("/cad/p-zip2d"), "2D archive");
  // The test marked neither id itself; the server worked out from the bytes that they are 2D and
  // noted it.
  for (const char* id : {"p-dxf", "p-zip2d"}) {
    EXPECT_TRUE(cache.Is2DVector(id)) << id;
  }
  auto head = c.Head("/cad/p-step");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Cache-Control"), "private, max-age=3600");

  auto miss = c.Get("/cad/nobody");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
  EXPECT_EQ(miss->body, "CAD model bytes not found in cache\n");
  // The engine was not asked for anything the cache held.
  EXPECT_FALSE(app.engine().sessions().Detail("p-step"));
}

// Runs once over HTTP and once over gRPC to the engine. The uploads are stored before the restart,
// and their file ids have to lead back to the stored bundles afterwards.
TEST(CADFileTest, AfterARestartAFileIDIsServedFromItsBundle) {
  for (bool grpc : {false, true}) {
    AppWithStandin app({.grpc = grpc});
    auto services = app.server().ensureServices();
    auto step = services->sessionStore.IngestUpload(kStep, "frame.step", false);
    ASSERT_TRUE(step) << step.error().message();
    auto zipped = services->sessionStore.IngestUpload(
        zipOf({{.name = "frame.step", .data = kStep}, {.name = "bom.csv", .data = "a,b\n"}}), "frame.zip", false);
    ASSERT_TRUE(zipped) << zipped.error().message();
    auto flat = services->sessionStore.IngestUpload(kDXF, "plate.dxf", false);
    ASSERT_TRUE(flat) << flat.error().message();
    app.Restart();
    // Proves that the restart emptied the in-memory facts; otherwise the replies below could come
    // from the cache and say nothing about the bundles.
    ASSERT_EQ(app.server().sessions().facts().size(), 0u);
    auto c = app.Client();

    const std::string mode = grpc ? " (gRPC)" : " (HTTP)";
    expectModel(c.Get("/cad/" + step->FileID), kStep, "STEP bundle" + mode);
    expectModel(c.Get("/process/" + zipped->FileID + "/cad"), kStep, "archive bundle" + mode);
    expectNoModel(c.Get("/cad/" + flat->FileID), "DXF bundle" + mode);
    // Served once, held again for the next request.
    auto held = app.server().sessions().facts().ViewerBytes(step->FileID);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, kStep);
  }
}

// The sessions are created straight in the engine, so the server has neither cached bytes nor a
// stored bundle for these ids and must ask the engine.
TEST(CADFileTest, AProcessIDFallsThroughToTheEngine) {
  for (bool grpc : {false, true}) {
    AppWithStandin app({.grpc = grpc});
    auto& sessions = app.engine().sessions();
    ASSERT_TRUE(sessions.Create("frame.step", "pe-step", kStep));
    // The engine may hold the upload as it came; the viewer still gets STEP.
    ASSERT_TRUE(sessions.Create("frame.zip", "pe-zip",
                                zipOf({{.name = "notes.csv", .data = "x\n"}, {.name = "frame.step", .data = kStep}})));
    ASSERT_TRUE(sessions.Create("plate.dxf", "pe-dxf", kDXF));
    auto c = app.Client();
    const std::string mode = grpc ? " (gRPC)" : " (HTTP)";

    expectModel(c.Get("/process/pe-step/cad"), kStep, "engine STEP" + mode);
    expectModel(c.Get("/process/pe-zip/cad"), kStep, "engine archive" + mode);
    expectNoModel(c.Get("/process/pe-dxf/cad"), "engine 2D session" + mode);
    // What is kept is the STEP entry taken out of the archive, not the archive the engine
    // returned.
    auto cached = app.server().sessions().facts().ViewerBytes("pe-zip");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*cached, kStep);
    // An id unknown to the engine as well ends in the same 404 text as a plain cache miss, not in
    // an engine error.
    auto gone = c.Get("/process/unknown-session/cad");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404) << mode;
    EXPECT_EQ(gone->body, "CAD model bytes not found in cache\n");
  }
}

TEST(CADFileTest, AnEvictedIDIsServedByItsFallback) {
  AppWithStandin app;
  auto& cache = app.server().sessions().facts();
  // Room for exactly two copies of kStep. The two models below fill it, and "other" is as large as
  // both together, so keeping it forces both out.
  cache.SetByteBudgetForTest(2 * kStep.size());
  auto bundle = app.server().ensureServices()->sessionStore.IngestUpload(kStep, "frame.step", false);
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_TRUE(app.engine().sessions().Create("frame.step", "pe-1", kStep));
  cache.Remember({bundle->FileID}, app::SessionFacts{.uploadName = "frame.step"});
  cache.KeepViewerBytes(bundle->FileID, bytesOf(kStep));
  cache.KeepViewerBytes("pe-1", bytesOf(kStep));
  cache.KeepViewerBytes("other", bytesOf(std::string(2 * kStep.size(), 'x')));  // pushes both out
  ASSERT_FALSE(cache.ViewerBytes(bundle->FileID));
  ASSERT_FALSE(cache.ViewerBytes("pe-1"));
  // Eviction drops only the bytes; the remembered upload name survives, so an id can have facts
  // but no model bytes.
  ASSERT_EQ(cache.UploadName(bundle->FileID), "frame.step");

  auto c = app.Client();
  expectModel(c.Get("/cad/" + bundle->FileID), kStep, "evicted file id");
  expectModel(c.Get("/process/pe-1/cad"), kStep, "evicted process id");
  // Whatever the two fallbacks put back into the cache must still respect the budget, so "other"
  // cannot remain beside them.
  EXPECT_LE(cache.byteSize(), 2 * kStep.size());
}

// A large stored model goes out from its file a piece at a time and is not
// held in memory after; a large drawing is still told by its name.
TEST(CADFileTest, ALargeStoredModelIsSentFromItsFile) {
  AppWithStandin app;
  // The first "ENDSEC;\nEND" is at the end of the DATA section, as the header's ENDSEC is followed
  // by DATA. Cutting there leaves the section open for the points added below, and the ending is
  // put back after the loop.
  std::string big = kStep.substr(0, kStep.find("ENDSEC;\nEND"));
  // Grows past the holding limit by more than 300000 bytes. The running number makes each line
  // different, so a piece sent twice, skipped or out of order would fail the comparison.
  for (int i = 0; big.size() <= app::kMostViewerBytesHeld + 300000; ++i) {
    big += "#" + std::to_string(i) + "=CARTESIAN_POINT('',(1.,2.,3.));\n";
  }
  big += "ENDSEC;\nEND-ISO-10303-21;\n";
  auto services = app.server().ensureServices();
  auto step = services->sessionStore.IngestUpload(big, "frame.step", false);
  ASSERT_TRUE(step) << step.error().message();
  // The blanks alone exceed the limit and push the DXF text behind them, so the start of the file
  // does not show what it is.
  auto flat = services->sessionStore.IngestUpload(std::string(app::kMostViewerBytesHeld + 10, ' ') + kDXF, "plate.dxf", false);
  ASSERT_TRUE(flat) << flat.error().message();
  auto c = app.Client();

  // The second view shows that the file can be sent again when the first has left nothing in
  // memory.
  for (int view = 0; view < 2; ++view) {
    expectModel(c.Get("/cad/" + step->FileID), big, "view " + std::to_string(view));
    EXPECT_EQ(app.server().sessions().facts().ViewerBytes(step->FileID), nullptr);
  }
  // HEAD must announce the full size of the model while sending no body.
  auto head = c.Head("/cad/" + step->FileID);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(head->body.empty());
  expectNoModel(c.Get("/cad/" + flat->FileID), "large DXF bundle");
}

}  // namespace
}  // namespace spindrake::testsupport
