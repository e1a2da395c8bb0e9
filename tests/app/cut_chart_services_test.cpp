// Cut-chart services over a real shop configuration database: completing
// session settings, matching with the default machine's units, and the
// loosely typed payloads.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/services.h"
#include "shop_fixture.h"
#include "shopconfig/cut_presets.h"
#include "shopconfig/store.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_process.h"

namespace spindrake::app {
namespace {

using testing::ShopServicesTest;

// Each helper writes through the store that the services read, and returns the new record's ID.
// Tests can then compare IDs without relying on names.
class CutChartServicesTest : public ShopServicesTest {
 protected:
  // Presets made here differ only in name, source, thickness, amperage and consumable. The
  // remaining cutting values are fixed, so a test that tells two presets apart does so by those
  // arguments.
  std::string AddPreset(const std::string& name, const std::string& source, double thickness, double amps,
                        const std::string& consumable = "Standard") {
    vexoapi::CutPresetCreateRequest req;
    req.Name = name;
    req.Material = "Mild Steel";
    req.Source = source;
    req.ThicknessMm = thickness;
    req.Amperage = amps;
    req.ConsumableType = consumable;
    req.CutVoltage = 120;
    req.FeedRate = 2000;
    req.KerfWidth = 1.5;
    req.CutHeight = 1.5;
    req.PierceHeight = 3;
    auto p = store_->CreateCutPreset(req);
    // The helper returns a value, so it can't use an ASSERT macro, which needs a void function. A
    // failed create is recorded and the caller goes on with an empty ID.
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p.value_or(vexoapi::CutPreset{}).ID;
  }

  // The advanced map is where a test puts "plasmaTorchFamily", the setting that decides which
  // presets are candidates for the machine.
  std::string AddMachine(const std::string& name, std::map<std::string, base::Json> adv) {
    vexoapi::MachineCreateRequest req;
    req.Name = name;
    req.Advanced = std::move(adv);
    auto m = store_->CreateMachine(req);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(vexoapi::MachineConfig{}).ID;
  }

