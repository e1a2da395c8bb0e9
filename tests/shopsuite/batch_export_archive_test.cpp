/*
 * Checks how a batch export names its files, words its warnings and builds its zip archive. Raw
 * labels and file names go through the sanitizers, which record what they hand out in a UsedNames
 * set, so the order of calls within one set decides who gets a numeric suffix. The archive tests
 * build a manifest from program entries and plan totals, assemble the zip, then read it back and
 * compare the manifest with the bytes stored. Everything runs in memory, without a manager or an
 * engine.
 */
#include "shopsuite/batch_export_archive.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/zip.h"

namespace spindrake::shopsuite {
namespace {

TEST(BatchExportNames, FoldersProgramsRootFilesAndArchive) {
  UsedNames folders;
  // The zero-based index becomes a one-based prefix of at least two digits. Each run of other
  // characters turns into one underscore, and underscores at the end go: " (" gives "_" and ")"
  // gives nothing.
  EXPECT_EQ(FormatProfileFolderName(0, "HSS 2x2x1/8 (A500)", folders), "01_HSS_2x2x1_8_A500");
  // The 64-character limit applies to the label part alone; the "02_" prefix comes on top of it.
  EXPECT_EQ(FormatProfileFolderName(1, std::string(70, 'a') + "_b", folders), "02_" + std::string(64, 'a'));
  EXPECT_EQ(FormatProfileFolderName(2, " ..//\t ", folders), "03_profile");
  // Two digits is a minimum width, not a limit: index 99 gives "100_".
  EXPECT_EQ(FormatProfileFolderName(99, "x", folders), "100_x");

  UsedNames first;
  UsedNames second;
  EXPECT_EQ(SanitizeNCFilename("stick_1.NC", 0, first), "stick_1.nc");
  // A name already taken gets its suffix before the extension, counting from 2.
  EXPECT_EQ(SanitizeNCFilename("stick_1.NC", 1, first), "stick_1_2.nc");
  // Names are compared without regard to case, so this clashes with the "stick_1_2.nc" just handed
  // out. It keeps its own spelling and gets a further "_2".
  EXPECT_EQ(SanitizeNCFilename("STICK_1_2.nc", 2, first), "STICK_1_2_2.nc");
  // "_2" is taken by now, so the search moves on to "_3".
  EXPECT_EQ(SanitizeNCFilename("stick_1.nc", 3, first), "stick_1_3.nc");
  // A second set starts afresh, which lets two folders hold the same file name.
  EXPECT_EQ(SanitizeNCFilename("stick_1.NC", 0, second), "stick_1.nc");

  // Both sanitizers get the same raw name. The program one keeps known extensions in lower case
  // and folds others into the stem (part.dat gives part_dat.nc), while the root one keeps them
  // all. The position matters only when no name is left: position 2 gives "stick_03.nc" and
  // "attachment_03".
  struct Case {
    std::string name;
    size_t position;
    std::string nc;
    std::string root;
  } cases[] = {
      {"C:\\out\\part.gcode", 0, "part.gcode", "part.gcode"},
      {"program", 0, "program.nc", "program"},
      {"part.dat", 0, "part_dat.nc", "part.dat"},
      {"", 2, "stick_03.nc", "attachment_03"},
      {"...", 0, "stick_01.nc", "attachment_01"},
      {"dir/", 0, "dir.nc", "dir"},
      {"../../etc/passwd", 0, "passwd.nc", "passwd"},
      {"..", 4, "stick_05.nc", "attachment_05"},
      {"a\x01\n b\x7f.TAP", 0, "a_b.tap", "a_b.tap"},
      {"Stück Ø50.NGC", 0, "St_ck_50.ngc", "St_ck_50.ngc"},
      {".hidden", 0, "hidden.nc", "hidden"},
      {"report.P D F!", 0, "report_P_D_F.nc", "report.p_d_f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh sets for each case keep suffixes out of the expected names.
    UsedNames nc;
    UsedNames root;
    EXPECT_EQ(SanitizeNCFilename(c.name, c.position, nc), c.nc);
    EXPECT_EQ(SanitizeRootFilename(c.name, c.position, root), c.root);
  }

  UsedNames root;
  // The manifest's name is claimed first, so a root file spelled "00_MANIFEST.json" has to step
  // aside to "_2" although the case differs.
  root.Claim("00_manifest.json", "");
  EXPECT_EQ(SanitizeRootFilename("00_SHOP_TRAVELER.pdf", 0, root), "00_SHOP_TRAVELER.pdf");
  EXPECT_EQ(SanitizeRootFilename("00_MANIFEST.json", 1, root), "00_MANIFEST_2.json");
  EXPECT_EQ(SanitizeRootFilename("notes", 2, root), "notes");

  // Endings such as .step and .ZIP are dropped before the fixed suffix is added, while .pdf stays
  // as "_pdf". A name with nothing usable left becomes "bom_job".
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"Job 42.step", "Job_42_batch_gcode.zip"},
           {"", "bom_job_batch_gcode.zip"},
           {"..", "bom_job_batch_gcode.zip"},
           {"order.pdf", "order_pdf_batch_gcode.zip"},
           {"/tmp/x/Frame.ZIP", "Frame_batch_gcode.zip"},
           {".step", "step_batch_gcode.zip"},
       }) {
    EXPECT_EQ(SanitizeZipFilename(name), want) << name;
  }
}

