/*
 * Runs the cut preset store against a real SQLite file and checks the helpers that normalise
 * presets, map machines to torch families and generate ids. The fixture opens a store in a
 * directory of its own; that first opening seeds the built-in catalogue of 1025 rows, so the
 * expected counts are that number adjusted by what the test adds or removes. Tests act through the
 * store's calls and use a second connection to the same file to read raw columns or change rows
 * behind the store's back. Error texts are compared word for word, so rewording one in the store
 * means changing it here too.
 */
#include "shopconfig/cut_presets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <regex>

#include "base/log.h"
#include "base/sqlite.h"
#include "shopconfig/store.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_config.h"

namespace spindrake::shopconfig {
namespace {

namespace fs = std::filesystem;
using vexoapi::CutPreset;
using vexoapi::CutPresetCreateRequest;
using vexoapi::CutPresetUpdateRequest;

// Holds one open store on a database file that no other test uses. Exec and Column open that file
// separately, so they see what the store has committed, and the tests rely on the store picking up
// their changes at its next read.
class CutPresetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart: process 4242 running
    // SecondStartSeedsNothingAgain works in cut_presets_4242_SecondStartSeedsNothingAgain.
    dir_ = fs::temp_directory_path() / ("cut_presets_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a directory left by an aborted run is cleared first. An old
    // database in it would count as already seeded and upset the row counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = Open();
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
    // store_ without checking it.
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // The store has to close its database before the directory under it is deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  std::string DBPath() const { return (dir_ / "shop_config.db").string(); }
  // Returns null after a recorded failure. It uses EXPECT_ because the fatal ASSERT_ macros only
  // work in functions returning void, so callers must assert on the pointer themselves. The error
  // text is evaluated only when the check fails.
  std::unique_ptr<Store> Open() {
    auto s = NewStore(DBPath(), "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Statements on a second connection, as another program would run them.
  void Exec(const std::string& sql) {
    auto db = base::sqlite::Database::Open(DBPath());
    // A fatal assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(sql)) << sql;
  }
  // Gives the first column of the result as text, in query order. Numbers come back as text too,
  // hence comparisons with "1025" rather than 1025.
  std::vector<std::string> Column(const std::string& sql) {
    auto db = base::sqlite::Database::Open(DBPath());
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st) << sql;
    std::vector<std::string> out;
    while (st) {
      auto row = st->Step();
      // Step answers on two levels: the outer result says whether the step worked, the inner value
      // whether there is a row. The loop ends on either.
      if (!row || !*row) {
        break;
      }
      out.push_back(st->Text(0));
    }
    return out;
  }
  // The default arguments switch all three filters off. A failed call is recorded and yields a
  // default response, so the test can go on.
  vexoapi::CutChartsResponse List(std::string_view source = "", std::string_view material = "", double amps = 0) {
    auto r = store_->ListCutPresets(source, material, amps);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : vexoapi::CutChartsResponse{};
  }
  // Builds a request that passes every check, for tests to spoil or extend one field at a time. It
  // sets only thickness_mm, not the older thickness, and leaves material, source and consumable
  // for the store to fill in.
  static CutPresetCreateRequest Request(std::string name, double thickness = 3) {
    CutPresetCreateRequest r;
    r.Name = std::move(name);
    r.ThicknessMm = thickness;
    r.FeedRate = 2000;
    r.Amperage = 45;
    r.CutVoltage = 120;
    r.KerfWidth = 1.5;
    r.CutHeight = 1.5;
    r.PierceHeight = 3;
    return r;
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(CutPresetStoreTest, NewDatabaseHoldsTheCatalogueInOrderWithItsFirstRowActive) {
  const auto& catalog = loadBuiltInCutPresets();
  ASSERT_TRUE(catalog);
  // Pins the size of the catalogue. Adding or removing a built-in preset changes this number and
  // those derived from it, such as 1024 after one deletion and 1028 after three additions.
  ASSERT_EQ(catalog->size(), 1025u);
  auto list = List();
  ASSERT_EQ(list.Count, 1025);
  // Fatal on purpose: the loop below indexes both lists with the same i.
  ASSERT_EQ(list.Presets->size(), 1025u);
  for (size_t i = 0; i < catalog->size(); ++i) {
    ASSERT_EQ((*list.Presets)[i].ID, (*catalog)[i].ID) << i;
  }
  const CutPreset& first = list.Presets->front();
  EXPECT_EQ(first.Name, "Mild Steel 0.5mm");
  EXPECT_EQ(first.Source, "HT SYNC Metric");
  // Nothing has been chosen in a new database, so the first row in order counts as active.
  EXPECT_EQ(list.ActivePresetID, first.ID);
  // Mirror columns follow the payload; the update time is UTC.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM cut_presets WHERE is_builtin = 1"), std::vector<std::string>{"1025"});
  // Counts the rows that break the rule, so a single timestamp without the trailing Z is enough to
  // fail.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM cut_presets WHERE updated_at NOT LIKE '%Z'"), std::vector<std::string>{"0"});
  // Both steps are recorded under their keys even in a database that has only just been created.
  EXPECT_EQ(Column("SELECT key FROM schema_migrations WHERE key LIKE 'cut_presets%' ORDER BY key"),
            (std::vector<std::string>{"cut_presets_legacy_json_v1", "cut_presets_seed_v1"}));
}

// Deletes a built-in preset and reopens the same file. A count of 1024 instead of 1025 shows that
// seeding does not bring back what was removed.
TEST_F(CutPresetStoreTest, SecondStartSeedsNothingAgain) {
  auto list = List();
  const std::string gone = (*list.Presets)[1].ID;
  ASSERT_TRUE(store_->DeleteCutPreset(gone));
  // The old store is closed first to imitate a restart. With the assignment alone, Open() would
  // run while the old store still had the file open.
  store_.reset();
  store_ = Open();
  ASSERT_TRUE(store_);
  auto again = List();
  EXPECT_EQ(again.Count, 1024);
  auto get = store_->GetCutPreset(gone);
  ASSERT_FALSE(get);
  // The error kind and the text are checked separately, because wrapping an error could keep one
  // and lose the other.
  EXPECT_TRUE(base::Is(get.error(), ErrNotFound));
  EXPECT_EQ(get.error().message(), "Preset '" + gone + "' not found");
}

TEST_F(CutPresetStoreTest, FiltersBySourceMaterialAndAmperage) {
  // Hand-made rows next to the charts, at currents the charts do not use.
  for (const auto& [name, amps] : std::vector<std::pair<std::string, double>>{
           {"Edge 44.95", 44.95}, {"Edge 45.1", 45.1}, {"Odd 51", 51}}) {
    CutPresetCreateRequest r = Request(name);
    r.Amperage = amps;
    r.Source = "Shop";
    ASSERT_TRUE(store_->CreateCutPreset(r));
  }
  auto names = [](const vexoapi::CutChartsResponse& r) {
    std::set<std::string> out;
    for (const CutPreset& p : *r.Presets) {
      out.insert(p.Name);
    }
    return out;
  };
  // The current filter has a small tolerance: 44.95 is 0.05 away from 45 and passes, 45.1 is 0.1
  // away and does not.
  EXPECT_EQ(names(List("shop", "", 45)), (std::set<std::string>{"Edge 44.95"}));
  // Source and material ignore case, and blanks around the source are dropped. The rows match mild
  // steel although their names mention no metal, because that is the fallback material. A current
  // of 0 means no filter, so 51 A passes as well.
  EXPECT_EQ(names(List(" SHOP ", "mild steel", 0)).size(), 3u);
  // A negative current switches the filter off just as 0 does.
  EXPECT_EQ(List("shop", "", -1).Count, 3);
  EXPECT_EQ(List().Count, 1028);

  auto metric = List("ht sync metric");
  EXPECT_EQ(metric.Count, 126);
  for (const CutPreset& p : *metric.Presets) {
    EXPECT_EQ(p.Source, "HT SYNC Metric");
  }
  // The long s folds to "s", as any Unicode-aware comparison would have it.
  EXPECT_EQ(List("HT \xc5\xbfYNC Metric").Count, 126);
  auto alu45 = List("", "ALUMINUM", 45);
  // Without this guard an empty result would pass, since the loop would check nothing.
  ASSERT_GT(alu45.Count, 0);
  for (const CutPreset& p : *alu45.Presets) {
    EXPECT_EQ(p.Material, "Aluminum");
    EXPECT_EQ(p.Amperage, 45);
  }
  // The active id is reported whether or not its preset passed the filters.
  EXPECT_EQ(List("shop").ActivePresetID, List().ActivePresetID);
}

TEST_F(CutPresetStoreTest, CreateInfersWhatTheRequestLeavesOut) {
  CutPresetCreateRequest r = Request("  Stainless 10 GA FineCut ");
  // Request() set thickness_mm; clearing it leaves the older thickness as the sole source of the
  // value, which must be enough.
  r.ThicknessMm.reset();
  r.Thickness = 3.416;
  auto made = store_->CreateCutPreset(r);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Name, "Stainless 10 GA FineCut");
  // Both this and the consumable are read from the name: "Stainless" gives the material and
  // "FineCut" the consumable type.
  EXPECT_EQ(made->Material, "Stainless Steel");
  EXPECT_EQ(made->ConsumableType, "FineCut");
  EXPECT_EQ(made->Source, "Custom");
  EXPECT_EQ(made->PierceTimeSeconds, 0.25);
  EXPECT_EQ(made->GasPressure, 0);
  EXPECT_FALSE(made->CenterMarkAmperage);  // a single create does not fill centre marks
  // The pattern of a version 4 UUID in upper case: the third group starts with 4, the fourth with
  // 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(made->ID, std::regex("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")));
  // Lookups trim the id, so the blanks around it do no harm.
  auto got = store_->GetCutPreset(" " + made->ID + " ");
  ASSERT_TRUE(got);
  // Comparing the JSON covers every serialised field at once: what was stored must read back
  // exactly as create returned it.
  EXPECT_EQ(*vexoapi::MarshalJSON(*got), *vexoapi::MarshalJSON(*made));
  // Appended after the catalogue.
  EXPECT_EQ(List().Presets->back().ID, made->ID);
  EXPECT_EQ(Column("SELECT sort_order || ' ' || is_builtin || ' ' || material FROM cut_presets WHERE id = '" +
                   made->ID + "'"),
            std::vector<std::string>{"1025 0 Stainless Steel"});

  // When both thickness fields are given the older one wins and is written to both, so 3 replaces
  // the 4.
  CutPresetCreateRequest both = Request("Both");
  both.Thickness = 3;
  both.ThicknessMm = 4;
  auto b = store_->CreateCutPreset(both);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Thickness, 3);
  EXPECT_EQ(b->ThicknessMm, 3);
}

TEST_F(CutPresetStoreTest, CreateRejectsBadRequestsWithTheirMessages) {
  // NaN compares false with everything, so a check written as "reject if value <= 0" would let it
  // through. Infinity is greater than 0 and needs a finiteness check as well.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Each case spoils an otherwise valid request, so the message can only come from the field it
  // touched.
  const struct {
    const char* what;
    std::function<void(CutPresetCreateRequest&)> edit;
    std::string message;
  } cases[] = {
      {"blank name", [](auto& r) { r.Name = "  "; }, "Cut preset name must not be empty"},
      {"no thickness", [](auto& r) { r.ThicknessMm.reset(); }, "thickness_mm must be greater than 0"},
      {"old thickness wins", [](auto& r) { r.Thickness = 0; }, "thickness_mm must be greater than 0"},
      {"infinite thickness", [=](auto& r) { r.ThicknessMm = inf; }, "thickness_mm must be greater than 0"},
      {"zero feed", [](auto& r) { r.FeedRate = 0; }, "feed_rate must be greater than 0"},
      {"nan amperage", [=](auto& r) { r.Amperage = nan; }, "amperage must be greater than 0"},
      {"negative kerf", [](auto& r) { r.KerfWidth = -0.1; }, "kerf_width must be >= 0"},
      {"nan cut height", [=](auto& r) { r.CutHeight = nan; }, "cut_height must be >= 0"},
      {"negative pierce height", [](auto& r) { r.PierceHeight = -1; }, "pierce_height must be >= 0"},
      {"negative voltage", [](auto& r) { r.CutVoltage = -1; }, "cut_voltage must be >= 0"},
      {"negative gas", [](auto& r) { r.GasPressure = -1; }, "gas_pressure must be >= 0"},
      {"negative pierce", [](auto& r) { r.PierceTimeSeconds = -1; }, "pierce_time_seconds must be >= 0"},
      {"negative mark current", [](auto& r) { r.CenterMarkAmperage = -1; }, "center_mark_amperage must be >= 0"},
      {"infinite peck", [=](auto& r) { r.ScribePeckDwellSeconds = inf; }, "scribe_peck_dwell_seconds must be >= 0"},
      // The first failing check decides.
      {"two faults", [](auto& r) { r.FeedRate = -1, r.KerfWidth = -1; }, "feed_rate must be greater than 0"},
  };
  for (const auto& c : cases) {
    // A fresh request per case keeps the edits from adding up.
    CutPresetCreateRequest r = Request("Plate");
    c.edit(r);
    auto made = store_->CreateCutPreset(r);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().message(), c.message) << c.what;
    EXPECT_TRUE(base::Is(made.error(), ErrValidation)) << c.what;
  }
  // None of the refused requests left a row behind.
  EXPECT_EQ(List().Count, 1025);

  CutPresetCreateRequest dup = Request("Plate");
  // An id that is already taken must be refused, not overwritten; the first row keeping its name
  // below proves that.
  dup.ID = List().Presets->front().ID;
  auto again = store_->CreateCutPreset(dup);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Cut preset with id \"" + dup.ID + "\" already exists");
  EXPECT_TRUE(base::Is(again.error(), ErrValidation));
  EXPECT_EQ(List().Presets->front().Name, "Mild Steel 0.5mm");
  EXPECT_EQ(List().Count, 1025);
}

// In an update, an unset field means "leave as stored", while a field set to blank text is a real
// change. The rejected updates afterwards must leave the stored preset untouched.
TEST_F(CutPresetStoreTest, UpdateChangesOnlyWhatIsGiven) {
  CutPresetCreateRequest r = Request("Mild Steel 3mm FineCut");
  r.ConsumableType = "FineCut";
  // Not mentioned in the update below, so it must still be 0.1 afterwards.
  r.CenterMarkDwellSeconds = 0.1;
  auto made = store_->CreateCutPreset(r);
  ASSERT_TRUE(made);

  CutPresetUpdateRequest u;
  // A blank consumable or source is not an error: it resets the field to its default, "Standard"
  // or "Custom".
  u.ConsumableType = " ";
  u.Source = "";
  u.ThicknessMm = 6;
  u.FeedRate = 1500;
  u.ScribePeckDwellSeconds = 0.3;
  auto up = store_->UpdateCutPreset(made->ID, u);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->ConsumableType, "Standard");  // not inferred from the name here
  EXPECT_EQ(up->Source, "Custom");
  // Setting thickness_mm alone moves the older thickness along with it, so the two never disagree
  // after this update.
  EXPECT_EQ(up->ThicknessMm, 6);
  EXPECT_EQ(up->Thickness, 6);
  EXPECT_EQ(up->FeedRate, 1500);
  EXPECT_EQ(up->CenterMarkDwellSeconds, 0.1);
  EXPECT_EQ(up->ScribePeckDwellSeconds, 0.3);
  EXPECT_EQ(up->Name, made->Name);
  EXPECT_EQ(up->Amperage, 45);
  auto got = store_->GetCutPreset(made->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*vexoapi::MarshalJSON(*got), *vexoapi::MarshalJSON(*up));
  // The mirror columns are rewritten together with the payload. SQLite turns a REAL of 6 into the
  // text "6.0" when joining it.
  EXPECT_EQ(Column("SELECT thickness_mm || ' ' || consumable_type FROM cut_presets WHERE id = '" + made->ID + "'"),
            std::vector<std::string>{"6.0 Standard"});

