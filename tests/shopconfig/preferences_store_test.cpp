/*
 * Exercises the stored user preferences through the store's own calls: reading, patching,
 * resetting, and the import of an older JSON file that happens while a store is being opened. A
 * test therefore writes the legacy file first, opens the store second, and then looks at the
 * result. Results are checked in two ways, by asking the store and by running SQL on the same
 * database file through a second connection. The second way needs a store on a file, so tests that
 * use it open DB() or a file of their own and not ":memory:". The last test lets two threads patch
 * the same row through one store.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "shopconfig/factory_defaults.h"
#include "shopconfig/preferences.h"
#include "shopconfig/store.h"
#include "vexoapi/records_config.h"

namespace spindrake::shopconfig {
namespace {

namespace fs = std::filesystem;
using base::Json;
using vexoapi::UserPreferences;

// A text that does not parse is noted as a test failure, but the caller still gets a default Json
// and runs on, so one bad literal can lead to further failures below it.
Json StoreJ(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Preferences are compared in their marshalled form, where unset fields leave no key: a row
// without settings gives "{}". The empty string returned after a failed marshal can't be mistaken
// for that.
std::string Text(const UserPreferences& p) {
  auto t = vexoapi::MarshalJSON(p);
  EXPECT_TRUE(t);
  return t ? *t : "";
}

// Every key present, in each part too.
void ExpectComplete(const UserPreferences& p, const std::string& what) {
  // Going through the marshalled text makes the key count a count of the fields that are set, so a
  // default that was forgotten shows up as a wrong size.
  Json j = StoreJ(Text(p));
  EXPECT_EQ(j.size(), 17u) << what;  // fifteen fields, pack and features
  // The time stamp is given to preferences when they are stored; built defaults have not been
  // stored and must not carry one.
  EXPECT_FALSE(j.contains("updated_at")) << what;
  EXPECT_EQ(j["pack"].size(), 6u) << what;
  EXPECT_EQ(j["features"].size(), 17u) << what;
  EXPECT_EQ(j["features"]["lead_in_by_type"].size(), 4u) << what;
  EXPECT_EQ(j["features"]["lead_out_by_type"].size(), 4u) << what;
}

// Gives a test its own folder, with a "legacy" subfolder for the file to import. No database
// exists until the test opens a store, so a test can still prepare the legacy file or even the
// database tables beforehand.
class PreferencesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes that run side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("prefs_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a run that died before TearDown may have left a folder of this
    // name, and its old database would count as already imported.
    fs::remove_all(dir_);
    // Makes the parent folder as well. The legacy folder has to exist because an ofstream does not
    // create missing folders.
    fs::create_directories(dir_ / "legacy");
  }
  // Runs after the test body has returned, so stores held in local variables are already destroyed
  // when their files go.
  void TearDown() override { fs::remove_all(dir_); }

  std::string DB() const { return (dir_ / "shop_config.db").string(); }

  // A failed open is recorded here and comes back as null. Callers assert on the pointer before
  // using it, since EXPECT_TRUE does not end the test.
  std::unique_ptr<Store> Open(const std::string& path, const std::string& legacy = "") {
    auto s = NewStore(path, legacy);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  void WriteLegacy(std::string_view text) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends and is
    // complete when a store is opened next. It also replaces the content of an earlier call.
    std::ofstream(dir_ / "legacy" / "user_preferences.json") << text;
  }

  // Runs SQL on the database through a second connection.
  std::string Query(const std::string& sql) {
    auto db = base::sqlite::Database::Open(DB());
    EXPECT_TRUE(db);
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    // The expectation above does not leave the function, so this return keeps a failed statement
    // from being stepped.
    if (!st) {
      return "";
    }
    auto row = st->Step();
    EXPECT_TRUE(row) << row.error().message();
    // The result has two levels: the outer one says whether the step worked, the inner one whether
    // it produced a row.
    return row && *row ? st->Text(0) : "<none>";
  }

  fs::path dir_;
};

// A key without a row is no error and reads as empty preferences. The factory defaults must be
// complete for three inputs: no machine, the store's default machine, and a machine with nothing
// filled in.
TEST_F(PreferencesStoreTest, FreshStoreGivesEmptyPreferencesAndCompleteDefaults) {
  auto store = Open(":memory:");
  ASSERT_TRUE(store);
  auto prefs = store->GetUserPreferences("");
  ASSERT_TRUE(prefs) << prefs.error().message();
  EXPECT_EQ(Text(*prefs), "{}");

  ExpectComplete(BuildFactoryDefaults(nullptr), "no machine");
  auto machine = store->DefaultMachine();
  ASSERT_TRUE(machine) << machine.error().message();
  ExpectComplete(BuildFactoryDefaults(&*machine), machine->ID);
  // With nothing set on the machine there are no values to take from it, so the builder has to
  // fall back on its own for the complete set.
  vexoapi::MachineConfig bare;
  ExpectComplete(BuildFactoryDefaults(&bare), "machine without settings");
}

// One entry is good and one is not, and the two must not affect each other. The good one also
// shows the clean-up on import: the key " local " becomes "local" and arcRadius becomes
// arc_radius. The other is refused because "45" is text, and text is not converted to a number.
TEST_F(PreferencesStoreTest, LegacyFileWithOneBadEntryImportsTheGoodOne) {
  WriteLegacy(R"({
    " local ": {"material":"Aluminum","amperage":45,"updated_at":" 2024-01-02T03:04:05Z ",
                "features":{"lead_in_by_type":{"hole":{"arcRadius":5}}}},
    "shop2": {"amperage":"45"}
  })");
  auto store = Open(DB(), (dir_ / "legacy").string());
  ASSERT_TRUE(store);
  auto err = store->LastImportError();
  ASSERT_TRUE(err);
  // The message names both the entry and the field, which is what a user needs to find the mistake
  // in the old file.
  EXPECT_EQ(err->message(), R"(normalize legacy user_preferences["shop2"]: amperage: expected number, got string)");

  auto local = store->GetUserPreferences("");
  ASSERT_TRUE(local) << local.error().message();
  // Both sides are parsed first, so spacing and key order of the written text do not matter.
  EXPECT_EQ(StoreJ(Text(*local)), StoreJ(R"({"material":"Aluminum","amperage":45,"updated_at":" 2024-01-02T03:04:05Z ",
                                  "features":{"lead_in_by_type":{"hole":{"arc_radius":5}}}})"));
  // The blanks around the time stamp survive in the payload, as checked above, while the column
  // holds the trimmed value.
  EXPECT_EQ(Query("SELECT updated_at FROM user_preferences WHERE user_key = 'local'"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(Query("SELECT count(*) FROM user_preferences"), "1");
}

// Blank text, an empty object and null mean there is nothing to import and are no error. A
// document that is not an object, or is cut off, fails as a whole, whereas a bad entry costs just
// that entry. In the last case "b": null still gives a row, and the blank key gives none.
TEST_F(PreferencesStoreTest, LegacyImportProblemsAreReportedAndSkipped) {
  struct Case {
    const char* file;
    std::vector<std::string> imported;
    std::string errorPrefix;  // empty: no import error
  };
  const std::string path = (dir_ / "legacy" / "user_preferences.json").string();
  const Case cases[] = {
      {"  \n", {}, ""},
      {"{}", {}, ""},
      {"null", {}, ""},
      {"[1]", {}, "decode legacy user_preferences.json (" + path + "): "},
      {"{\"local\":", {}, "decode legacy user_preferences.json (" + path + "): "},
      {R"({"a":{"default_gas_mix":"AIR"},"b":{"material":"M"}})", {"b"},
       R"(validate legacy user_preferences["a"]: preference validation error: invalid default_gas_mix "AIR")"},
      {R"({"a":"text","b":null,"  ":{"material":"M"}})", {"b"},
       R"(normalize legacy user_preferences["a"]: preferences must be a JSON object)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The import is done once per database, so a file shared between the cases would import the
    // first case and skip the rest.
    const std::string db = (dir_ / ("case" + std::to_string(n++) + ".db")).string();
    WriteLegacy(c.file);
    auto store = Open(db, (dir_ / "legacy").string());
    ASSERT_TRUE(store) << c.file;
    auto err = store->LastImportError();
    if (c.errorPrefix.empty()) {
      // The streamed text is evaluated on failure alone, so err is not dereferenced when it is
      // empty.
      EXPECT_FALSE(err) << c.file << ": " << err->message();
    } else {
      ASSERT_TRUE(err) << c.file;
      // Searching backwards from position 0 can match at the very start and nowhere else, which
      // makes this a prefix test. The rest of a decode message comes from the JSON parser and is
      // left open.
      EXPECT_EQ(err->message().rfind(c.errorPrefix, 0), 0u) << c.file << ": " << err->message();
    }
    // Query() is tied to DB(), so the database of this case is read through a connection of its
    // own.
    auto keys = base::sqlite::Database::Open(db);
    ASSERT_TRUE(keys);
    auto st = keys->Prepare("SELECT user_key FROM user_preferences ORDER BY user_key");
    ASSERT_TRUE(st);
    std::vector<std::string> got;
    while (true) {
      auto row = st->Step();
      // A step that fails has to end the test here; otherwise the loop would have no row flag to
      // stop on.
      ASSERT_TRUE(row);
      if (!*row) {
        break;
      }
      got.push_back(st->Text(0));
    }
    EXPECT_EQ(got, c.imported) << c.file;
  }
}

// A write that fails for one entry must not cost the other entry, nor keep the store from opening.
// The import also counts as done afterwards, so the failure is reported by the first store and not
// repeated by the next one.
TEST_F(PreferencesStoreTest, FailingLegacyInsertDoesNotStopTheStoreFromOpening) {
  {
    // A table that refuses one key, standing in for a failing write.
    auto db = base::sqlite::Database::Open(DB());
    ASSERT_TRUE(db);
    // The table is made before the store sees the file, so opening has to accept one that already
    // exists. In SQLite, RAISE(ABORT) undoes the failing statement but leaves an enclosing
    // transaction open, so later inserts can still go through.
    ASSERT_TRUE(db->Exec("CREATE TABLE user_preferences (user_key TEXT PRIMARY KEY, payload_json TEXT NOT NULL, "
                         "updated_at TEXT NOT NULL);"
                         "CREATE TRIGGER refuse BEFORE INSERT ON user_preferences WHEN NEW.user_key = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  }
  // The failing key comes before the good one, so an import that stopped at the first failure
  // would leave "local" without a row.
  WriteLegacy(R"({"bad":{"material":"B"},"local":{"material":"L"}})");
  {
    auto store = Open(DB(), (dir_ / "legacy").string());
    ASSERT_TRUE(store);
    auto err = store->LastImportError();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message().rfind(R"(insert migrated user_preferences["bad"]: )", 0), 0u) << err->message();
    EXPECT_NE(err->message().find("disk says no"), std::string::npos) << err->message();
    auto local = store->GetUserPreferences("local");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->Material, "L");
  }
  // The next start opens too and does not import again.
  auto again = Open(DB(), (dir_ / "legacy").string());
  ASSERT_TRUE(again);
  // Import errors belong to the store object that ran the import. This one skipped it, so it has
  // nothing to report.
  EXPECT_FALSE(again->LastImportError());
  EXPECT_EQ(Query("SELECT count(*) FROM schema_migrations WHERE key = 'import_user_preferences_v1'"), "1");
}

// The legacy file is still in place at the second start. An import that ran again and overwrote
// rows would bring back "Legacy" and lose the user's change.
TEST_F(PreferencesStoreTest, SecondStartKeepsRowsUpdatedSinceTheImport) {
  WriteLegacy(R"({"local":{"material":"Legacy"}})");
  {
    auto store = Open(DB(), (dir_ / "legacy").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->UpdateUserPreferences("", StoreJ(R"({"material":"Mine"})")));
  }
  auto store = Open(DB(), (dir_ / "legacy").string());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetUserPreferences("")->Material, "Mine");
}

// Two patches reach the same row under different spellings of the key: blanks, "local" and the
// empty string. The second patch clears material and default_gas_mix and also sets default_gas_mix
// to nitrogen. Nitrogen survives, so clearing comes before setting. Nested features merge field by
// field: strategy and spiral_turns stay from the first patch and arc_radius joins them, although
// the patches spell the parent key differently.
TEST_F(PreferencesStoreTest, UpdatesMergeClearAndShareTheLocalRow) {
  auto store = Open(DB());
  ASSERT_TRUE(store);
  auto first = store->UpdateUserPreferences("  ", StoreJ(R"({"material":"M","defaultGasMix":"oxygen",
      "features":{"lead_in_by_type":{"hole":{"strategy":"centerPierce","spiral_turns":1}}}})"));
  ASSERT_TRUE(first) << first.error().message();
  // The patch held no time stamp, so the store must have added it. Asserted because it is
  // dereferenced below.
  ASSERT_TRUE(first->UpdatedAt);
  auto second = store->UpdateUserPreferences(
      "local", StoreJ(R"({"amperage":45,"clear_keys":["material","default_gas_mix"],"default_gas_mix":"nitrogen",
                     "features":{"leadInByType":{"hole":{"arcRadius":5}}}})"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_GE(*second->UpdatedAt, *first->UpdatedAt);

  auto got = store->GetUserPreferences("");
  ASSERT_TRUE(got);
  Json want = StoreJ(R"({"amperage":45,"default_gas_mix":"nitrogen",
      "features":{"lead_in_by_type":{"hole":{"strategy":"centerPierce","spiral_turns":1,"arc_radius":5}}}})");
  // The time can't be known in advance, so it is taken from the answer. The comparisons below then
  // require the read value, the returned value and the stored payload to agree on it.
  want["updated_at"] = *second->UpdatedAt;
  EXPECT_EQ(StoreJ(Text(*got)), want);
  EXPECT_EQ(StoreJ(Text(*second)), want);
  // Three facts in one column: there is a single row, its key is the normalized one, and the
  // column holds the same time as the payload.
  EXPECT_EQ(Query("SELECT count(*) || ' ' || user_key || ' ' || updated_at FROM user_preferences"),
            "1 local " + *second->UpdatedAt);
  EXPECT_EQ(StoreJ(Query("SELECT payload_json FROM user_preferences")), want);

  // A blank patch only renews the time stamp; on a new key it creates a row
  // holding nothing else.
  for (const Json& empty : {Json(), Json(""), Json("null"), Json(" ")}) {
    auto touched = store->UpdateUserPreferences("other", empty);
    ASSERT_TRUE(touched) << touched.error().message();
    EXPECT_EQ(StoreJ(Text(*touched)).size(), 1u);
  }
  // Four writes under another key must leave the local row as it was, time stamp included.
  EXPECT_EQ(StoreJ(Text(*store->GetUserPreferences(""))), want);
}

// The payload and the time column are captured together before the refused patches. A refusal that
// still renewed the time stamp would show up in the final comparison.
TEST_F(PreferencesStoreTest, RefusedPatchesLeaveTheStoredRowAlone) {
  auto store = Open(DB());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpdateUserPreferences("", StoreJ(R"({"material":"M"})")));
  const std::string before = Query("SELECT payload_json || '|' || updated_at FROM user_preferences");
  struct Case {
    Json patch;
    const char* message;  // exact, or the start when it ends in ": "
  };
  // The first two expectations stop at ": " because the parser's own words follow. The others are
  // exact. They also show that nothing is converted: "65" is not taken as 65, and a lone string is
  // not taken as a list of keys.
  const Case cases[] = {
      {StoreJ("[1]"), "preference validation error: invalid JSON preferences payload: "},
      {Json("{nope"), "preference validation error: invalid JSON preferences payload: "},
      {StoreJ(R"({"amperage":"65"})"), "preference validation error: amperage: expected number, got string"},
      {StoreJ(R"({"clear_keys":"material"})"), "preference validation error: clear_keys must be an array of strings"},
      {StoreJ(R"({"preferences":7})"), "preference validation error: preferences must be a JSON object"},
      {StoreJ(R"({"default_gas_mix":"AIR"})"), "preference validation error: invalid default_gas_mix \"AIR\""},
  };
  for (const Case& c : cases) {
    auto r = store->UpdateUserPreferences("", c.patch);
    ASSERT_FALSE(r) << c.patch.dump();
    // Callers tell refused input from a storage failure by this class, not by the wording, so the
    // class matters as much as the message.
    EXPECT_TRUE(base::Is(r.error(), ErrValidation)) << c.patch.dump();
    const std::string msg = r.error().message();
    const std::string want = c.message;
    if (want.ends_with(": ")) {
      EXPECT_EQ(msg.rfind(want, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, want);
    }
  }
  EXPECT_EQ(Query("SELECT payload_json || '|' || updated_at FROM user_preferences"), before);
}

// Follows a row from missing to damaged to reset. An update merges into the stored payload, so
// with an undecodable payload it has to fail rather than replace it. Reset works without decoding
// the old payload and is therefore still possible.
TEST_F(PreferencesStoreTest, ResetAndUndecodablePayloads) {
  auto store = Open(DB());
  ASSERT_TRUE(store);
  auto reset = store->ResetUserPreferences("nobody");
  ASSERT_TRUE(reset);
  EXPECT_EQ(Text(*reset), "{}");

  ASSERT_TRUE(store->UpdateUserPreferences("", StoreJ(R"({"material":"M"})")));
  {
    auto db = base::sqlite::Database::Open(DB());
    ASSERT_TRUE(db);
    // This is valid JSON with a wrong type inside, so it is the decoding into preferences that
    // fails, not the parsing.
    ASSERT_TRUE(db->Exec("UPDATE user_preferences SET payload_json = '{\"amperage\":\"x\"}'"));
  }
  auto get = store->GetUserPreferences("");
  ASSERT_FALSE(get);
  // The empty key shows up as "local" in the message. Reading says "stored" and updating says
  // "current", which tells the two paths apart.
  EXPECT_EQ(get.error().message().rfind(R"(decode stored user preferences ("local"): )", 0), 0u)
      << get.error().message();
  auto update = store->UpdateUserPreferences("", StoreJ(R"({"amperage":45})"));
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message().rfind(R"(decode current user_preferences ("local"): )", 0), 0u)
      << update.error().message();

  // Reset is the way out.
  ASSERT_TRUE(store->ResetUserPreferences(" local "));
  EXPECT_EQ(Text(*store->GetUserPreferences("")), "{}");
  {
    auto db = base::sqlite::Database::Open(DB());
    ASSERT_TRUE(db);
    // The values go by column order: key, payload, time. A payload of blanks reads as no
    // preferences and not as broken JSON.
    ASSERT_TRUE(db->Exec("INSERT INTO user_preferences VALUES ('local', '  ', 'x')"));
  }
  EXPECT_EQ(Text(*store->GetUserPreferences("")), "{}");

  ASSERT_TRUE(store->Close());
  // The three calls have all run before the loop body starts. They share one result type, which
  // the braced list needs.
  for (auto r : {store->GetUserPreferences(""), store->UpdateUserPreferences("", Json::object()),
                 store->ResetUserPreferences("")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "shopconfig store is not initialized");
  }
}

// An update reads the row, merges the patch and writes the whole payload back. If two updates
// overlapped between read and write, the later write would put back an old value of the other
// thread's field. Both fields must end at 25.
TEST_F(PreferencesStoreTest, ConcurrentUpdatesLoseNothing) {
  auto store = Open(DB());
  ASSERT_TRUE(store);
  constexpr int kRounds = 25;
  auto writer = [&](const char* field) {
    for (int i = 1; i <= kRounds; ++i) {
      Json patch = Json::object();
      patch["pack"][field] = i;
      auto r = store->UpdateUserPreferences("", patch);
      EXPECT_TRUE(r) << r.error().message();
    }
  };
  // The two writers use different spellings, snake case and camel case, and patch different fields
  // inside the same nested object.
  std::thread a(writer, "part_spacing");
  std::thread b(writer, "flatSheetLengthMm");
  a.join();
  b.join();
  auto got = store->GetUserPreferences("");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Pack);
  EXPECT_EQ(got->Pack->PartSpacing, kRounds);
  EXPECT_EQ(got->Pack->FlatSheetLengthMm, kRounds);
}

}  // namespace
}  // namespace spindrake::shopconfig