  // The IDs stay in the order the store gives them. Comparing two of these lists therefore checks
  // the order as well as the content.
  std::vector<std::string> CandidateIDs(const std::string& family) {
    auto list = store_->CandidatePresetsForTorchFamily(family);
    EXPECT_TRUE(list.has_value());
    std::vector<std::string> ids;
    for (const auto& p : list.value_or(std::vector<vexoapi::CutPreset>{})) {
      ids.push_back(p.ID);
    }
    return ids;
  }
};

// Only the names are collected, in sorted form, so a case can state exactly which settings exist
// afterwards whatever type their values have.
std::set<std::string> Keys(const vexoapi::SettingsMap& s) {
  std::set<std::string> out;
  for (const auto& [k, _] : s) {
    out.insert(k);
  }
  return out;
}

// A setting can hold typed records as well as plain JSON, so the variant is checked before the
// array is read. A wrong shape records a failure and returns an empty list, and an entry without
// an "id" gives an empty string.
std::vector<std::string> PresetIDs(const vexoapi::SettingValue& v) {
  std::vector<std::string> ids;
  const auto* j = std::get_if<base::Json>(&v);
  if (j == nullptr || !j->is_array()) {
    ADD_FAILURE() << "cut_presets is not a JSON array";
    return ids;
  }
  for (const auto& p : *j) {
    ids.push_back(p.value("id", ""));
  }
  return ids;
}

// Enrichment fills in missing settings and leaves present ones alone. Each case lists the full set
// of keys expected afterwards, so an unwanted addition fails just as a missing one does.
TEST_F(CutChartServicesTest, EnrichSettingsCutPresets) {
  const std::string preset = AddPreset("Shop 3mm", "Shop Chart", 3, 45);
  const std::string airMachine = AddMachine("Air Table", {{"plasmaTorchFamily", "generic_air_plasma"}});
  const auto airIDs = CandidateIDs(shopconfig::kTorchFamilyGenericAir.data());
  const auto syncIDs = CandidateIDs(shopconfig::kTorchFamilySync.data());
  const auto duramaxIDs = CandidateIDs(shopconfig::kTorchFamilyDuramax.data());
  // These are preconditions for the table. If the families shared one candidate list, the cases
  // below could not show which family had been used.
  ASSERT_NE(airIDs, syncIDs);
  ASSERT_NE(airIDs, duramaxIDs);
  // This record has the stored air machine's ID but names another torch family. The resulting
  // candidates reveal the source: airIDs means the stored machine was read, duramaxIDs means this
  // typed record was.
  vexoapi::MachineConfig typedDuramax;
  typedDuramax.ID = airMachine;
  typedDuramax.Advanced = std::map<std::string, base::Json>{{"plasmaTorchFamily", "hypertherm_duramax"}};

  using J = base::Json;
  // An empty candidates list is compared only when "cut_presets" was added, so the cases that add
  // none can leave it out. presetResolved asks for the checks on the resolved preset's content.
  struct Case {
    std::string name;
    vexoapi::SettingsMap in;
    std::set<std::string> keys;
    std::vector<std::string> candidates;  // expected "cut_presets" ids, when added
    bool presetResolved = false;
  };
  // The padded ID in the first case shows that IDs are trimmed. The snake-case ID takes precedence
  // unless it is blank, and a null "cut_preset" still counts as present. Numbers and booleans are
  // not read as IDs, so 7 and true add nothing.
  const std::vector<Case> cases = {
      {"camel-case ids only",
       {{"presetId", J(" " + preset + " ")}, {"machineId", J(airMachine)}},
       {"presetId", "machineId", "preset_id", "machine_id", "cut_preset", "cut_presets"},
       airIDs,
       true},
      {"snake id wins over camel",
       {{"preset_id", J(preset)}, {"presetId", J("nonsense")}},
       {"preset_id", "presetId", "cut_preset"},
       {},
       true},
      {"blank snake id gives way to camel",
       {{"preset_id", J("  ")}, {"presetId", J(preset)}},
       {"preset_id", "presetId", "cut_preset"},
       {},
       true},
      {"present null cut_preset is kept", {{"preset_id", J(preset)}, {"cut_preset", J()}}, {"preset_id", "cut_preset"}},
      {"non-text ids count as absent", {{"preset_id", J(7)}, {"machine_id", J(true)}}, {"preset_id", "machine_id"}},
      {"existing cut_presets untouched",
       {{"machine_id", J(airMachine)}, {"cut_presets", J("keep")}},
       {"machine_id", "cut_presets"}},
      {"plain JSON machine_config is not trusted",
       {{"machine_id", J(airMachine)}, {"machine_config", J{{"advanced", {{"plasmaTorchFamily", "hypertherm_duramax"}}}}}},
       {"machine_id", "machine_config", "cut_presets"},
       airIDs},
      {"typed machine_config is used",
       {{"machine_id", J(airMachine)}, {"machine_config", typedDuramax}},
       {"machine_id", "machine_config", "cut_presets"},
       duramaxIDs},
      {"unknown machine gives the default family",
       {{"machine_id", J("mach_gone")}},
       {"machine_id", "cut_presets"},
       syncIDs},
  };
  for (const auto& c : cases) {
    // The settings are changed in place. Working on a copy keeps c.in as it was, and the checks
    // below need it to tell added keys from given ones.
    vexoapi::SettingsMap s = c.in;
    services_->cutCharts.EnrichSettingsCutPresets(&s);
    EXPECT_EQ(Keys(s), c.keys) << c.name;
    // The candidates are compared only if enrichment added them. A list that came with the input
    // is checked further down for being unchanged.
    if (c.keys.contains("cut_presets") && !c.in.contains("cut_presets")) {
      EXPECT_EQ(PresetIDs(s["cut_presets"]), c.candidates) << c.name;
    }
    if (c.presetResolved) {
      const auto* j = std::get_if<base::Json>(&s["cut_preset"]);
      ASSERT_NE(j, nullptr) << c.name;
      EXPECT_EQ(j->value("id", ""), preset) << c.name;
      EXPECT_EQ(j->value("name", ""), "Shop 3mm") << c.name;
      // The resolved ID is written back in its clean form: " id " from the camel-case key and the
      // blank "  " under the snake-case key both end as the exact preset ID.
      EXPECT_EQ(std::get<base::Json>(s["preset_id"]), preset) << c.name;
    }
    if (c.in.contains("cut_presets")) {
      EXPECT_EQ(std::get<base::Json>(s["cut_presets"]), "keep");
    }
    if (c.in.contains("cut_preset")) {
      EXPECT_TRUE(std::get<base::Json>(s["cut_preset"]).is_null()) << c.name;
    }
  }
  // None of the cases above may report an error. That includes "mach_gone", which falls back to
  // the default family silently.
  EXPECT_TRUE(reports_.Tags().empty());
}

// A failed lookup is not fatal to the caller. The settings stay without "cut_preset" and the
// failure goes only to the error sink, under one tag.
TEST_F(CutChartServicesTest, EnrichReportsAnUnknownPresetAndAddsNothing) {
  vexoapi::SettingsMap s{{"preset_id", base::Json("no-such-preset")}};
  services_->cutCharts.EnrichSettingsCutPresets(&s);
  EXPECT_FALSE(s.contains("cut_preset"));
  EXPECT_EQ(reports_.Tags(), (std::vector<std::string>{"settings:resolve_cut_preset"}));

  // Without a store the lookup stays silent.
  auto bare = Services::NewServices({.onError = reports_.Sink()});
  // Both IDs would normally lead to a lookup, so this covers the preset and the machine path at
  // once. The sink is shared with the first half, and its size staying at 1 proves that nothing
  // new was reported.
  vexoapi::SettingsMap t{{"preset_id", base::Json("x")}, {"machine_id", base::Json("y")}};
  bare->cutCharts.EnrichSettingsCutPresets(&t);
  EXPECT_EQ(Keys(t), (std::set<std::string>{"preset_id", "machine_id"}));
  EXPECT_EQ(reports_.Tags().size(), 1u);
}

// The units are changed between calls on the same services object, so the match has to follow the
// default machine's current setting.
TEST_F(CutChartServicesTest, MatchCutPresetPrefersMetricUnlessTheDefaultMachineShowsInches) {
  // Both presets have the same material, thickness and amperage. The match criteria fit them
  // equally, which leaves the metric or imperial wording in the name and source to decide.
  const std::string metric = AddPreset("Shop metric", "Shop Metric Chart", 7.77, 77);
  const std::string imperial = AddPreset("Shop imperial", "Shop Imperial Chart", 7.77, 77);
  // The same request is repeated each time, with blank text for the criteria it doesn't use. A
  // changed result can then come only from the machine's units.
  auto match = [&] {
    auto p = services_->cutCharts.MatchCutPreset("Mild Steel", "", 77.0, "", 7.77, "");
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p.value_or(vexoapi::CutPreset{}).ID;
  };
  // The test needs an existing default machine, because SetMachineUnits works on its ID.
  auto def = store_->DefaultMachine();
  ASSERT_TRUE(def.has_value());
  ASSERT_TRUE(store_->SetMachineUnits(def->ID, "mm").has_value());
  EXPECT_EQ(match(), metric);
  ASSERT_TRUE(store_->SetMachineUnits(def->ID, "in").has_value());
  EXPECT_EQ(match(), imperial);
  // No default machine at all: still a match, metric.
  RawSQL("DELETE FROM machine_defaults; DELETE FROM machines;");
  EXPECT_EQ(match(), metric);

  // A thickness of 0 is refused before any preset is chosen. The message is compared whole and,
  // unlike the payload errors, has no "cut preset validation error" prefix.
  auto bad = services_->cutCharts.MatchCutPreset("Mild Steel", "", std::nullopt, "", 0, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "thickness_mm must be greater than 0");
}

TEST_F(CutChartServicesTest, ListCutChartsFilters) {
  // The second preset's consumable is given as " finecut ", so the filter has to find it despite
  // case and outer spaces.
  AddPreset("fine a", "Shop Chart", 2, 45, "FineCut");
  AddPreset("fine b", "Shop Chart", 3, 45, " finecut ");
  AddPreset("std", "Shop Chart", 3, 45, "Standard");
  struct Case {
    std::map<std::string, std::string> filter;
    size_t want;
  };
  // Text filters ignore case, and " FINECUT " finds both fine presets. With both consumable keys
  // present the snake-case one wins, giving 1 instead of 2. An amperage of "abc" or "-5" is
  // ignored and leaves 3 results, while "65" is a usable value that matches none.
  const std::vector<Case> cases = {
      {{{"source", "shop chart"}}, 3},
      {{{"source", "Shop Chart"}, {"consumable_type", " FINECUT "}}, 2},
      {{{"source", "Shop Chart"}, {"consumable_type", "Standard"}, {"consumableType", "FineCut"}}, 1},
      {{{"source", "Shop Chart"}, {"amperage", "abc"}}, 3},
      {{{"source", "Shop Chart"}, {"amperage", "-5"}}, 3},
      {{{"source", "Shop Chart"}, {"amperage", "65"}}, 0},
  };
  for (const auto& c : cases) {
    auto got = services_->cutCharts.ListCutCharts(&c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // A missing list is read as an empty one, so the case that expects 0 accepts either form.
    // Count must agree with the list's size.
    EXPECT_EQ(got->Presets.value_or(std::vector<vexoapi::CutPreset>{}).size(), c.want);
    EXPECT_EQ(got->Count, static_cast<std::int64_t>(c.want));
  }
}

// Callers recognise bad input by the ErrValidation kind and show its text, so most checks here
// cover both.
TEST_F(CutChartServicesTest, PayloadErrorsAreValidationErrors) {
  auto nullCreate = services_->cutCharts.CreateCutPreset(nullptr);
  ASSERT_FALSE(nullCreate.has_value());
  EXPECT_TRUE(base::Is(nullCreate.error(), shopconfig::ErrValidation));
  EXPECT_EQ(nullCreate.error().message(), "cut preset validation error: cut preset payload must not be empty");

  // A number where the name should be text makes the decoding fail, and both create and update use
  // this payload.
  std::map<std::string, base::Json> wrongType{{"name", 5}};
  auto bad = services_->cutCharts.CreateCutPreset(&wrongType);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), shopconfig::ErrValidation));
  // Only the start of the text is compared, which leaves the decoder's own detail free to vary.
  EXPECT_TRUE(bad.error().message().starts_with("cut preset validation error: invalid cut preset request: "))
      << bad.error().message();