  // Unlike source and consumable, a blank name or material is refused. The older thickness wins
  // here too: -1 fails although thickness_mm is a valid 5.
  const struct {
    std::function<void(CutPresetUpdateRequest&)> edit;
    std::string message;
  } bad[] = {
      {[](auto& q) { q.Name = " "; }, "Cut preset name must not be empty"},
      {[](auto& q) { q.Material = ""; }, "material must not be empty"},
      {[](auto& q) { q.Amperage = 0; }, "amperage must be greater than 0"},
      {[](auto& q) { q.GasPressure = -2; }, "gas_pressure must be >= 0"},
      {[](auto& q) { q.FeedRate = std::nan(""); }, "feed_rate must be greater than 0"},
      {[](auto& q) { q.Thickness = -1, q.ThicknessMm = 5; }, "thickness_mm must be greater than 0"},
      {[](auto& q) { q.PierceTimeSeconds = -1; }, "pierce_time_seconds must be >= 0"},
      {[](auto& q) { q.CenterMarkStandoffMm = -1; }, "center_mark_standoff_mm must be >= 0"},
      // A valid change before the failing one is not written either.
      {[](auto& q) { q.Name = "Renamed", q.KerfWidth = -1; }, "kerf_width must be >= 0"},
  };
  for (const auto& c : bad) {
    CutPresetUpdateRequest q;
    c.edit(q);
    auto res = store_->UpdateCutPreset(made->ID, q);
    ASSERT_FALSE(res) << c.message;
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_TRUE(base::Is(res.error(), ErrValidation));
  }
  // Still the old name after the case that set "Renamed" with a bad kerf, so a failing update is
  // dropped as a whole.
  EXPECT_EQ(store_->GetCutPreset(made->ID)->Name, made->Name);

