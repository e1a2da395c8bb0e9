/*
 * Runs the bender die part of the shop configuration store against a real database file in a
 * temporary directory. Opening the store is the step that fills the die table: from a legacy JSON
 * file if one lies beside the database and holds usable dies, otherwise with six built-in dies.
 * Tests therefore prepare the directory first, then open, then call the store and compare results,
 * error texts and sometimes raw table rows. Validation rules are tried straight on the request
 * builder, so many bad requests can be checked without touching the table.
 */
#include "shopconfig/bender_dies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "shopconfig/store.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace spindrake::shopconfig {
namespace {

namespace fs = std::filesystem;
using vexoapi::BenderDie;
using vexoapi::BenderDieUpsertRequest;

// Listed in the order the store returns them on a fresh database. Tests compare whole lists
// against this and also rely on positions: index 3 is the 1.5 by 5.5 rectangular die, index 4 the
// 2.0 by 7.0 one, and the last is the 42.4 mm round die.
const std::vector<std::string> kBuiltInIDs = {
    "die_builtin_round_1_5_4_5", "die_builtin_round_1_75_5_5", "die_builtin_round_2_0_6_5",
    "die_builtin_rect_1_5_5_5",  "die_builtin_rect_2_0_7_0",   "die_builtin_round_42_4_127",
};

// Gives a test its own directory, in which the database and the legacy file sit side by side.
// Nothing is opened in SetUp, because a legacy file has to be in place before the first open to be
// imported.
class BenderDieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running side by side out of one another's
    // directories. The directory is emptied first because a process id can be reused and a crashed
    // run may have left a database behind.
    dir_ = fs::temp_directory_path() / ("bender_dies_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string DBPath() const { return (dir_ / "shop_config.db").string(); }

  // Opens, or reopens, the store on this test's database. A failure is recorded and gives a null
  // pointer, so callers assert the pointer before they dereference it.
  std::unique_ptr<Store> Open() {
    auto s = NewStore(DBPath(), "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // The fatal assertion needs a void function and leaves just this helper when it fails; the
  // calling test carries on.
  void WriteLegacy(std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(dir_ / "bender_dies.json", text)); }

  // Collects the ids in the order the store lists them, so comparing the result checks both
  // content and order. A failed listing is recorded and yields an empty vector.
  static std::vector<std::string> IDs(Store& s) {
    auto dies = s.ListBenderDies();
    EXPECT_TRUE(dies) << dies.error().message();
    std::vector<std::string> ids;
    for (const auto& d : dies.value_or(std::vector<BenderDie>{})) {
      ids.push_back(d.ID);
    }
    return ids;
  }

  // Reads one integer through a separate connection to the same file, so it sees what was really
  // written and not what the store reports. It takes the first column of the first row, which also
  // serves for a single sort_order, and gives -1 when there is no row.
  int64_t Count(const std::string& sql) {
    auto db = base::sqlite::Database::Open(DBPath());
    EXPECT_TRUE(db);
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    auto row = st->Step();
    return row && *row ? st->Int64(0) : -1;
  }

  fs::path dir_;
};

// The inner block ends the first store's life before the second open. That makes the second half a
// true reopen of an already seeded file, where a repeated seeding would bring the deleted die
// back.
TEST_F(BenderDieTest, FreshDatabaseSeedsTheBuiltInsOnceAndKeepsDeletions) {
  {
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(IDs(*s), kBuiltInIDs);
    auto dies = s->ListBenderDies();
    ASSERT_TRUE(dies);
    const BenderDie& first = dies->front();
    EXPECT_EQ(first.Name, "1.5\" OD \u00d7 4.5\" CLR (JD2 / RogueFab)");
    EXPECT_EQ(first.ProfileType, "round");
    // Inch sizes are stored in millimetres: 1.5 * 25.4 = 38.1, and the 101.6 grip is 4 * 25.4. The
    // comparison is exact, so the value must survive the trip through the database unchanged.
    EXPECT_EQ(first.TubeSizeMm, 38.1);
    EXPECT_EQ(first.MinClampGripMm, 101.6);
    EXPECT_TRUE(first.IsBuiltIn);
    EXPECT_FALSE(first.MandrelType.has_value());
    const BenderDie& rect = (*dies)[4];
    EXPECT_EQ(rect.Name, "2.0\" Sq HSS \u00d7 7.0\" CLR");
    EXPECT_EQ(rect.ProfileType, "rectangular");
    EXPECT_EQ(rect.SpringbackConstDeg, 1.5);
    EXPECT_EQ(rect.SpringbackDegPer90, 2.5);
    EXPECT_EQ(dies->back().TubeSizeMm, 42.4);
    // The blanks around the id are deliberate: the delete must trim them and still hit the row.
    ASSERT_TRUE(s->DeleteBenderDie(" die_builtin_rect_1_5_5_5 "));
  }
  auto s = Open();
  ASSERT_TRUE(s);
  std::vector<std::string> want = kBuiltInIDs;
  // Drops the rectangular 1.5 by 5.5 die, the one deleted before the reopen; the other five must
  // keep their order.
  want.erase(want.begin() + 3);
  EXPECT_EQ(IDs(*s), want);
  // Two opens leave a single migration row, and the table still has 5 rows, 6 seeded less 1
  // deleted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM schema_migrations WHERE key = 'import_bender_dies_v1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bender_dies"), 5);
}

// One usable legacy die is enough to keep the built-ins out. The entry also mixes key spellings
// ("ID", "Name" beside snake case), pads the name and uses the alias "Square", all of which the
// import has to normalise. Its is_built_in flag is kept although the id is none of the built-in
// ones.
TEST_F(BenderDieTest, LegacyFileWithOneDieGivesThatDieAlone) {
  WriteLegacy(R"([{"ID":"die_legacy1","Name":" Old die ","profile_type":"Square","tube_size_mm":40,
                  "nominal_clr_mm":120,"is_built_in":true,"mandrel_type":"ball","wiper_die_required":false}])");
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->LastImportError().has_value());
  auto dies = s->ListBenderDies();
  ASSERT_TRUE(dies);
  ASSERT_EQ(dies->size(), 1u);
  const BenderDie& d = dies->front();
  EXPECT_EQ(d.ID, "die_legacy1");
  EXPECT_EQ(d.Name, "Old die");
  EXPECT_EQ(d.ProfileType, "rectangular");
  EXPECT_EQ(d.AchievedCLRMm, 120);  // the creation defaults fill absent fields
  EXPECT_EQ(d.ElongationFactor, 1);
  EXPECT_EQ(d.SpringbackDegPer90, 4);
  EXPECT_EQ(d.MinClampGripMm, 101.6);
  EXPECT_TRUE(d.IsBuiltIn);
  EXPECT_EQ(d.MandrelType, "ball");
  EXPECT_EQ(d.WiperDieRequired, false);
}