  // No preset "x" is created here, yet the answer is about the payload: a body that can't be
  // decoded is reported ahead of an unknown ID.
  auto badUpdate = services_->cutCharts.UpdateCutPreset("x", &wrongType);
  ASSERT_FALSE(badUpdate.has_value());
  EXPECT_TRUE(badUpdate.error().message().starts_with("cut preset validation error: invalid cut preset update: "));

  struct Case {
    std::string body;
    std::string prefix;  // empty: accepted
  };
  // The first character after any blanks selects the reading: "[" is taken as a list of presets,
  // anything else as an object with "presets". An object without that member is accepted and
  // imports nothing, but one where it is a number is refused.
  const std::vector<Case> cases = {
      {" \n\t ", "cut preset validation error: empty import payload"},
      {"  [ {\"name\": 3} ]", "cut preset validation error: invalid cut presets JSON array: "},
      {"{\"presets\": 3}", "cut preset validation error: invalid cut presets import payload: "},
      {"\"text\"", "cut preset validation error: invalid cut presets import payload: "},
      {"{\"other\": 1}", ""},
  };
  for (const auto& c : cases) {
    auto got = services_->cutCharts.ImportCutPresets(c.body);
    if (c.prefix.empty()) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
      EXPECT_EQ(got->Imported, 0) << c.body;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_TRUE(base::Is(got.error(), shopconfig::ErrValidation)) << c.body;
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << c.body << ": " << got.error().message();
  }

  // An ID of blanks only is a validation error, not a failed lookup.
  auto blank = services_->cutCharts.ResolveCutPresetByID("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "cut preset validation error: preset_id must not be empty");
}

// Naming a machine that doesn't exist is an error, unlike in settings enrichment, where the
// default family steps in. Only a blank ID asks for the default machine.
TEST_F(CutChartServicesTest, ResolveMachineSnapshotHasNoFallbackForANamedMachine) {
  auto gone = services_->machines.ResolveMachineSnapshot(" mach_gone ");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), shopconfig::ErrNotFound));
  auto def = services_->machines.ResolveMachineSnapshot("");
  ASSERT_TRUE(def.has_value());
  // Services without a store can still answer a blank ID, using a built-in machine with a fixed
  // ID.
  auto bare = Services::NewServices({});
  auto builtIn = bare->machines.ResolveMachineSnapshot("");
  ASSERT_TRUE(builtIn.has_value()) << builtIn.error().message();
  EXPECT_EQ(builtIn->ID, "mach_simcnc_default");
}

}  // namespace
}  // namespace spindrake::app