  auto missing = store_->UpdateCutPreset("NOPE", u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Preset 'NOPE' not found");
}

// The list fetched at the start serves as a snapshot of the order, so its entry 2 is the expected
// first row once entries 0 and 1 are gone.
TEST_F(CutPresetStoreTest, DeletingTheActivePresetFallsBackToTheFirstRemaining) {
  auto list = List();
  const std::string first = (*list.Presets)[0].ID;
  const std::string second = (*list.Presets)[1].ID;
  ASSERT_TRUE(store_->DeleteCutPreset(second));
  EXPECT_EQ(List().ActivePresetID, first);  // not the active one: unchanged
  ASSERT_TRUE(store_->DeleteCutPreset(first));
  EXPECT_EQ(List().ActivePresetID, (*list.Presets)[2].ID);

  // Down to the last preset, then none.
  Exec("DELETE FROM cut_presets WHERE id != '" + (*list.Presets)[2].ID + "'");
  ASSERT_TRUE(store_->DeleteCutPreset((*list.Presets)[2].ID));
  auto empty = List();
  EXPECT_EQ(empty.Count, 0);
  // The list must be present though empty, so that clients get "presets":[] rather than a missing
  // key.
  ASSERT_TRUE(empty.Presets);
  EXPECT_TRUE(empty.Presets->empty());
  EXPECT_EQ(empty.ActivePresetID, "");
  // An empty active id is left out of the JSON, while a count of 0 is still written.
  EXPECT_EQ(*vexoapi::MarshalJSON(empty), "{\"presets\":[],\"count\":0}");
}

TEST_F(CutPresetStoreTest, BlankAndUnknownIDsAreNotFound) {
  // Delete returns a status and get returns a preset. The second wrapper drops the preset, so that
  // both calls can go through the same checks.
  const std::function<base::Status(std::string_view)> ops[] = {
      [&](std::string_view id) { return store_->DeleteCutPreset(id); },
      [&](std::string_view id) -> base::Status {
        auto r = store_->GetCutPreset(id);
        return r ? base::Status() : base::Fail(r.error());
      },
  };
  for (const auto& op : ops) {
    // Blanks are trimmed to nothing, which has its own message but the same error kind as an
    // unknown id.
    auto blank = op("   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "Cut preset ID must not be empty");
    EXPECT_TRUE(base::Is(blank.error(), ErrNotFound));
    auto unknown = op(" NOPE ");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Preset 'NOPE' not found");
    EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));
  }
}

