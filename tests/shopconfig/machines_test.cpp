/*
 * Exercises the machine profile calls of the settings store against a real SQLite file. A store
 * test works in its own scratch directory, opens a store on a database there, and checks the
 * outcome through the store or through a second connection. Opening the store seeds the built-in
 * catalogue and imports legacy JSON files, so those files have to be written before the open.
 * Later steps depend on state left by earlier ones: the default pointer, the names already taken
 * and the rows planted with raw SQL. One separate test compares the catalogue file with the badges
 * that the store's loader computes.
 */
#include "shopconfig/machines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/sqlite.h"
#include "base/text_space.h"
#include "shopconfig/store.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_config.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace spindrake::shopconfig {
namespace {

namespace fs = std::filesystem;
using base::Json;
using vexoapi::MachineConfig;
using vexoapi::MachineCreateRequest;
using vexoapi::MachineUpdateRequest;
using vexoapi::MachineVerificationSubmissionRequest;

// The order matters: tests compare by position, entry 0 is the expected default, and the index
// equals the seeded sort_order. A new built-in has to go in at its catalogue position, and the
// literal counts of 21, 20 and 22 below have to move with it.
const std::vector<std::string> kCatalogIDs = {
    "mach_simcnc_default",       "mach_simcnc_36_beta",        "mach_generic_mach4",
    "mach_qtplasmac_default",    "mach_firecontrol_default",   "mach_mach4_ess_default",
    "mach_mach4_tmc3in1_default", "mach_masso_g3_default",     "mach_mach3_default",
    "mach_centroid_acorn_default", "mach_grblhal_default",     "mach_uccnc_default",
    "mach_flashcut_default",     "mach_edingcnc_default",      "mach_planetcnc_default",
    "mach_shopsabre_wincnc_default", "builtin_candcnc_commandcnc", "builtin_torchmate_vmd",
    "builtin_myplasm_cnc",       "builtin_hypertherm_eia",     "builtin_starfire_fangling",
};

// The fixture owns the directory but not the store. Each test holds its own unique_ptr, so it can
// close the store and open the same database again within one body.
class MachineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel test processes and neighbouring tests apart.
    dir_ = fs::temp_directory_path() / ("machines_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused and a crashed run skips TearDown, so leftovers are cleared first. An
    // old database here would already count as seeded and imported.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The fault hook is set through a free function, not on a store, so it would outlive the test
    // that set it. Clearing it here also covers a test that stopped early on a failed ASSERT.
    SetLegacyMachineInsertFaultForTest(nullptr);
    fs::remove_all(dir_);
  }

  std::string DBPath() const { return (dir_ / "shop_config.db").string(); }

  // Seeding and legacy import happen inside this call. A failure is recorded without ending the
  // test and yields nullptr, so callers check the pointer where a failed open is plausible.
  std::unique_ptr<Store> Open() {
    auto s = NewStore(DBPath(), "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // The files land beside the database, where the next Open picks them up. A failed ASSERT leaves
  // just this helper; the calling test runs on.
  void WriteLegacy(const std::string& name, std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / name, text));
  }

  // Runs a query on a second connection; one text column per row.
  std::vector<std::string> Column(const std::string& sql) {
    auto db = base::sqlite::Database::Open(DBPath());
    EXPECT_TRUE(db);
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    std::vector<std::string> out;
    while (true) {
      auto row = st->Step();
      // An error and the end of the rows both end the loop, so a query that fails midway shows up
      // as a short list in the caller's comparison.
      if (!row || !*row) {
        break;
      }
      out.push_back(st->Text(0));
    }
    return out;
  }

  // The connection lives only for this call, so a store that is open meanwhile sees the change as
  // coming from outside.
  void Exec(const std::string& sql) {
    auto db = base::sqlite::Database::Open(DBPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(sql));
  }

  // On failure the test is marked failed and gets an empty config, so later checks still run. The
  // fixed description "desc" is relied on further down, where an update must leave it alone.
  static MachineConfig Create(Store& s, const std::string& name, std::map<std::string, Json> adv = {}) {
    auto m = s.CreateMachine(MachineCreateRequest{name, "desc", std::move(adv)});
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(MachineConfig{});
  }

  fs::path dir_;
};

