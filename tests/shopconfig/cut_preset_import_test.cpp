/*
 * Exercises the two ways cut presets enter the shop store: ImportCutPresets, which updates or
 * creates rows in one all-or-nothing step, and the legacy JSON files read when a store is opened.
 * The fixture gives each test its own directory, so a test writes its legacy files first, then
 * calls Open, then compares what All returns. The expected counts start from the 1025 built-in
 * rows of a fresh store. Key folding and the repair of legacy values are also tested alone,
 * without a database.
 */
#include "shopconfig/cut_preset_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/sqlite.h"
#include "shopconfig/cut_presets.h"
#include "shopconfig/store.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_config.h"

namespace spindrake::shopconfig {
namespace {

namespace fs = std::filesystem;
using vexoapi::CutPreset;
using vexoapi::CutPresetCreateRequest;

// Owns a scratch directory and the store inside it. The store is not opened by SetUp, because the
// legacy tests must place their files before the first open.
class CutPresetImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("cut_import_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since an old database
    // would change the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The store goes first, so that its database is closed before the files under it are deleted.
    store_.reset();
    fs::remove_all(dir_);
  }
  std::string DBPath() const { return (dir_ / "shop_config.db").string(); }
  // Can be called again in one test to act as a restart on the same files. It returns void because
  // the ASSERT macros return from the function they stand in.
  void Open() {
    // Drops the old store before the new one opens, so the two are never open on the path
    // together.
    store_.reset();
    auto s = NewStore(DBPath(), "");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void WriteLegacy(const std::string& name, std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / name, text));
  }
  // Returns a copy of the whole list in stored order, so a result taken earlier stays as it was
  // while the store changes. A failed listing is reported and gives an empty vector, as a fatal
  // assertion cannot be used in a function with a result.
  std::vector<CutPreset> All() {
    auto r = store_->ListCutPresets("", "", 0);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r->Presets : std::vector<CutPreset>{};
  }
  // Goes through the JSON codec rather than setting fields, so that a field missing from the text
  // is missing from the request too.
  static std::vector<CutPresetCreateRequest> Rows(std::string_view json) {
    std::vector<CutPresetCreateRequest> rows;
    auto s = vexoapi::UnmarshalJSON(json, rows);
    EXPECT_TRUE(s) << s.error().message();
    return rows;
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
};

TEST(PresetUpsertKey, FoldsTheFieldsThatIdentifyAChartRow) {
  const struct {
    const char* what;
    presetUpsertKey key;
    presetUpsertKey want;
  } cases[] = {
      {"case and blanks aside", makePresetUpsertKey(" Mild Steel 3MM ", " HT Sync Metric", "mild steel", " STANDARD", 44.6),
       {"mild steel 3mm", "ht sync metric", "mild steel", 45, "standard"}},
      {"defaults", makePresetUpsertKey("Plate 6mm", "", "", "", 44.4),
       {"plate 6mm", "custom", "mild steel", 44, "standard"}},
      {"material from the name", makePresetUpsertKey("Aluminium 2mm FineCut", "x", " ", "", 45.5),
       {"aluminium 2mm finecut", "x", "aluminum", 46, "finecut"}},
      {"canonical material", makePresetUpsertKey("A", "x", "Stainless 316", "FineCut", 30),
       {"a", "x", "stainless steel", 30, "finecut"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key, c.want) << c.what;
  }
}

TEST_F(CutPresetImportTest, UpdatesMatchingRowsInPlaceAndCreatesTheRest) {
  Open();
  const std::vector<CutPreset> before = All();
  // Refers into the copy held by before, so it still shows the old row after the import.
  const CutPreset& first = before.front();
  // The first built-in row under another spelling, at 44.6 A; a row at 44.4 A
  // is another row; two rows of one new key create once and then update.
  auto rows = Rows(R"([
    {"id":"IGNORED","name":" mild steel 0.5MM ","source":" ht sync metric ","material":"MILD STEEL",
     "consumable_type":"standard","amperage":44.6,"thickness_mm":0.5,"feed_rate":9999},
    {"name":"Mild Steel 0.5mm","source":"HT SYNC Metric","material":"Mild Steel","consumable_type":"Standard",
     "amperage":44.4,"thickness_mm":0.5,"feed_rate":8888},
    {"name":"Plate 6mm","thickness_mm":6,"feed_rate":1500},
    {"name":"plate 6MM","source":"custom","thickness_mm":6,"feed_rate":1600,"center_mark_amperage":28}
  ])");
  // Row 1 folds to the first built-in row and updates it. Row 2 rounds to 44 A and is created. Row
  // 3 is created, and row 4 folds to the same key and updates it. That makes 2 updated, 2 created
  // and 1025 + 2 = 1027 rows.
  auto resp = store_->ImportCutPresets(rows);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Imported, 4);
  EXPECT_EQ(resp->Updated, 2);
  EXPECT_EQ(resp->Created, 2);
  EXPECT_EQ(resp->Count, 1027);
  EXPECT_EQ(resp->ActivePresetID, first.ID);
  ASSERT_EQ(resp->Presets->size(), 1027u);