// Dies that would break the store (blank ids can never be fetched or deleted)
// are skipped and reported; the good ones keep their place in the file.
TEST_F(BenderDieTest, LegacyDiesFailingTheChecksAreSkippedWithAnImportError) {
  // Positions in this array matter. Index 0 has a blank id, index 2 an elongation factor sitting
  // on the excluded upper limit, and index 3 repeats the id of index 1. That leaves index 1 and
  // index 4 to be stored.
  WriteLegacy(R"([
    {"id":"", "name":"No id", "tube_size_mm":40, "nominal_clr_mm":120},
    {"id":"die_b", "name":"B", "tube_size_mm":40, "nominal_clr_mm":120},
    {"id":"die_bad", "name":"Bad", "tube_size_mm":40, "nominal_clr_mm":120, "elongation_factor":1.5},
    {"id":"die_b", "name":"B again", "tube_size_mm":41, "nominal_clr_mm":121},
    {"id":"die_a", "name":"A", "tube_size_mm":30, "nominal_clr_mm":90}
  ])");
  auto s = Open();
  ASSERT_TRUE(s);
  // For a repeated id the first entry wins, and the order is that of the file, not alphabetical.
  EXPECT_EQ(IDs(*s), (std::vector<std::string>{"die_b", "die_a"}));
  auto errs = s->ImportErrors();
  // One error per skipped die, in file order: blank id, bad factor, duplicate id.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_TRUE(base::Is(errs[0], ErrValidation));
  EXPECT_NE(errs[0].message().find("bender die ID must not be empty"), std::string::npos) << errs[0].message();
  EXPECT_NE(errs[1].message().find("elongation_factor must be between 0.5 and 1.5."), std::string::npos);
  EXPECT_NE(errs[2].message().find("\"die_b\""), std::string::npos) << errs[2].message();
  // The sort order is the position in the original array, so skipped entries leave gaps: die_b has
  // 1 and die_a has 4.
  EXPECT_EQ(Count("SELECT sort_order FROM bender_dies WHERE id = 'die_a'"), 4);
  // The next created die goes after the largest sort order in use.
  auto c = s->CreateBenderDie({.Name = "New", .TubeSizeMm = 10.0, .NominalCLRMm = 30.0});
  ASSERT_TRUE(c) << c.error().message();
  // Largest order 4 plus 1 gives 5. Numbering by row count would give 2 here and put the new die
  // ahead of die_a.
  EXPECT_EQ(Count("SELECT sort_order FROM bender_dies WHERE id = '" + c->ID + "'"), 5);
}