TEST_F(MachineStoreTest, FreshDatabaseSeedsTheCatalogueOnceWithBadges) {
  {
    // The inner block destroys the store, so the direct reads and the second open below depend on
    // what reached the file.
    auto s = Open();
    ASSERT_TRUE(s);
    auto list = s->ListMachines();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->Machines->size(), 21u);
    EXPECT_EQ(list->DefaultMachineID, "mach_simcnc_default");
    for (size_t i = 0; i < 21; ++i) {
      const MachineConfig& m = (*list->Machines)[i];
      EXPECT_EQ(m.ID, kCatalogIDs[i]);
      EXPECT_EQ(m.IsDefault, i == 0) << m.ID;
      EXPECT_FALSE(m.UserID.has_value()) << m.ID;
      // Two catalogue ids count as verified. The rest are beta, and only those carry a program
      // summary, which is why the summary's emptiness is compared with this flag.
      const bool verified = m.ID == "mach_simcnc_default" || m.ID == "mach_flashcut_default";
      EXPECT_EQ(m.VerificationStatus, verified ? "verified" : "beta") << m.ID;
      EXPECT_EQ(m.VerificationBadgeLabel, verified ? "Hardware Verified" : "Beta \u00b7 Help Verify") << m.ID;
      EXPECT_EQ(m.VerificationProgramSummary.empty(), verified) << m.ID;
    }
  }
  std::vector<std::string> orders = Column("SELECT sort_order || ':' || is_builtin || ':' || user_id FROM machines "
                                           "ORDER BY sort_order");
  ASSERT_EQ(orders.size(), 21u);
  for (size_t i = 0; i < 21; ++i) {
    // For the first row the text is "0:1:", meaning position 0, built in, and an empty user_id.
    // The API shows that empty owner as no value at all, as checked above.
    EXPECT_EQ(orders[i], std::to_string(i) + ":1:");
  }
  // The default is a pointer in its own table, not a flag on the machine row, so moving it needs
  // no write to a built-in.
  EXPECT_EQ(Column("SELECT machine_id FROM machine_defaults WHERE scope_key = '__system__'"),
            std::vector<std::string>{"mach_simcnc_default"});
  // A marker no real timestamp equals. If the second open rewrote even one row, DISTINCT would
  // return something besides "then".
  Exec("UPDATE machines SET updated_at = 'then'");
  {
    auto s = Open();
    ASSERT_TRUE(s);
  }
  EXPECT_EQ(Column("SELECT DISTINCT updated_at FROM machines"), std::vector<std::string>{"then"});
  EXPECT_EQ(Column("SELECT COUNT(*) FROM machines"), std::vector<std::string>{"21"});
}

// The fallback used without a store returns the file's own badges, so they
// must be what the store computes.
TEST(BuiltInMachineCatalogue, FileBadgesMatchTheBadgeRule) {
  const auto& raw = vexoapi::loadBuiltInMachinesCatalog();
  const auto& loaded = loadBuiltInMachines();
  ASSERT_TRUE(raw && loaded);
  // Equal sizes come first because the loop indexes both lists with the same i.
  ASSERT_EQ(raw->size(), loaded->list.size());
  for (size_t i = 0; i < raw->size(); ++i) {
    const MachineConfig& file = (*raw)[i];
    const MachineConfig& store = loaded->list[i];
    EXPECT_EQ(file.ID, kCatalogIDs[i]);
    EXPECT_EQ(file.VerificationStatus, store.VerificationStatus) << file.ID;
    EXPECT_EQ(file.VerificationBadgeLabel, store.VerificationBadgeLabel) << file.ID;
    EXPECT_EQ(file.VerificationProgramSummary, store.VerificationProgramSummary) << file.ID;
    // The id index must lead to the same machine as the list position.
    EXPECT_EQ(loaded->byID.at(file.ID).Name, file.Name);
  }
}

// Units can be set on a built-in although a general update of one is refused. The second open must
// not seed the catalogue value over the user's choice.
TEST_F(MachineStoreTest, BuiltInUnitsSurviveReopening) {
  {
    auto s = Open();
    auto m = s->SetMachineUnits("mach_simcnc_default", "in");
    ASSERT_TRUE(m) << m.error().message();
    // Setting units must cost the machine neither its default mark nor its verified badge.
    EXPECT_TRUE(m->IsDefault);
    EXPECT_EQ(m->VerificationStatus, "verified");
  }
  auto s = Open();
  auto m = s->GetMachine("mach_simcnc_default");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Advanced->at("units"), "in");
}