  const CutPreset& updated = resp->Presets->front();
  EXPECT_EQ(updated.ID, first.ID);  // not the request's id
  EXPECT_EQ(updated.FeedRate, 9999);
  // The new spelling is stored trimmed but with its case kept; folding serves only the comparison.
  EXPECT_EQ(updated.Name, "mild steel 0.5MM");
  ASSERT_TRUE(updated.CenterMarkAmperage);  // filled by the import's defaults

  // Created rows follow the 1025 built-in ones in request order, so the first is at index 1025.
  const CutPreset& at444 = (*resp->Presets)[1025];
  EXPECT_EQ(at444.FeedRate, 8888);
  EXPECT_NE(at444.ID, first.ID);
  const CutPreset& plate = (*resp->Presets)[1026];
  // Name and source come from row 4, the last one with this key, although row 3 created the entry.
  EXPECT_EQ(plate.Name, "plate 6MM");
  EXPECT_EQ(plate.Source, "custom");
  EXPECT_EQ(plate.Material, "Mild Steel");
  EXPECT_EQ(plate.ConsumableType, "Standard");
  EXPECT_EQ(plate.FeedRate, 1600);
  // The given current is kept while the three other marking values are filled in. An empty
  // optional would fail this comparison as well.
  EXPECT_EQ(plate.CenterMarkAmperage, 28);
  ASSERT_TRUE(plate.CenterMarkDwellSeconds && plate.CenterMarkStandoffMm && plate.ScribePeckDwellSeconds);

  // What the reply says is what is stored, in the same order.
  const std::vector<CutPreset> after = All();
  ASSERT_EQ(after.size(), resp->Presets->size());
  for (size_t i = 0; i < after.size(); ++i) {
    // Comparing the encoded text covers the fields the codec writes without naming them one by
    // one.
    EXPECT_EQ(*vexoapi::MarshalJSON(after[i]), *vexoapi::MarshalJSON((*resp->Presets)[i])) << i;
  }
}

TEST_F(CutPresetImportTest, DefaultsOfACustomRow) {
  Open();
  auto resp = store_->ImportCutPresets(Rows(R"([{"name":"Plate 6mm","thickness_mm":6,"feed_rate":1500}])"));
  ASSERT_TRUE(resp) << resp.error().message();
  const CutPreset& p = resp->Presets->back();
  EXPECT_EQ(p.Source, "Custom");
  EXPECT_EQ(p.Material, "Mild Steel");
  EXPECT_EQ(p.ConsumableType, "Standard");
  EXPECT_EQ(resp->Created, 1);
}

// The blank name stands last, after two valid rows, so the test would notice if rows were stored
// as they are reached.
TEST_F(CutPresetImportTest, AnInvalidRowChangesNothing) {
  Open();
  auto resp = store_->ImportCutPresets(Rows(R"([
    {"name":"A 3mm","thickness_mm":3,"feed_rate":1500},
    {"name":"Mild Steel 0.5mm","source":"HT SYNC Metric","thickness_mm":0.5,"feed_rate":1},
    {"name":" ","thickness_mm":3,"feed_rate":1500}
  ])"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Cut preset name must not be empty");
  EXPECT_TRUE(base::Is(resp.error(), ErrValidation));
  const auto all = All();
  EXPECT_EQ(all.size(), 1025u);
  EXPECT_NE(all.front().FeedRate, 1);
}

// The second row matches no stored key, so it is inserted under its own id and collides with the
// built-in row. The first row, valid by itself, must vanish with it.
TEST_F(CutPresetImportTest, AnExplicitIDOfAnotherRowFailsTheWholeImport) {
  Open();
  const std::string taken = All().front().ID;
  auto resp = store_->ImportCutPresets(
      Rows(R"([{"name":"New 1","thickness_mm":3,"feed_rate":1500},{"id":")" + taken +
           R"(","name":"New 2","thickness_mm":3,"feed_rate":1500}])"));
  ASSERT_FALSE(resp);
  // rfind with position 0 tests for a prefix only; the database's own text after it is left open.
  EXPECT_EQ(resp.error().message().rfind("upsert insert cut preset \"" + taken + "\": ", 0), 0u)
      << resp.error().message();
  EXPECT_EQ(All().size(), 1025u);
}