// Whatever is wrong with the file, the store must open and offer the built-ins. An empty array and
// null decode properly and merely hold no dies, so they raise no import error. Broken JSON, an
// object in place of the array, and a number given as a string are decode failures and are
// reported.
TEST_F(BenderDieTest, UnusableLegacyFilesSeedTheBuiltIns) {
  struct Case {
    std::string text;
    bool importError;
  };
  for (const auto& c : std::vector<Case>{{"[]", false},
                                         {"null", false},
                                         {"{not json", true},
                                         {R"({"id":"x"})", true},
                                         {R"([{"id":"x","tube_size_mm":"40"}])", true}}) {
    // Each case needs a directory without a database, because a file seeded by the previous case
    // would not be imported into again. The previous store is already destroyed here, as it lives
    // inside the loop body.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteLegacy(c.text);
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(IDs(*s), kBuiltInIDs) << c.text;
    auto err = s->LastImportError();
    EXPECT_EQ(err.has_value(), c.importError) << c.text;
    if (err) {
      // The prefix quotes the full path of the file; the decoder's own wording after the colon is
      // left unpinned.
      EXPECT_TRUE(err->message().starts_with("decode legacy bender_dies.json \"" + (dir_ / "bender_dies.json").string() +
                                             "\": "))
          << err->message();
    }
  }
}

// An unreadable path falls back to the built-ins just as an undecodable file does, but its error
// begins with "read" and not "decode", which keeps the two causes apart.
TEST_F(BenderDieTest, LegacyFileThatCannotBeReadIsReported) {
  fs::create_directories(dir_ / "bender_dies.json");  // a directory cannot be read as a file
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(IDs(*s), kBuiltInIDs);
  auto err = s->LastImportError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("read legacy bender_dies.json ")) << err->message();
}