// Table of inputs to the clean-up that runs on create. Only the keys in want are compared, so a
// case may gain other keys without failing.
TEST_F(MachineStoreTest, CreateNormalisesAdvancedSettings) {
  struct Case {
    const char* name;
    std::map<std::string, Json> in;
    std::map<std::string, Json> want;  // keys checked
  };
  // Amperage that is text, zero, negative or absent becomes 105, under both spellings if the
  // snake-case one was given. A loop radius of 76.21 lies close enough to 76.2 mm, which is 3
  // inches, to become 3.0, while 76.3 stays. A bad snake-case radius also replaces the valid 5
  // under the other spelling. Negative chuck numbers become 0, but the text "-5" is left as it is.
  const Case cases[] = {
      {"amp text", {{"maxAmperage", "x"}}, {{"maxAmperage", 105.0}}},
      {"amp zero", {{"maxAmperage", 0}}, {{"maxAmperage", 105.0}}},
      {"amp missing", {}, {{"maxAmperage", 105.0}}},
      {"amp snake only", {{"max_amperage", -3}}, {{"maxAmperage", 105.0}, {"max_amperage", 105.0}}},
      {"amp snake kept", {{"max_amperage", 45}}, {{"max_amperage", 45.0}}},
      {"amp valid", {{"maxAmperage", 65}}, {{"maxAmperage", 65.0}}},
      {"loop near 3in", {{"cornerLoopRadiusMm", 76.21}}, {{"cornerLoopRadiusMm", 3.0}}},
      {"loop just out", {{"cornerLoopRadiusMm", 76.3}}, {{"cornerLoopRadiusMm", 76.3}}},
      {"loop zero", {{"cornerLoopRadiusMm", 0}}, {{"cornerLoopRadiusMm", 3.0}}},
      {"loop snake bad", {{"corner_loop_radius_mm", "big"}, {"cornerLoopRadiusMm", 5}},
       {{"corner_loop_radius_mm", 3.0}, {"cornerLoopRadiusMm", 3.0}}},
      {"chuck negative", {{"chuckJawDeadZoneMm", -5}, {"min_chuck_grip_length_mm", -1}},
       {{"chuckJawDeadZoneMm", 0.0}, {"min_chuck_grip_length_mm", 0.0}}},
      {"chuck text kept", {{"minChuckGripLengthMm", "-5"}}, {{"minChuckGripLengthMm", "-5"}}},
  };
  auto s = Open();
  for (const Case& c : cases) {
    // The case name doubles as the machine name, so case names have to differ or the uniqueness
    // rule would refuse the create.
    MachineConfig m = Create(*s, c.name, c.in);
    auto back = s->GetMachine(m.ID);
    ASSERT_TRUE(back) << c.name;
    for (const auto& [k, v] : c.want) {
      // Checked first because at() throws on a missing key and would hide which case failed.
      ASSERT_TRUE(back->Advanced->contains(k)) << c.name << " " << k;
      EXPECT_EQ(back->Advanced->at(k), v) << c.name << " " << k;
      // The value returned by create must already be the cleaned one, not just the value read back
      // later.
      EXPECT_EQ(m.Advanced->at(k), v) << c.name << " " << k;
    }
    // New machines belong to the owner "local", which separates them from ownerless built-ins, and
    // they start as beta.
    EXPECT_EQ(m.UserID, "local");
    EXPECT_EQ(m.VerificationStatus, "beta");
    EXPECT_FALSE(m.IsDefault);
  }
  // Integers come back as doubles after the round trip.
  MachineConfig m = Create(*s, "ints", {{"rapidRate", 8000}, {"nested", Json{{"a", 1}}}});
  auto back = s->GetMachine(m.ID);
  // 8000 went in as an integer. Nested objects are converted too, so code reading these settings
  // should not test for an integer type.
  EXPECT_TRUE(back->Advanced->at("rapidRate").is_number_float());
  EXPECT_TRUE(back->Advanced->at("nested").at("a").is_number_float());
}