TEST(BatchExportNames, ProfileKeyDownloadAddressAndJobID) {
  BOMProfileBatch batch;
  batch.BatchID = " batch_3 ";
  // The fields are filled from the weakest to the strongest, so each assignment takes over from
  // the last: batch id, then label, then profile key. An empty batch falls back to "profile".
  EXPECT_EQ(batchProfileKey(batch), "batch_3");
  batch.DisplayLabel = " Plate ";
  EXPECT_EQ(batchProfileKey(batch), "Plate");
  batch.ProfileKey = "flat|t=3";
  EXPECT_EQ(batchProfileKey(batch), "flat|t=3");
  EXPECT_EQ(batchProfileKey(BOMProfileBatch{}), "profile");

  // A blank template selects the built-in route. The process id is escaped as one path segment, so
  // its slash cannot add a level to the path.
  EXPECT_EQ(formatBatchDownloadURL(" ", "p 1/2?;,", "batch_ab"),
            "/api/process/p%201%2F2%3F%3B%2C/bom/batch-export/batch_ab/download");
  EXPECT_EQ(formatBatchDownloadURL("", "a$&+:=@~.-_", "j"), "/api/process/a$&+:=@~.-_/bom/batch-export/j/download");
  // The template is text with two slots, never a format of its own.
  EXPECT_EQ(formatBatchDownloadURL("/dl/%s/%d/%s/%n%s%%", "p", "j"), "/dl/p/%d/j/%n%s%%");

  const std::regex shape("batch_[0-9a-f]{32}");
  auto a = generateBatchJobID();
  auto b = generateBatchJobID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, shape)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(BatchExportWarnings, PackAndGenerationFindings) {
  BatchPackState pack;
  pack.UnplacedPartsCount = 2;
  pack.ValidationError = " stock too short ";
  pack.CollisionWarnings = {"clamp A", "clamp B"};
  pack.MissingCutPreset = true;
  // Findings come in a fixed order, and the validation error is trimmed and joined to the
  // unplaced-parts message instead of making a warning of its own.
  auto ws = detectPackWarnings("k", "Tube", pack);
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0].Code, "unplaced_parts");
  EXPECT_EQ(ws[0].Message, "2 part(s) unplaced in Tube (stock too short)");
  EXPECT_EQ(ws[1].Code, "keepout_collision");
  EXPECT_EQ(ws[1].Message, "Keep-out collision in Tube: clamp A; clamp B");
  EXPECT_EQ(ws[2].Code, "missing_cut_preset");
  EXPECT_EQ(ws[2].Message, "No matching cut-chart preset for Tube; fallback parameters used");
  for (const auto& w : ws) {
    EXPECT_EQ(w.Severity, "warning");
    EXPECT_EQ(w.ProfileKey, "k");
  }

  // The generation's own findings add nothing the pack already reported.
  BatchGCodeResult gen;
  gen.KeepOutCollisionCount = 3;
  gen.MissingCutPreset = true;
  gen.CutPresetMessage = "No cut-chart preset matched Mild Steel (3.18 mm)";
  // Passing the pack's warnings suppresses both findings although their texts differ, so the match
  // does not rest on the message.
  EXPECT_TRUE(detectGCodeWarnings("k", "Tube", gen, ws).empty());
  auto fresh = detectGCodeWarnings("k", "Tube", gen, {});
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].Message, "3 keep-out collision(s) detected in Tube");
  EXPECT_EQ(fresh[1].Message, "No cut-chart preset matched Mild Steel (3.18 mm)");

  EXPECT_TRUE(detectPackWarnings("k", "Tube", std::nullopt).empty());
  EXPECT_TRUE(detectGCodeWarnings("k", "Tube", std::nullopt, {}).empty());
  EXPECT_TRUE(detectPackWarnings("k", "Tube", BatchPackState{}).empty());

  // Messages from the generation win over the pack's warnings and over the bare count; with none
  // of them a general sentence remains.
  EXPECT_EQ(buildKeepOutMessage("T", 4, {"m1", "m2"}, {"w"}), "Keep-out collision in T: m1; m2");
  EXPECT_EQ(buildKeepOutMessage("T", 0, {}, {}), "Keep-out collision detected in T");
}

// Three empty batches are enough, since the summary takes its profile count from the list and its
// totals from the plan's own fields.
BOMJobPlan PlanWithTotals() {
  BOMJobPlan plan;
  plan.Batches.resize(3);
  plan.TotalParts = 4;
  plan.TotalQuantity = 17;
  plan.TotalPierces = 40;
  plan.TotalCutLengthMm = 1234.5;
  plan.TotalRuntimeSec = 0.1;
  plan.TotalGrossWeightKg = 64.6;
  plan.TotalNetWeightKg = 20;
  return plan;
}

