// The shop traveler's input record: which job name wins, the operator's
// notes among the warnings, the consumable notes, the pack group of a batch
// and the session's length unit.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "shopsuite/traveler_data.h"

namespace spindrake::shopsuite {
namespace {

// Hand-made inputs go through BuildShopTravelerData, and the fields of the record it returns are
// compared with fixed expected values. Batch, Part and Plan fill in the few plan fields that
// matter here, and each test adds its own manifest, packs, presets or notes. A batch is tied to
// its pack and preset by a group id taken from its parts or its own id, so the spelling of those
// ids decides what each test finds. Two smaller functions, ResolveBatchGroupID and
// NormalizeTravelerSessionMeta, are also called directly. The tests share no state.
BOMProfileBatch Batch(std::string id, std::vector<BOMPartLineSummary> parts) {
  BOMProfileBatch b;
  b.BatchID = std::move(id);
  b.ProfileKey = "round|od=50.8|t=3.2|mat=mild_steel";
  b.DisplayLabel = "Round 50.8 x 3.2";
  b.Material = "Mild Steel";
  b.ThicknessMm = 3.175;
  b.Parts = std::move(parts);
  return b;
}

// Leaving the code out gives a part with no code at all, which is a different input from
// Part("tube-b", ""), where the code is present but empty.
BOMPartLineSummary Part(std::string solid, std::optional<std::string> code = std::nullopt) {
  BOMPartLineSummary p;
  p.SolidID = std::move(solid);
  p.PartCode = std::move(code);
  return p;
}

std::shared_ptr<const BOMJobPlan> Plan(std::string jobName, std::vector<BOMProfileBatch> batches = {}) {
  auto plan = std::make_shared<BOMJobPlan>();
  plan->JobName = std::move(jobName);
  plan->Batches = std::move(batches);
  return plan;
}

// The override comes first, then the manifest, the plan and last the process id, with blank names
// passed over. Only the override is expected trimmed: "  Rush order " becomes "Rush order", while
// " Export job " keeps its spaces.
TEST(TravelerData, JobNamePrecedence) {
  struct Case {
    const char* name;
    std::string plan;
    std::optional<std::string> manifest;  // absent: no manifest
    std::optional<std::string> override_;
    std::string want;
  };
  const Case cases[] = {
      {"plan name", "Frame job", std::nullopt, std::nullopt, "Frame job"},
      {"manifest replaces plan, untrimmed", "Frame job", " Export job ", std::nullopt, " Export job "},
      {"blank manifest keeps plan", "Frame job", "   ", std::nullopt, "Frame job"},
      {"override wins, trimmed", "Frame job", "Export job", "  Rush order ", "Rush order"},
      {"blank override keeps manifest", "Frame job", "Export job", "  ", "Export job"},
      {"all blank gives process id", " ", "", " ", "proc-7"},
  };
  for (const auto& c : cases) {
    // The input holds only the address of this manifest, so it must live until the build call
    // below. Declaring it inside the loop also gives each case a fresh one.
    BatchExportManifest manifest;
    ShopTravelerBuildInput in;
    in.ProcessID = "proc-7";
    in.Plan = Plan(c.plan);
    // With no value the Manifest pointer is left alone. That is not the same case as the last row,
    // where a manifest exists but its name is empty.
    if (c.manifest) {
      manifest.JobName = *c.manifest;
      in.Manifest = &manifest;
    }
    in.JobNameOverride = c.override_;
    EXPECT_EQ(BuildShopTravelerData(in).JobName, c.want) << c.name;
  }
}

TEST(TravelerData, WithoutPlanOrManifestUsesProcessIDAndNow) {
  // The second of slack here and the floor in the comparison allow for a timestamp written in
  // whole seconds. If the clock reads 10:00:05.7, the limit becomes 10:00:04, and a text of
  // 10:00:05 passes.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto data = BuildShopTravelerData({.ProcessID = "p1"});
  EXPECT_EQ(data.JobName, "p1");
  EXPECT_TRUE(data.Profiles.empty());
  EXPECT_TRUE(data.Consumables.empty());
  EXPECT_EQ(data.Plan, nullptr);
  auto at = base::ParseRFC3339(data.GeneratedAtISO);
  // This has to stop the test on a failed parse, because the next check dereferences the result.
  ASSERT_TRUE(at) << data.GeneratedAtISO;
  EXPECT_GE(*at, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_TRUE(data.GeneratedAtISO.ends_with("Z")) << data.GeneratedAtISO;
}

// With a manifest its own timestamp is used instead of the clock, and its files and warnings are
// carried over. The operator's notes are appended after the manifest's warnings as one more entry,
// so they are expected at index 1.
TEST(TravelerData, ManifestFilesWarningsAndOperatorNotes) {
  BatchExportManifest manifest;
  manifest.GeneratedAtISO = "2026-03-01T10:00:00Z";
  manifest.Files = {{"01_round/stick_1.nc", "round", "Round", "ab12", 120}};
  manifest.Warnings = {{"unplaced_parts", "warning", "round", "2 parts not placed"}};
  ShopTravelerBuildInput in{.ProcessID = "p1", .Plan = Plan("J"), .Manifest = &manifest};
  in.OperatorNotes = "  Use the new consumables \n";
  auto data = BuildShopTravelerData(in);
  EXPECT_EQ(data.GeneratedAtISO, "2026-03-01T10:00:00Z");
  ASSERT_EQ(data.Files.size(), 1u);
  EXPECT_EQ(data.Files[0].SHA256, "ab12");
  ASSERT_EQ(data.Warnings.size(), 2u);
  EXPECT_EQ(data.Warnings[0].Code, "unplaced_parts");
  EXPECT_EQ(data.Warnings[1].Code, "operator_notes");
  EXPECT_EQ(data.Warnings[1].Severity, "note");
  EXPECT_EQ(data.Warnings[1].ProfileKey, "operator");
  EXPECT_EQ(data.Warnings[1].Message, "Use the new consumables");
  // The manifest itself never carries the notes.
  EXPECT_EQ(manifest.Warnings.size(), 1u);

  // Notes made only of white space add no entry, which leaves the single warning from the
  // manifest.
  in.OperatorNotes = " \t ";
  EXPECT_EQ(BuildShopTravelerData(in).Warnings.size(), 1u);
}

// The three batches resolve to the group ids "tube-a", "batch_2" and "". Only the first has both a
// pack and a preset, the second has a pack alone, and the third has neither, so three profiles but
// one consumable row are expected.
TEST(TravelerData, NestsAndConsumablesPerBatch) {
  auto pack = std::make_shared<vexoapi::PackResponse>();
  pack->IsFlat = true;
  pack->Sticks = std::vector<vexoapi::PackStickDetail>(2);
  auto preset = std::make_shared<vexoapi::CutPreset>();
  preset->Name = "MS 3mm 45A";
  preset->Amperage = 45;
  preset->FeedRate = 2540;
  preset->KerfWidth = 1.5;
  preset->PierceHeight = 3.8;
  preset->CutHeight = 1.5;
  preset->ConsumableType = " Fine cut ";
  preset->GasPressure = 72.4;

  ShopTravelerBuildInput in;
  in.ProcessID = "p1";
  // The first part has a blank solid id and is passed over when the group id is chosen, so "
  // tube-a " supplies it after trimming.
  in.Plan = Plan("J", {Batch("batch_1", {Part(" ", "X"), Part(" tube-a ", " TA-1 "), Part("tube-b", "")}),
                       Batch(" batch_2 ", {Part("")}), Batch(" ", {})});
  in.PackByGroup = {{"tube-a", pack}, {"batch_2", pack}};
  // The entry under the empty key is a trap: if the third batch were looked up by its empty id, a
  // second consumable row would appear.
  in.PresetByGroup = {{"tube-a", preset}, {"", preset}};
  auto data = BuildShopTravelerData(in);

  ASSERT_EQ(data.Profiles.size(), 3u);
  const auto& first = data.Profiles[0];
  EXPECT_TRUE(first.IsFlat);
  EXPECT_EQ(first.Sticks.size(), 2u);
  EXPECT_EQ(first.FolderName, first.ProfileKey);
  // Ids and codes are both trimmed. The blank solid id still gets an entry under "", while tube-b
  // is absent because its code is empty.
  EXPECT_EQ(first.PartCodeBySolidID, (std::map<std::string, std::string>{{"", "X"}, {"tube-a", "TA-1"}}));
  // A batch without solid ids is found by its trimmed batch id.
  EXPECT_EQ(data.Profiles[1].Sticks.size(), 2u);
  // An empty group id gets neither a pack nor a preset.
  EXPECT_TRUE(data.Profiles[2].Sticks.empty());
  EXPECT_FALSE(data.Profiles[2].IsFlat);

  ASSERT_EQ(data.Consumables.size(), 1u);
  const auto& row = data.Consumables[0];
  EXPECT_EQ(row.ProfileLabel, "Round 50.8 x 3.2");
  EXPECT_EQ(row.PresetName, "MS 3mm 45A");
  EXPECT_EQ(row.CutSpeedMmMin, 2540);
  EXPECT_EQ(row.PierceHeightMm, 3.8);
  EXPECT_EQ(row.Notes, "Fine cut \u00b7 72 PSI");
}

// The note joins the trimmed consumable type and the pressure with a middle dot. The dot appears
// only when both are there, and a pressure of 0 counts as none.
TEST(TravelerData, ConsumableNotes) {
  struct Case {
    std::string type;
    double pressure;
    std::string want;
  };
  const Case cases[] = {
      {" Shielded ", 0, "Shielded"},
      {"", 72.4, "72 PSI"},
      {"Shielded", 72.5, "Shielded \u00b7 72 PSI"},  // halves to even, as printf does
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto preset = std::make_shared<vexoapi::CutPreset>();
    preset->ConsumableType = c.type;
    preset->GasPressure = c.pressure;
    ShopTravelerBuildInput in{.ProcessID = "p", .Plan = Plan("J", {Batch("b", {Part("s1")})})};
    // The key must equal the batch's group id, which here is the solid id of its only part, not
    // the batch id "b".
    in.PresetByGroup = {{"s1", preset}};
    auto data = BuildShopTravelerData(in);
    ASSERT_EQ(data.Consumables.size(), 1u);
    EXPECT_EQ(data.Consumables[0].Notes, c.want) << c.type << " " << c.pressure;
  }
}

// The first solid id that is not blank wins, in part order, so "s2" is chosen over "s3". Without
// one the trimmed batch id is used, and if that is blank too the result is empty.
TEST(TravelerData, BatchGroupID) {
  EXPECT_EQ(ResolveBatchGroupID(Batch("batch_1", {Part(" "), Part(" s2 "), Part("s3")})), "s2");
  EXPECT_EQ(ResolveBatchGroupID(Batch(" batch_1 ", {Part(""), Part("\t")})), "batch_1");
  EXPECT_EQ(ResolveBatchGroupID(Batch("  ", {})), "");
}

// Inch spellings are matched after trimming and without regard to case. Whatever else the table
// holds, even "feet" or an empty text, gives "mm", and so does a null session.
TEST(TravelerData, SessionMeta) {
  struct Case {
    std::string units;
    std::string want;
  };
  const Case cases[] = {{"in", "in"},   {" Inches ", "in"}, {"IMPERIAL", "in"}, {"inch", "in"},
                        {"metric", "mm"}, {"", "mm"},        {"feet", "mm"}};
  for (const auto& c : cases) {
    vexoapi::SessionDetailResponse d;
    d.Units = c.units;
    d.MachineName = "  Table 2 ";
    auto meta = NormalizeTravelerSessionMeta(&d);
    EXPECT_EQ(meta.LengthUnit, c.want) << c.units;
    EXPECT_EQ(meta.MachineName, "Table 2");
  }
  auto none = NormalizeTravelerSessionMeta(nullptr);
  EXPECT_EQ(none.LengthUnit, "mm");
  EXPECT_EQ(none.MachineName, "");
}

}  // namespace
}  // namespace spindrake::shopsuite