// Names compare without regard to case or surrounding spaces, and built-in names count as taken.
TEST_F(MachineStoreTest, NamesStayUniqueAndDuplicatesGetCopyNames) {
  auto s = Open();
  MachineConfig a = Create(*s, "Shop Table");
  // The message quotes the trimmed name in the caller's spelling: "  SHOP TABLE " is reported as
  // "SHOP TABLE", not as the stored "Shop Table".
  for (const char* taken : {"shop table", "  SHOP TABLE ", "SimCNC 3.5"}) {
    auto r = s->CreateMachine(MachineCreateRequest{taken});
    ASSERT_FALSE(r) << taken;
    EXPECT_TRUE(base::Is(r.error(), ErrValidation));
    EXPECT_EQ(r.error().message(),
              fmt::format("A machine named \"{}\" already exists", std::string(base::TrimSpace(taken))));
  }
  auto empty = s->CreateMachine(MachineCreateRequest{"   "});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Machine name must not be empty");
  // Renaming to its own name passes.
  EXPECT_TRUE(s->UpdateMachine(a.ID, MachineUpdateRequest{"shop table"}));

  // A blank name asks for a generated one. The first copy takes "(Copy)"; the second finds that
  // taken and moves on to "(Copy 2)".
  auto c1 = s->DuplicateMachine("mach_simcnc_default", "");
  auto c2 = s->DuplicateMachine("mach_simcnc_default", "  ");
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->Name, "SimCNC 3.5 (Copy)");
  EXPECT_EQ(c2->Name, "SimCNC 3.5 (Copy 2)");
  for (const auto& c : {*c1, *c2}) {
    EXPECT_EQ(c.UserID, "local");
    EXPECT_EQ(c.VerificationBadgeLabel, "Beta \u00b7 Help Verify");
    // 13 characters are the 5 of "mach_" plus 8 more.
    EXPECT_TRUE(c.ID.starts_with("mach_") && c.ID.size() == 13) << c.ID;
    EXPECT_EQ(c.Advanced, s->GetMachine("mach_simcnc_default")->Advanced);
  }
  // A name given by the caller is never altered to make it unique. This one clashes with the first
  // copy, differing only in case, and is refused.
  auto named = s->DuplicateMachine("mach_simcnc_default", "simcnc 3.5 (copy)");
  ASSERT_FALSE(named);
  EXPECT_TRUE(base::Is(named.error(), ErrValidation));

  // Past "(Copy 99)" the copy is refused instead of repeating a name.
  Exec("INSERT INTO machines (id, name, description, advanced_json, user_id, updated_at) "
       "VALUES ('x0', 'Base', '', '{}', 'local', ''), ('x1', 'Base (Copy)', '', '{}', 'local', '')");
  // Together with "Base (Copy)" this takes each candidate from 2 to 99. The doubled braces come
  // out of fmt as a plain {} for the JSON column.
  for (int n = 2; n <= 99; ++n) {
    Exec(fmt::format("INSERT INTO machines (id, name, description, advanced_json, user_id, updated_at) "
                     "VALUES ('x{0}', 'Base (Copy {0})', '', '{{}}', 'local', '')",
                     n));
  }
  auto full = s->DuplicateMachine("x0", "");
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrValidation));
}

// Tokens are trimmed and matched without regard to case, then stored as "mm" or "in". G20 and G21
// are the G-code words for inch and millimetre mode.
TEST_F(MachineStoreTest, UnitsTokens) {
  auto s = Open();
  MachineConfig withUnit = Create(*s, "with unit", {{"unit", "mm"}});
  MachineConfig without = Create(*s, "without");
  struct Case {
    const char* token;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {{"G20", "in"}, {"Inches", "in"}, {"  imperial ", "in"}, {"inch", "in"},
                        {"in", "in"},  {"MM", "mm"},     {"metric", "mm"},     {"g21", "mm"},
                        {"cm", nullptr}, {"", nullptr}};
  // All cases run on one machine, so each successful call overwrites the units left by the one
  // before.
  for (const Case& c : cases) {
    auto r = s->SetMachineUnits(withUnit.ID, c.token);
    if (!c.want) {
      ASSERT_FALSE(r) << c.token;
      EXPECT_TRUE(base::Is(r.error(), ErrValidation));
      // The refusal quotes the token as it was passed in.
      EXPECT_EQ(r.error().message(), fmt::format("Invalid units \"{}\": expected 'mm' or 'in'", c.token));
      continue;
    }
    ASSERT_TRUE(r) << c.token;
    EXPECT_EQ(r->Advanced->at("units"), c.want) << c.token;
    // This machine was created with a "unit" key, so both spellings have to move together or they
    // would contradict each other.
    EXPECT_EQ(r->Advanced->at("unit"), c.want) << c.token;
  }
  auto r = s->SetMachineUnits(without.ID, "in");
  ASSERT_TRUE(r);
  // A machine without the "unit" key does not gain one; only "units" is written.
  EXPECT_FALSE(r->Advanced->contains("unit"));
  EXPECT_TRUE(base::Is(s->SetMachineUnits("nope", "mm").error(), ErrNotFound));
}

TEST_F(MachineStoreTest, BuiltInsAreProtectedAndTheDefaultPointerMoves) {
  auto s = Open();
  // Even a request that would just set the default flag is refused on a built-in.
  // SetDefaultMachine below is the way to point at one.
  auto up = s->UpdateMachine("mach_simcnc_default", MachineUpdateRequest{.IsDefault = true});
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::Is(up.error(), ErrBuiltInMachineProfile));
  EXPECT_EQ(up.error().message(),
            "Built-in system profiles cannot be modified. Duplicate this machine to customize it.");
  auto del = s->DeleteMachine("mach_flashcut_default");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "Cannot delete built-in system machine profiles");
  EXPECT_TRUE(s->SetDefaultMachine("mach_flashcut_default"));
  EXPECT_EQ(s->DefaultMachine()->ID, "mach_flashcut_default");

  MachineConfig a = Create(*s, "A");
  MachineConfig b = Create(*s, "B");
  auto made = s->UpdateMachine(a.ID, MachineUpdateRequest{.IsDefault = true});
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->IsDefault);
  // Fields missing from the request keep their stored values.
  EXPECT_EQ(made->Description, "desc");
  // Saying false for a machine that is not the default changes nothing: the pointer stays on A.
  EXPECT_TRUE(s->UpdateMachine(b.ID, MachineUpdateRequest{.IsDefault = false}));
  EXPECT_EQ(s->ListMachines()->DefaultMachineID, a.ID);
  // Saying false for the current default sends the pointer back to SimCNC. The empty settings map
  // goes through the same clean-up as on create, so it ends up holding exactly maxAmperage 105.0.
  auto cleared = s->UpdateMachine(a.ID, MachineUpdateRequest{.IsDefault = false, .Advanced = std::map<std::string, Json>{}});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->IsDefault);
  EXPECT_EQ(*cleared->Advanced, (std::map<std::string, Json>{{"maxAmperage", 105.0}}));
  EXPECT_EQ(s->ListMachines()->DefaultMachineID, "mach_simcnc_default");

  // Deleting A leaves the pointer on B. Deleting B, the default itself, makes SimCNC the default
  // again.
  ASSERT_TRUE(s->SetDefaultMachine(b.ID));
  ASSERT_TRUE(s->DeleteMachine(a.ID));
  EXPECT_EQ(s->DefaultMachine()->ID, b.ID);
  ASSERT_TRUE(s->DeleteMachine(b.ID));
  EXPECT_EQ(s->DefaultMachine()->ID, "mach_simcnc_default");
  EXPECT_TRUE(base::Is(s->DeleteMachine(b.ID).error(), ErrNotFound));
  EXPECT_EQ(s->GetMachine("  ").error().message(), "Machine ID must not be empty");
  EXPECT_TRUE(base::Is(s->SetDefaultMachine("nope").error(), ErrNotFound));

  // A pointer naming nothing: the list marks SimCNC, GetMachine marks nothing.
  Exec("UPDATE machine_defaults SET machine_id = 'gone'");
  auto list = s->ListMachines();
  EXPECT_EQ(list->DefaultMachineID, "mach_simcnc_default");
  EXPECT_TRUE((*list->Machines)[0].IsDefault);
  EXPECT_FALSE(s->GetMachine("mach_simcnc_default")->IsDefault);
  // DefaultMachine falls back to SimCNC like the list does and marks it, so a caller always gets a
  // default even while the stored pointer names nothing.
  EXPECT_TRUE(s->DefaultMachine()->IsDefault);
}