TEST(BatchExportArchive, ManifestFirstThenRootFilesThenPrograms) {
  const SysTime at = std::chrono::system_clock::from_time_t(1709647629);  // 2024-03-05T14:07:09Z
  std::vector<zipArchiveEntry> entries = {
      {"01_HSS/stick_1.nc", "HSS", "HSS <2x2> & co", "G0 X0\nM30\n", true},
      {"01_HSS/stick_1_2.nc", "HSS", "HSS <2x2> & co", std::string(100000, 'G'), true},
      {"02_Plate/part.gcode", "Plate", "", "G1 X5\n", true},
  };
  // Covers a normal file, an empty one that is left out, a clash with the manifest's name, and a
  // clash with the folder "01_HSS". Both clashes differ in case only.
  std::vector<BatchExtraFile> roots = {
      {"00_SHOP_TRAVELER.pdf", "%PDF-1.4"},
      {"skipped.txt", ""},
      {"00_manifest.JSON", "{}"},
      {"01_hss", "a file named like a folder"},
  };
  BatchExportManifest manifest =
      BuildBatchExportManifest("Job 42", "p1", at, entries, {}, PlanWithTotals(), 2, 1);
  auto zip = assembleBatchZip(manifest, entries, roots, at);
  ASSERT_TRUE(zip) << zip.error().message();

  auto reader = base::ZipReader::OpenBytes(*zip);
  ASSERT_TRUE(reader) << reader.error().message();
  std::vector<std::string> names;
  for (const auto& e : reader->Entries()) {
    names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"00_MANIFEST.json", "00_SHOP_TRAVELER.pdf", "00_manifest_2.json",
                                              "01_hss_2", "01_HSS/stick_1.nc", "01_HSS/stick_1_2.nc",
                                              "02_Plate/part.gcode"}));

  auto text = reader->ReadAll("00_MANIFEST.json");
  ASSERT_TRUE(text);
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->back(), '\n');
  EXPECT_TRUE(text->starts_with("{\n  \"schema_version\": \"1.0\",\n  \"job_name\": \"Job 42\",\n"
                                "  \"process_id\": \"p1\",\n  \"generated_at_iso\": \"2024-03-05T14:07:09Z\",\n"))
      << *text;
  // No warnings must still encode as an empty array, not as null or a missing field.
  EXPECT_NE(text->find("\"warnings\": [],\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("HSS \\u003c2x2\\u003e \\u0026 co"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"total_cut_length_mm\": 1234.5,\n    \"total_runtime_sec\": 0.1,"), std::string::npos);

  auto doc = base::ParseJSON(*text);
  ASSERT_TRUE(doc);
  const auto& files = (*doc)["files"];
  ASSERT_EQ(files.size(), entries.size());
  std::int64_t total = 0;
  // Ties each manifest row to the archive: same order, and a hash and size taken from the bytes
  // read back. The third entry has no label, so its row must lack that field.
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].archivePath);
    auto content = reader->ReadAll(entries[i].archivePath);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, entries[i].content);
    EXPECT_EQ(files[i]["path"], entries[i].archivePath);
    EXPECT_EQ(files[i]["sha256"], base::SHA256Hex(*content));
    EXPECT_EQ(files[i]["bytes"], content->size());
    EXPECT_EQ(files[i].contains("display_label"), !entries[i].displayLabel.empty());
    total += static_cast<std::int64_t>(content->size());
  }
  const auto& summary = (*doc)["summary"];
  // Root files and the manifest itself are not counted, only the three programs.
  EXPECT_EQ(summary["total_files"], 3);
  EXPECT_EQ(summary["total_bytes"], total);
  EXPECT_EQ(summary["total_profiles"], 3);
  EXPECT_EQ(summary["completed_profiles"], 2);
  EXPECT_EQ(summary["failed_profiles"], 1);
  EXPECT_EQ(summary["total_quantity"], 17);
  EXPECT_EQ(summary["total_gross_weight_kg"], 64.6);
  // Deflated: the repeated program shrinks.
  EXPECT_LT(zip->size(), 20000u);

  BatchExportManifest noProcess = manifest;
  // An empty process id drops the field altogether.
  noProcess.ProcessID.clear();
  auto encoded = EncodeBatchManifest(noProcess);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->find("process_id"), std::string::npos);
}

TEST(BatchExportArchive, UnencodableManifestFails) {
  BatchExportManifest manifest;
  // JSON has no form for NaN, so encoding fails and the error must come back in place of an
  // archive.
  manifest.Summary.TotalRuntimeSec = std::numeric_limits<double>::quiet_NaN();
  auto zip = assembleBatchZip(manifest, {}, {}, SysTime{});
  ASSERT_FALSE(zip);
  EXPECT_TRUE(zip.error().message().starts_with("marshal 00_MANIFEST.json: ")) << zip.error().message();
}

}  // namespace
}  // namespace spindrake::shopsuite