// Damages one stored payload and checks that listing, candidates and matching skip and log that
// row instead of failing.
TEST_F(CutPresetStoreTest, OneUndecodableRowDoesNotHideTheOthers) {
  auto list = List();
  const std::string bad = (*list.Presets)[3].ID;
  Exec("UPDATE cut_presets SET payload_json = '{not json' WHERE id = '" + bad + "'");
  std::vector<std::string> logged;
  std::mutex mu;
  // The sink is shared by the whole process, so the previous one is kept for restoring. The lock
  // protects the vector should lines arrive from several threads.
  auto previous = base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  auto after = store_->ListCutPresets("", "", 0);
  auto candidates = store_->CandidatePresetsForTorchFamily("");
  auto match = store_->MatchBestCutPresetWithSource("Mild Steel", 45.0, "", "", true, 3, "");
  // Restored before any assertion: a fatal one would leave the test while the sink still referred
  // to its destroyed local variables.
  base::SetLogSink(previous);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Count, 1024);
  ASSERT_TRUE(candidates);
  EXPECT_TRUE(match);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.front().find("decode cut_preset payload_json"), std::string::npos) << logged.front();
  // That one row still answers with its error.
  auto get = store_->GetCutPreset(bad);
  ASSERT_FALSE(get);
  // The row exists but cannot be read, which callers must be able to tell from a missing one.
  EXPECT_FALSE(base::Is(get.error(), ErrNotFound));
  // rfind with position 0 tests for a prefix. The detail after it comes from the decoder and is
  // deliberately not pinned.
  EXPECT_EQ(get.error().message().rfind("get cut preset \"" + bad + "\": decode cut_preset payload_json: ", 0), 0u)
      << get.error().message();
}