// The list is kept between reads, and every write shows at once: through the
// store, through raw SQL on its own connection, and from another connection.
TEST_F(MachineStoreTest, KeptListFollowsEveryWrite) {
  auto s = Open();
  auto names = [&] {
    std::set<std::string> out;
    auto list = s->ListMachines();
    EXPECT_TRUE(list) << list.error().message();
    // The conditional yields a vector of its own, which the range-for keeps alive for the whole
    // loop. A failed read becomes an empty list instead of a bad dereference.
    for (const auto& m : list ? *list->Machines : std::vector<MachineConfig>{}) {
      out.insert(m.Name);
    }
    return out;
  };
  const auto before = names();
  // A second read with no write in between, so the kept list has to give the same answer as the
  // first read.
  EXPECT_EQ(names(), before);
  MachineConfig a = Create(*s, "Kept A");
  EXPECT_TRUE(names().contains("Kept A"));
  ASSERT_TRUE(s->UpdateMachine(a.ID, MachineUpdateRequest{.Name = "Kept B"}));
  EXPECT_TRUE(names().contains("Kept B"));
  // This write bypasses the store, so the store has to notice by itself that its kept list is out
  // of date.
  Exec("UPDATE machines SET name = 'Kept C' WHERE id = '" + a.ID + "'");
  EXPECT_TRUE(names().contains("Kept C"));
  ASSERT_TRUE(s->DeleteMachine(a.ID));
  EXPECT_EQ(names(), before);
}

TEST_F(MachineStoreTest, PostProcessorReferences) {
  auto s = Open();
  // The reference is trimmed before the lookup, and a built-in post needs no row of its own.
  EXPECT_TRUE(s->CreateMachine(MachineCreateRequest{"builtin post", "", {{"post_processor_id", " simcnc "}}}));
  // The camel-case key is checked too, and the error names the field in snake case whichever
  // spelling was sent.
  auto bad = s->CreateMachine(MachineCreateRequest{"bad post", "", {{"postProcessorId", "my_missing_post"}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrValidation));
  EXPECT_EQ(bad.error().message(), "Invalid post_processor_id \"my_missing_post\"");
  // The same error answers the general validation check and also carries the list of details for
  // callers that want them one by one.
  const auto* detail = bad.error().As<MachineValidationError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->ValidationErrors, std::vector<std::string>{"post_processor_id \"my_missing_post\" does not exist"});
  // Several details are joined with "; ", and an error built with nothing in it still has a text
  // to show.
  EXPECT_EQ((MachineValidationError{"", {"a", "b"}}.Text()), "a; b");
  EXPECT_EQ((MachineValidationError{}.Text()), "machine validation error");
}