// Goes from one stored die, which shows the defaults, to a table of requests checked without the
// store, and back to the store to confirm that it applies the same rules.
TEST_F(BenderDieTest, CreateAppliesDefaultsAndTheChecksInOrder) {
  auto s = Open();
  ASSERT_TRUE(s);
  // A blank optional text counts as absent, so the mandrel type ends up empty, while " high " is
  // trimmed and kept.
  auto d = s->CreateBenderDie({.Name = "Shop die", .TubeSizeMm = 33.4, .NominalCLRMm = 100.0, .MandrelType = "  ",
                               .PDABoostMode = " high "});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->ID.starts_with("die_"));
  // Four characters of "die_" plus ten lower-case hex digits make 14. The search below starts at
  // index 4 because the prefix itself holds characters that are not hex.
  EXPECT_EQ(d->ID.size(), 14u);
  EXPECT_EQ(d->ID.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(d->ProfileType, "round");
  EXPECT_EQ(d->AchievedCLRMm, 100.0);
  EXPECT_EQ(d->ElongationFactor, 1.0);
  EXPECT_EQ(d->SpringbackConstDeg, 0.0);
  EXPECT_EQ(d->SpringbackDegPer90, 4.0);
  EXPECT_EQ(d->MinClampGripMm, 101.6);
  EXPECT_FALSE(d->IsBuiltIn);
  EXPECT_FALSE(d->MandrelType.has_value());
  EXPECT_EQ(d->PDABoostMode, "high");
  // The six built-ins take orders 0 to 5, so the first created die gets 6 and is listed last.
  EXPECT_EQ(Count("SELECT sort_order FROM bender_dies WHERE id = '" + d->ID + "'"), 6);
  auto got = s->GetBenderDie(d->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Shop die");
  EXPECT_EQ(got->TubeSizeMm, 33.4);
  EXPECT_EQ(IDs(*s).back(), d->ID);

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // The smallest request that passes. The helper below changes a copy of it, so a case shows just
  // the fields that matter and cannot affect the next one.
  BenderDieUpsertRequest ok{.Name = "x", .TubeSizeMm = 10.0, .NominalCLRMm = 30.0};
  auto with = [&](auto change) {
    BenderDieUpsertRequest r = ok;
    change(r);
    return r;
  };
  struct Case {
    BenderDieUpsertRequest req;
    std::string message;  // empty: accepted
  };
  const std::string v = "bender die validation error: ";
  // The cases pin the limits as well as the texts. The elongation range excludes both ends (0.5
  // and 1.5 fail, 1.49 passes), while the springback ranges include their upper ends (30 and 45
  // pass, 30.01 fails). NaN and infinity get the same message as a value that is not positive. A
  // missing required field is reported like a bad one, and an unknown profile is quoted after
  // trimming and lower-casing, so "Oval" appears as 'oval'.
  const std::vector<Case> cases = {
      {with([](auto& r) { r.Name = " "; }), v + "Bender die name must not be empty."},
      {with([](auto& r) { r.Name.reset(); r.TubeSizeMm.reset(); }), v + "Bender die name must not be empty."},
      {with([](auto& r) { r.ProfileType = "Oval"; }),
       v + "Invalid profile_type 'oval'. Expected 'round' or 'rectangular'."},
      {with([](auto& r) { r.ProfileType = " "; }), v + "Invalid profile_type ''. Expected 'round' or 'rectangular'."},
      {with([](auto& r) { r.ProfileType = "SQUARE"; }), ""},
      {with([](auto& r) { r.TubeSizeMm.reset(); r.NominalCLRMm.reset(); }), v + "tube_size_mm must be greater than 0."},
      {with([](auto& r) { r.TubeSizeMm = 0.0; r.NominalCLRMm.reset(); }), v + "tube_size_mm must be greater than 0."},
      {with([&](auto& r) { r.TubeSizeMm = nan; }), v + "tube_size_mm must be greater than 0."},
      {with([](auto& r) { r.NominalCLRMm.reset(); }), v + "nominal_clr_mm must be greater than 0."},
      {with([&](auto& r) { r.NominalCLRMm = inf; }), v + "nominal_clr_mm must be greater than 0."},
      {with([](auto& r) { r.AchievedCLRMm = -1.0; }), v + "achieved_clr_mm must be greater than 0."},
      {with([](auto& r) { r.ElongationFactor = 1.5; }), v + "elongation_factor must be between 0.5 and 1.5."},
      {with([](auto& r) { r.ElongationFactor = 0.5; }), v + "elongation_factor must be between 0.5 and 1.5."},
      {with([](auto& r) { r.ElongationFactor = 1.49; }), ""},
      {with([](auto& r) { r.SpringbackConstDeg = 30.0; }), ""},
      {with([](auto& r) { r.SpringbackConstDeg = 30.01; }), v + "springback_const_deg must be between 0 and 30."},
      {with([](auto& r) { r.SpringbackDegPer90 = -0.1; }), v + "springback_deg_per_90 must be between 0 and 45."},
      {with([](auto& r) { r.SpringbackDegPer90 = 45.0; }), ""},
      {with([](auto& r) { r.MinClampGripMm = -1.0; }), v + "min_clamp_grip_mm must be >= 0."},
      {with([](auto& r) { r.MinClampGripMm = 0.0; }), ""},
      {with([](auto& r) { r.MandrelNoseProjectionMm = -2.0; }), v + "mandrel_nose_projection_mm must be >= 0."},
      {with([](auto& r) { r.WiperRakeAngleDeg = 31.0; }), v + "wiper_rake_angle_deg must be between 0 and 30."},
      // The first failing check is the one reported.
      {with([](auto& r) { r.ElongationFactor = 9.0; r.SpringbackConstDeg = 99.0; }),
       v + "elongation_factor must be between 0.5 and 1.5."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = buildBenderDie(cases[i].req);
    if (cases[i].message.empty()) {
      EXPECT_TRUE(r) << i << ": " << r.error().message();
    } else {
      // A fatal check is needed here, since the error may be read only from a failed result.
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().message(), cases[i].message) << i;
      EXPECT_TRUE(base::Is(r.error(), ErrValidation)) << i;
    }
  }
  auto square = s->CreateBenderDie(with([](auto& r) { r.ProfileType = "Square"; }));
  ASSERT_TRUE(square);
  EXPECT_EQ(square->ProfileType, "rectangular");
  EXPECT_FALSE(s->CreateBenderDie(with([](auto& r) { r.ProfileType = "oval"; })));
  // Six built-ins plus "Shop die" plus the square one make 8. The refused oval die and the
  // requests passed to the builder alone have added no row.
  EXPECT_EQ(IDs(*s).size(), 8u);
}

// An absent field means "leave as is", whereas a field that is present but blank is a real change:
// it clears an optional text and is refused for the name.
TEST_F(BenderDieTest, UpdateChangesOnlyGivenFields) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto d = s->CreateBenderDie({.Name = "D", .TubeSizeMm = 20.0, .NominalCLRMm = 60.0, .MandrelType = "plug",
                               .MandrelNoseProjectionMm = 3.0, .WiperDieRequired = true});
  ASSERT_TRUE(d);
  auto u = s->UpdateBenderDie(d->ID, {.MandrelType = " "});
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_FALSE(u->MandrelType.has_value());
  EXPECT_EQ(u->Name, "D");
  EXPECT_EQ(u->MandrelNoseProjectionMm, 3.0);
  EXPECT_EQ(u->WiperDieRequired, true);
  u = s->UpdateBenderDie(d->ID, {.ProfileType = "hss", .AchievedCLRMm = 58.5, .WiperDieRequired = false});
  ASSERT_TRUE(u);
  // Reads the die back to show that both updates were stored, not just returned. Setting the
  // achieved CLR to 58.5 must leave the nominal one at 60, and the mandrel type cleared earlier
  // must stay cleared.
  auto got = s->GetBenderDie(d->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ProfileType, "rectangular");
  EXPECT_EQ(got->AchievedCLRMm, 58.5);
  EXPECT_EQ(got->NominalCLRMm, 60.0);
  EXPECT_EQ(got->WiperDieRequired, false);
  EXPECT_FALSE(got->MandrelType.has_value());

  // Both fields are bad, and the name is reported, which is the same order of checks as on
  // creation.
  auto bad = s->UpdateBenderDie(d->ID, {.Name = "", .ElongationFactor = 2.0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bender die validation error: Bender die name must not be empty.");
  EXPECT_EQ(s->GetBenderDie(d->ID)->Name, "D");  // nothing written

  // Built-ins can be changed like any other die and stay built-in.
  auto b = s->UpdateBenderDie("die_builtin_round_2_0_6_5", {.Name = "Renamed"});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->IsBuiltIn);
  EXPECT_EQ(s->GetBenderDie("die_builtin_round_2_0_6_5")->Name, "Renamed");
}

// Blank ids count as "not found" here, unlike in the legacy import, where a blank id is a
// validation error. The exact texts are pinned, including the different quoting: fetching puts a
// missing id in double quotes, updating and deleting in single quotes.
TEST_F(BenderDieTest, BlankAndMissingIdsAreNotFound) {
  auto s = Open();
  ASSERT_TRUE(s);
  struct Case {
    base::Error err;
    std::string message;
  };
  // The calls run while this table is being built, so the errors are all collected before the
  // store is closed below.
  const std::vector<Case> cases = {
      {s->GetBenderDie("  ").error(), "bender die not found: bender die ID must not be empty"},
      {s->UpdateBenderDie("", {}).error(), "bender die not found: bender die ID must not be empty"},
      {s->DeleteBenderDie(" ").error(), "bender die not found: bender die ID must not be empty"},
      {s->GetBenderDie("die_nope").error(), "bender die not found: bender die \"die_nope\" not found"},
      {s->UpdateBenderDie("die_nope", {.Name = "x"}).error(), "bender die not found: Bender die 'die_nope' not found"},
      {s->DeleteBenderDie("die_nope").error(), "bender die not found: Bender die 'die_nope' not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.message);
    EXPECT_TRUE(base::Is(c.err, ErrNotFound)) << c.message;
    EXPECT_FALSE(base::Is(c.err, ErrValidation)) << c.message;
  }
  // A closed store must answer with an error; the object itself is still alive at this point.
  ASSERT_TRUE(s->Close());
  auto closed = s->ListBenderDies();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "shopconfig store is not initialized");
}

// With a usable CLR the nearest CLR decides and the size comes second; without one the nearest
// size decides. For a 42.0 mm pipe the 42.4 mm die wins by size, being 0.4 mm off. Adding a CLR of
// 140 turns the choice to the 44.45 mm die, whose 139.7 mm CLR is 0.3 mm off against 13 mm for the
// other.
TEST_F(BenderDieTest, BestMatchingDiePicksByClrThenSize) {
  auto s = Open();
  ASSERT_TRUE(s);
  struct Case {
    std::string profile;
    std::vector<double> sizes;
    std::optional<double> clr;
    std::string want;  // empty: none
  };
  const double nan = std::nan("");
  // In the case with sizes 40 and 50, the smaller die fits 40 to within 1.9 mm and its CLR of
  // 139.7 is close to 140. The larger die fits 50 better, but its 177.8 mm CLR is too far away.
  const std::vector<Case> cases = {
      {"Pipe", {42.0}, std::nullopt, "die_builtin_round_42_4_127"},
      {"PIPE", {42.0}, 140.0, "die_builtin_round_1_75_5_5"},
      {" hss ", {51.0}, std::nullopt, "die_builtin_rect_2_0_7_0"},
      {"profile_hss_rect", {40.0, 50.0}, 140.0, "die_builtin_rect_1_5_5_5"},
      {"round", {38.1}, 0.0, "die_builtin_round_1_5_4_5"},           // a CLR of 0 is not used
      {"round", {38.1}, nan, "die_builtin_round_1_5_4_5"},           // neither is NaN
      {"round", {44.0}, 127.0, "die_builtin_round_42_4_127"},        // 44.45 is 12.7 mm off in CLR
      {"round", {38.1}, 200.0, ""},                                  // every CLR more than 15 % away
      {"round", {60.0}, std::nullopt, ""},                           // no size within 2.5 mm
      {"round", {-1.0, 0.0, nan}, std::nullopt, ""},                 // no usable size
      {"channel", {42.0}, std::nullopt, ""},
      {"", {42.0}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = s->BestMatchingDie(c.profile, c.sizes, c.clr);
    // Finding no match is a success holding an empty optional, so the call itself must succeed
    // even in the cases that expect no die.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value() ? (*got)->ID : "", c.want) << c.profile;
  }
}

// The two functions treat unknown words differently: the die version hands them back lower-cased,
// leaving the refusal to validation, while the stock version gives no value, which ends up as "no
// matching die".
TEST(BenderDieProfileTest, Normalisers) {
  EXPECT_EQ(normalizeDieProfileType(" Square "), "rectangular");
  EXPECT_EQ(normalizeDieProfileType("RECT"), "rectangular");
  EXPECT_EQ(normalizeDieProfileType("Oval"), "oval");
  EXPECT_EQ(normalizeStockProfileForDieMatch("HSS-O"), "round");
  EXPECT_EQ(normalizeStockProfileForDieMatch("tube"), "round");
  EXPECT_EQ(normalizeStockProfileForDieMatch("Profile_HSS_Rect"), "rectangular");
  EXPECT_EQ(normalizeStockProfileForDieMatch("angle"), std::nullopt);
}

}  // namespace
}  // namespace spindrake::shopconfig