TEST(TorchFamily, NormalisesWrittenForms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"HT-Duramax", "hypertherm_duramax"},
      {"Family:duramax", "hypertherm_duramax"},
      {"hyperthermDuramax", "hypertherm_duramax"},
      {"Generic Air Plasma", "generic_air_plasma"},
      {" air ", "generic_air_plasma"},
      {"genericAirPlasma", "generic_air_plasma"},
      {"Family: Duramax", "hypertherm_sync"},  // the blank after the prefix becomes "_duramax"
      {"", "hypertherm_sync"},
      {"powermax", "hypertherm_sync"},
  };
  // Case, hyphens, blanks and camel case all lead to the same family, and a "Family:" prefix is
  // dropped. Empty or unknown text such as "powermax" ends at hypertherm_sync.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeTorchFamily(c.in), c.want) << c.in;
  }
}

// The family comes from the machine's own setting if that is not blank, then from its controller,
// and otherwise is hypertherm_sync. The second half checks which preset sources each family
// accepts.
TEST(TorchFamily, MachineSettingsAndSources) {
  auto machine = [](std::map<std::string, base::Json> adv) {
    vexoapi::MachineConfig m;
    m.Advanced = std::move(adv);
    return m;
  };
  const struct {
    const char* what;
    std::optional<vexoapi::MachineConfig> m;
    const char* want;
  } cases[] = {
      {"no machine", std::nullopt, "hypertherm_sync"},
      {"empty settings", machine({}), "hypertherm_sync"},
      {"grblHAL controller", machine({{"controllerDialect", "grblHAL"}}), "generic_air_plasma"},
      {"Mach4 controller", machine({{"controller_dialect", "mach4_ess"}}), "hypertherm_duramax"},
      {"family setting wins", machine({{"plasmaTorchFamily", " duramax "}, {"controllerDialect", "grblHAL"}}),
       "hypertherm_duramax"},
      {"blank family falls back", machine({{"plasmaTorchFamily", " "}, {"controllerDialect", "simCNC"}}),
       "hypertherm_sync"},
  };
  for (const auto& c : cases) {
    // An empty optional becomes a null pointer, the way "no machine" is passed.
    EXPECT_EQ(MachineTorchFamily(c.m ? &*c.m : nullptr), c.want) << c.what;
  }

  // Built-in sources are recognised by how they begin, after trimming and ignoring case, and
  // belong to one family. Others fit every family: "My HT SYNC copy" has the words in the wrong
  // place, so it counts as a shop's own source.
  const struct {
    const char* source;
    bool sync, duramax, air, builtIn;
  } sources[] = {
      {"HT SYNC Metric", true, false, false, true},
      {" ht powermax imperial", true, false, false, true},
      {"HT Duramax Imperial", false, true, false, true},
      {"Generic Air Metric", false, false, true, true},
      {"Custom", true, true, true, false},
      {"My HT SYNC copy", true, true, true, false},
  };
  for (const auto& s : sources) {
    EXPECT_EQ(torchFamilyMatchesSource(kTorchFamilySync, s.source), s.sync) << s.source;
    EXPECT_EQ(torchFamilyMatchesSource(kTorchFamilyDuramax, s.source), s.duramax) << s.source;
    EXPECT_EQ(torchFamilyMatchesSource(kTorchFamilyGenericAir, s.source), s.air) << s.source;
    EXPECT_EQ(IsBuiltInPresetSource(s.source), s.builtIn) << s.source;
  }
}