// Makes one change of each kind, an added, a deleted and an edited row, and expects the same ids,
// values and order as before. The deleted row is the active one, so the reset has to restore that
// choice too.
TEST_F(CutPresetImportTest, ResetBringsBackTheCatalogue) {
  Open();
  const std::vector<CutPreset> before = All();
  ASSERT_TRUE(store_->ImportCutPresets(Rows(R"([{"name":"Shop 3mm","thickness_mm":3,"feed_rate":1500}])")));
  ASSERT_TRUE(store_->DeleteCutPreset(before[0].ID));
  vexoapi::CutPresetUpdateRequest u;
  u.FeedRate = 1;
  ASSERT_TRUE(store_->UpdateCutPreset(before[5].ID, u));

  auto reset = store_->ResetCutPresets();
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_EQ(reset->Count, 1025);
  EXPECT_EQ(reset->ActivePresetID, before[0].ID);
  const std::vector<CutPreset> after = All();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    ASSERT_EQ(*vexoapi::MarshalJSON(after[i]), *vexoapi::MarshalJSON(before[i])) << i;
    ASSERT_EQ(after[i].ID, (*reset->Presets)[i].ID);
  }
  EXPECT_EQ(store_->ListCutPresets("", "", 0)->ActivePresetID, before[0].ID);
}

// Three of the six rows arrive: L1 names a built-in source, L2 has no name and L6 no thickness.
// Skipped rows are not errors. L3 uses older field names, and the row without an id gets a
// generated one of 36 characters. With both files present only presets.json is read.
TEST_F(CutPresetImportTest, LegacyArrayImportsOnlyCustomRowsAfterTheBuiltIns) {
  WriteLegacy("presets.json", R"(  [
    {"id":"L1","name":"Mild Steel 3mm","source":"HT SYNC Metric","thickness_mm":3,"amperage":45,"feed_rate":1},
    {"id":"L2","name":"","thickness_mm":3,"feed_rate":1500},
    {"id":"L3","name":"Shop 3mm","source":"Shop","thickness":3,"amps":40,"feedRate":1500,"pierceHeight":150},
    {"name":"Mild Steel 1 in","thickness":1,"feed_rate":300},
    {"name":"Mild Steel 1-1/2 in","thickness_mm":1.5,"feed_rate":200},
    {"id":"L6","name":"No thickness","feed_rate":200}
  ] )");
  WriteLegacy("cut_presets.json", R"([{"id":"OTHER","name":"Other","thickness_mm":3,"feed_rate":1}])");
  Open();
  const auto all = All();
  ASSERT_EQ(all.size(), 1028u);
  EXPECT_EQ(all[1025].ID, "L3");
  EXPECT_EQ(all[1025].Amperage, 40);
  EXPECT_EQ(all[1025].PierceHeight, 3.81);
  EXPECT_EQ(all[1025].Source, "Shop");
  EXPECT_EQ(all[1026].Name, "Mild Steel 1 in");
  EXPECT_EQ(all[1026].ThicknessMm, 25.4);
  EXPECT_EQ(all[1026].Thickness, 25.4);
  EXPECT_EQ(all[1026].ID.size(), 36u);
  EXPECT_EQ(all[1027].Name, "Mild Steel 1-1/2 in");
  EXPECT_EQ(all[1027].ThicknessMm, 1.5);
  EXPECT_FALSE(store_->LastImportError());
  EXPECT_FALSE(store_->GetCutPreset("OTHER"));
  EXPECT_EQ(store_->ListCutPresets("", "", 0)->ActivePresetID, all[0].ID);

  // Read once: a later start does not import again.
  WriteLegacy("presets.json", R"([{"id":"L9","name":"Late","thickness_mm":3,"feed_rate":1500}])");
  Open();
  EXPECT_EQ(All().size(), 1028u);
}

// Here only cut_presets.json exists, so it is the one read. The active id is padded with blanks in
// the file and must be trimmed before it is looked up. An id that no row has leaves the first
// preset active.
TEST_F(CutPresetImportTest, LegacyObjectRestoresAnActivePresetThatExists) {
  const struct {
    const char* what;
    std::string active;
    bool restored;
  } cases[] = {
      {"imported preset", "L1", true},
      {"unknown preset", "GONE", false},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh directory, since the legacy files are read only once per database.
    TearDown();
    SetUp();
    WriteLegacy("cut_presets.json", R"({"presets":[{"id":"L1","name":"Shop 3mm","thickness_mm":3,"feed_rate":1500}],
      "active_preset_id":"  )" + c.active + R"( "})");
    Open();
    auto list = store_->ListCutPresets("", "", 0);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Count, 1026) << c.what;
    EXPECT_EQ(list->ActivePresetID, c.restored ? c.active : list->Presets->front().ID) << c.what;
    EXPECT_FALSE(store_->LastImportError()) << c.what;
  }
}