TEST_F(MachineStoreTest, OneUndecodableRowDoesNotHideTheOthers) {
  auto s = Open();
  // The damage is planted from outside on one of the 21 seeded rows, which leaves 20 readable.
  Exec("UPDATE machines SET advanced_json = '{broken' WHERE id = 'mach_grblhal_default'");
  auto list = s->ListMachines();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Machines->size(), 20u);
  auto one = s->GetMachine("mach_grblhal_default");
  ASSERT_FALSE(one);
  // Asking for the damaged machine by id reports the machine and the column. Just the prefix is
  // compared because the JSON parser's own wording follows it.
  EXPECT_NE(one.error().message().find("decode machine \"mach_grblhal_default\" advanced_json: "), std::string::npos);
}

// Close leaves the object in place, so calls on it have to answer with an error and not reach for
// the database.
TEST_F(MachineStoreTest, ClosedStoreAnswersNotInitialized) {
  auto s = Open();
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(s->ListMachines().error().message(), "shopconfig store is not initialized");
  EXPECT_EQ(s->ListMachineVerifications("").error().message(), "shopconfig store is not initialized");
}

// ---- legacy import ----

TEST_F(MachineStoreTest, LegacyProfilesTakePrecedenceOverTheCatalogue) {
  // The cases in order: a padded catalogue id without an owner, a catalogue id with an owner but a
  // blank name, a blank id that is dropped, and a user's own machine flagged as default.
  WriteLegacy("machines.json", R"([
    {"id": " mach_simcnc_default ", "name": "Old SimCNC", "description": "legacy", "advanced": {"maxAmperage": 0}},
    {"id": "mach_flashcut_default", "name": "", "userId": "u1", "advanced": {}},
    {"id": "  ", "name": "skipped"},
    {"id": "mine", "name": "Mine", "user_id": "u2", "isDefault": true}
  ])");
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->LastImportError());
  auto sim = s->GetMachine("mach_simcnc_default");
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->Name, "Old SimCNC");
  EXPECT_FALSE(sim->UserID.has_value());
  // A legacy row with a catalogue id and no owner still counts as the built-in: it stays verified
  // and, as checked below, cannot be renamed. Its bad amperage is cleaned on import as well.
  EXPECT_EQ(sim->VerificationStatus, "verified");
  EXPECT_EQ(sim->Advanced->at("maxAmperage"), 105.0);
  EXPECT_FALSE(s->UpdateMachine("mach_simcnc_default", MachineUpdateRequest{"x"}));
  auto fc = s->GetMachine("mach_flashcut_default");
  // A blank legacy name falls back to the id.
  EXPECT_EQ(fc->Name, "mach_flashcut_default");
  EXPECT_EQ(fc->UserID, "u1");
  // The owner turns the same kind of id into a user's machine, so it loses the verified badge and
  // may be edited.
  EXPECT_EQ(fc->VerificationStatus, "beta");
  EXPECT_TRUE(s->UpdateMachine("mach_flashcut_default", MachineUpdateRequest{"Mine now"}));
  EXPECT_EQ(s->ListMachines()->DefaultMachineID, "mine");
  // 21 catalogue ids, two of them filled by legacy rows, plus "mine".
  EXPECT_EQ(s->ListMachines()->Machines->size(), 22u);
  // Position in the legacy file counted from zero. The dropped blank entry at index 2 still uses
  // up its number.
  EXPECT_EQ(Column("SELECT sort_order FROM machines WHERE id = 'mine'"), std::vector<std::string>{"3"});
}