TEST_F(CutPresetStoreTest, CandidatesOfAnAirTorchMachine) {
  CutPresetCreateRequest own = Request("Shop plate");
  // With no source given it becomes "Custom", which every torch family accepts.
  ASSERT_TRUE(store_->CreateCutPreset(own));
  vexoapi::MachineConfig m;
  m.Advanced = std::map<std::string, base::Json>{{"controllerDialect", "grblHAL"}};
  auto list = store_->CandidatePresetsForTorchFamily(MachineTorchFamily(&m));
  ASSERT_TRUE(list);
  // 192 built-in air rows and the one preset created above, 193 in all.
  EXPECT_EQ(list->size(), 90u + 102u + 1u);
  for (const CutPreset& p : *list) {
    EXPECT_TRUE(p.Source.starts_with("Generic Air") || p.Source == "Custom") << p.Source;
  }
  // Candidates keep the table order, so the preset added last comes last.
  EXPECT_EQ(list->back().Name, "Shop plate");
}

TEST(CutPresetNormalise, FillsTrimsAndKeepsNormalisedPresetsAsTheyAre) {
  CutPreset p;
  p.ID = " id ";
  p.Name = " Aluminium 3mm finecut ";
  // Only the older thickness is set; normalising must copy it to thickness_mm.
  p.Thickness = 3;
  CutPreset n = normalizeStoredCutPreset(p);
  EXPECT_EQ(n.ID, "id");
  EXPECT_EQ(n.Name, "Aluminium 3mm finecut");
  EXPECT_EQ(n.Material, "Aluminum");
  EXPECT_EQ(n.Source, "Custom");
  EXPECT_EQ(n.ConsumableType, "FineCut");
  EXPECT_EQ(n.ThicknessMm, 3);
  // Normalising a second time must change nothing, so a stored preset can pass through it
  // repeatedly without drifting.
  EXPECT_EQ(*vexoapi::MarshalJSON(normalizeStoredCutPreset(n)), *vexoapi::MarshalJSON(n));
  EXPECT_EQ(inferMaterialFromName("STAINLESS sheet"), "Stainless Steel");
  // Names without a known metal fall back to mild steel, copper included.
  EXPECT_EQ(inferMaterialFromName("Copper"), "Mild Steel");
}

// A small sample: it catches a generator that repeats itself or misplaces the version digits, but
// says nothing about the quality of its randomness.
TEST(CutPresetUUID, UpperCaseVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = generatePresetUUID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")))
        << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace spindrake::shopconfig