// A bad file must not keep the store from opening with its built-in rows. The message tells
// whether the text was taken as an array or an object, and names the path.
TEST_F(CutPresetImportTest, BadLegacyFilesAreRecordedAndNotReadAgain) {
  const struct {
    const char* file;
    const char* text;
    std::string prefix;
  } cases[] = {
      {"presets.json", "[{\"name\": ", "decode legacy cut presets \""},
      {"presets.json", "{\"presets\": 3}", "decode legacy cut presets object \""},
      {"cut_presets.json", "{\"presets\":[], \"active_preset_id\": 7}", "decode legacy cut presets object \""},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    WriteLegacy(c.file, c.text);
    Open();
    auto err = store_->LastImportError();
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->message().rfind(c.prefix + (dir_ / c.file).string() + "\": ", 0), 0u) << err->message();
    EXPECT_EQ(All().size(), 1025u);
    // The file is now valid, yet nothing is imported: a failed attempt also counts as the one
    // reading. The error belongs to the store that met it, so the reopened one reports none.
    WriteLegacy(c.file, R"([{"id":"L1","name":"Shop 3mm","thickness_mm":3,"feed_rate":1500}])");
    Open();
    EXPECT_FALSE(store_->LastImportError());
    EXPECT_EQ(All().size(), 1025u) << c.text;
  }
}

// Legacy rows are stored one by one, unlike those of ImportCutPresets: BAD is refused and
// recorded, while GOOD still arrives, giving 1025 + 1 rows.
TEST_F(CutPresetImportTest, ARowTheDatabaseRefusesIsRecordedAndTheStoreOpens) {
  {
    // A table that refuses one id, standing in for any failing insert.
    auto db = base::sqlite::Database::Open(DBPath());
    ASSERT_TRUE(db);
    // The table has to exist before the store opens, because the trigger is attached to it.
    // Built-in rows pass, as the trigger fires for a single id. The connection closes at the end
    // of this block, before Open.
    ASSERT_TRUE(db->Exec(
        "CREATE TABLE cut_presets (id TEXT PRIMARY KEY, source TEXT NOT NULL, name TEXT NOT NULL, "
        "material TEXT NOT NULL, thickness_mm REAL NOT NULL, amperage REAL NOT NULL, consumable_type TEXT NOT NULL, "
        "is_builtin INTEGER NOT NULL DEFAULT 0, payload_json TEXT NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0, "
        "updated_at TEXT NOT NULL);"
        "CREATE TRIGGER refuse BEFORE INSERT ON cut_presets WHEN NEW.id = 'BAD' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));
  }
  WriteLegacy("presets.json", R"([
    {"id":"BAD","name":"Bad 3mm","thickness_mm":3,"feed_rate":1500},
    {"id":"GOOD","name":"Good 3mm","thickness_mm":3,"feed_rate":1500}
  ])");
  Open();
  auto err = store_->LastImportError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message().rfind("import legacy custom cut preset \"BAD\": ", 0), 0u) << err->message();
  EXPECT_TRUE(store_->GetCutPreset("GOOD"));
  EXPECT_EQ(All().size(), 1026u);
}

// The name decides for the inch plate: "1 in" gives 25.4 mm even from 9.9, and a second pass over
// 25.4 changes nothing. "1-1/2 in" and "11 in" contain similar text but must not match. A pierce
// height of 150 becomes 3.81, while 50 is left alone.
TEST(SanitizeLegacyCutPreset, RepairsInchPlatesAndPierceHeights) {
  const struct {
    const char* name;
    double thickness;
    double pierceHeight;
    double wantThickness;
    double wantPierceHeight;
  } cases[] = {
      {"Mild Steel 1 in", 1, 3, 25.4, 3},
      {" MILD STEEL 1 IN ", 9.9, 3, 25.4, 3},
      {"Mild Steel 1 in", 25.4, 3, 25.4, 3},
      {"Mild Steel 1-1/2 in", 1.5, 3, 1.5, 3},
      {"Mild Steel 11 in", 1, 3, 1, 3},
      {"Plate", 3, 150, 3, 3.81},
      {"Plate", 3, 50, 3, 50},
  };
  for (const auto& c : cases) {
    CutPreset p;
    p.Name = c.name;
    // Only the older field is set, yet both thickness fields are expected to agree afterwards.
    p.Thickness = c.thickness;
    p.PierceHeight = c.pierceHeight;
    CutPreset out = sanitizeLegacyCutPreset(p);
    EXPECT_EQ(out.ThicknessMm, c.wantThickness) << c.name << " " << c.thickness;
    EXPECT_EQ(out.Thickness, c.wantThickness) << c.name;
    EXPECT_EQ(out.PierceHeight, c.wantPierceHeight) << c.name;
  }
}

}  // namespace
}  // namespace spindrake::shopconfig