TEST_F(MachineStoreTest, LegacyDefaultChoice) {
  struct Case {
    const char* name;
    const char* userDefaults;  // nullptr: no file
    const char* want;
  };
  // A known "local" entry wins. Otherwise the other keys are tried in key order, not file order:
  // "a" is tried before "b", giving "a" where file order would give "c". Without usable defaults
  // the flags decide, and C wins over A because it has an owner.
  const Case cases[] = {
      {"local wins over flags", R"({"local": " b ", "a": "c"})", "b"},
      {"unknown local falls to other keys in order", R"({"local": "zz", "b": "c", "a": "a"})", "a"},
      {"owned flag beats ownerless flag", nullptr, "c"},
      {"undecodable defaults ignored", "{not json", "c"},
  };
  for (const Case& c : cases) {
    // The import runs once per database, so each case needs an empty directory. This also removes
    // the previous case's user_defaults.json, which the case without that file depends on.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteLegacy("machines.json", R"([
      {"id": "a", "name": "A", "isDefault": true},
      {"id": "b", "name": "B", "userId": "u"},
      {"id": "c", "name": "C", "userId": "u", "is_default": true}
    ])");
    if (c.userDefaults) {
      WriteLegacy("user_defaults.json", c.userDefaults);
    }
    auto s = Open();
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->DefaultMachine()->ID, c.want) << c.name;
  }
}

TEST_F(MachineStoreTest, FailingLegacyInsertIsReportedAndTheRestImported) {
  WriteLegacy("machines.json", R"([
    {"id": "first", "name": "First", "userId": "u"},
    {"id": "second", "name": "Second", "userId": "u"},
    {"id": "third", "name": "Third", "userId": "u"}
  ])");
  // The hook is asked with the id of each machine; an empty Status lets the insert go ahead.
  SetLegacyMachineInsertFaultForTest([](std::string_view id) -> base::Status {
    if (id == "second") {
      return base::Fail("disk I/O error");
    }
    return {};
  });
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->GetMachine("first"));
  EXPECT_TRUE(s->GetMachine("third"));
  EXPECT_TRUE(base::Is(s->GetMachine("second").error(), ErrNotFound));
  // The open itself succeeds, so this is where a caller learns that a machine was left out.
  auto err = s->LastImportError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "import legacy machine \"second\": disk I/O error");
  // The migration is recorded, so the next start neither fails nor retries.
  s.reset();
  SetLegacyMachineInsertFaultForTest(nullptr);
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->LastImportError());
  EXPECT_TRUE(base::Is(again->GetMachine("second").error(), ErrNotFound));
}

TEST_F(MachineStoreTest, UndecodableLegacyMachinesImportNoneButVerificationsStill) {
  // The numeric id makes the whole file undecodable, so the well-formed "a" is not imported
  // either.
  WriteLegacy("machines.json", R"([{"id": "a", "name": "A"}, {"id": 5}])");
  WriteLegacy("user_defaults.json", R"({"local": "a"})");
  // Both key spellings are read. The second "s1" repeats a submission id and the blank one has
  // none, so two of the four reports remain.
  WriteLegacy("machine_verifications.json", R"([
    {"submission_id": "s1", "submitted_at": "2024-01-01T00:00:00Z", "machine_id": "a", "status": ""},
    {"submissionId": "s2", "submittedAt": "2024-01-02T00:00:00Z", "machine_id": "a", "status": "done"},
    {"submission_id": "s1", "submitted_at": "2025-01-01T00:00:00Z", "machine_id": "a", "notes": "dup"},
    {"submission_id": " ", "machine_id": "a"}
  ])");
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ListMachines()->Machines->size(), 21u);
  // user_defaults.json names "a", which was never imported, so the seeded default stands.
  EXPECT_EQ(s->DefaultMachine()->ID, "mach_simcnc_default");
  auto err = s->LastImportError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("decode legacy machines.json \"" + (dir_ / "machines.json").string() + "\": "))
      << err->message();
  auto reports = s->ListMachineVerifications("a");
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 2u);
  EXPECT_EQ((*reports)[0].SubmissionID, "s1");
  EXPECT_EQ((*reports)[0].Status, "submitted_for_review");
  // The first "s1" was kept: its notes are empty, not "dup".
  EXPECT_EQ((*reports)[0].Notes, "");
  EXPECT_EQ((*reports)[1].Status, "done");
}

// ---- verification reports ----

TEST_F(MachineStoreTest, VerificationSubmissionChecksAndTrims) {
  auto s = Open();
  // Builds a request that passes unless an argument spoils it. The padded fields are there for the
  // trimming checks further down.
  auto req = [](std::string result, std::string email = "t@example.com", std::string notes = "fine") {
    MachineVerificationSubmissionRequest r;
    r.ControllerSoftwareVersion = " 3.5.1 ";
    r.TesterName = " Tess ";
    r.TesterEmail = email;
    r.TestCutResult = result;
    r.Notes = notes;
    r.GCodeSnippet = " G0 X0 ";
    return r;
  };
  struct Case {
    const char* machine;
    MachineVerificationSubmissionRequest r;
    const char* want;
  };
  // Each request has one fault, so the message shows which check caught it. The last is valid in
  // itself and fails because the machine is unknown.
  const Case refused[] = {
      {" ", req("dry_run_ok"), "Machine ID must not be empty"},
      {"mach_simcnc_default", req("dry_run_ok", "  "),
       "tester_email is required to submit machine verification feedback"},
      {"mach_simcnc_default", req("dry_run_ok", "t@x", " "), "notes are required to submit machine verification feedback"},
      {"mach_simcnc_default", req("DRY_RUN_OK"),
       "Invalid test_cut_result \"DRY_RUN_OK\". Must be one of: dry_run_ok, live_cut_verified, needs_tweak."},
      {"nope", req("dry_run_ok"), "Machine 'nope' not found"},
  };
  for (const Case& c : refused) {
    auto r = s->SubmitMachineVerification(c.machine, c.r);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Spaces around the result are accepted, although a different case was refused above.
  auto ok = s->SubmitMachineVerification(" mach_simcnc_default ", req(" dry_run_ok "));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->TestCutResult, "dry_run_ok");
  EXPECT_EQ(ok->TesterName, "Tess");
  EXPECT_EQ(ok->ControllerSoftwareVersion, "3.5.1");
  EXPECT_EQ(ok->GCodeSnippet, "G0 X0");
  // Name and dialect are not in the request; they are taken from the machine row.
  EXPECT_EQ(ok->MachineName, "SimCNC 3.5");
  EXPECT_EQ(ok->ControllerDialect, "simcnc");
  EXPECT_EQ(ok->Status, "submitted_for_review");
  // A version 4 UUID in text form: index 14 holds the version digit 4, and index 19 the variant
  // digit, one of 8, 9, a or b.
  ASSERT_EQ(ok->SubmissionID.size(), 36u);
  EXPECT_EQ(ok->SubmissionID[14], '4');
  EXPECT_NE(std::string("89ab").find(ok->SubmissionID[19]), std::string::npos);
  EXPECT_TRUE(ok->SubmittedAt.ends_with("Z")) << ok->SubmittedAt;

  // The report keeps the name and dialect of its time.
  auto copy = s->DuplicateMachine("mach_simcnc_default", "Mine");
  // Submitted before the rename and the dialect change, so the report has to hold its own copies
  // of both values.
  ASSERT_TRUE(s->SubmitMachineVerification(copy->ID, req("needs_tweak")));
  ASSERT_TRUE(s->UpdateMachine(copy->ID, MachineUpdateRequest{"Renamed", "", std::nullopt,
                                                               std::map<std::string, Json>{{"controllerDialect", "mach3"}}}));
  auto mine = s->ListMachineVerifications(copy->ID);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].MachineName, "Mine");
  EXPECT_EQ((*mine)[0].ControllerDialect, "simcnc");
  // An unknown machine id gives an empty list, not an error.
  EXPECT_TRUE(s->ListMachineVerifications("nobody")->empty());
}

TEST_F(MachineStoreTest, VerificationsListOldestFirstThenInsertionOrder) {
  {
    // Opening once creates the tables that the raw insert below needs; the block then closes the
    // store.
    auto s = Open();
  }
  // Planted out of time order, late before early, so insertion order alone cannot pass the checks
  // below.
  Exec("INSERT INTO machine_verifications (submission_id, submitted_at, machine_id, machine_name, controller_dialect, "
       "controller_software_version, tester_name, tester_email, test_cut_result, notes) VALUES "
       "('late', '2025-06-01T10:00:00Z', 'm', '', '', '', '', '', 'dry_run_ok', ''), "
       "('early', '2025-01-01T10:00:00Z', 'm', '', '', '', '', '', 'dry_run_ok', ''), "
       "('other', '2024-01-01T10:00:00Z', 'n', '', '', '', '', '', 'dry_run_ok', '')");
  auto s = Open();
  MachineVerificationSubmissionRequest r;
  r.TesterEmail = "t@x";
  r.Notes = "n";
  r.TestCutResult = "live_cut_verified";
  auto a = s->SubmitMachineVerification("mach_uccnc_default", r);
  auto b = s->SubmitMachineVerification("mach_uccnc_default", r);
  ASSERT_TRUE(a && b);
  auto list = s->ListMachineVerifications("mach_uccnc_default");
  ASSERT_EQ(list->size(), 2u);
  // Two quick submissions may share a timestamp, and only then does insertion order decide.
  if ((*list)[0].SubmittedAt == (*list)[1].SubmittedAt) {
    EXPECT_EQ((*list)[0].SubmissionID, a->SubmissionID);
  }
  // The filter is trimmed, and reports are found although no machine "m" exists.
  auto m = s->ListMachineVerifications(" m ");
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].SubmissionID, "early");
  auto all = s->ListMachineVerifications("");
  // The three planted rows plus the two submitted above.
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[0].SubmissionID, "other");
}

}  // namespace
}  // namespace spindrake::shopconfig
