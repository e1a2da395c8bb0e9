// Bend, preference and post-processor services over a real shop
// configuration database (no engine).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/services.h"
#include "app/shop_services.h"
#include "shop_fixture.h"
#include "shopconfig/factory_defaults.h"
#include "shopconfig/store.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_postprocessor.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_session.h"

namespace spindrake::app {
namespace {

using testing::ShopServicesTest;

// Turns a record into its JSON text, so that two whole records can be compared in one expectation
// and a mismatch shows every field. A record that can't be encoded gives text beginning with
// "error: " instead of stopping the test.
template <class T>
std::string JSONOf(const T& v) {
  auto j = vexoapi::MarshalJSON(v);
  return j ? *j : "error: " + j.error().message();
}

// Returns a value, so it can't use the ASSERT macros, which return void. Each failure is recorded
// with EXPECT_TRUE or ADD_FAILURE instead, and the caller then goes on with an empty id.
std::string FirstBuiltInPostID(shopconfig::Store& store) {
  auto list = store.ListPostProcessors();
  EXPECT_TRUE(list.has_value());
  // A failed listing becomes an empty list here, so the loop is skipped and the failure below is
  // reached rather than an absent value being read.
  for (const auto& p : list.value_or(std::vector<vexoapi::PostProcessorRecord>{})) {
    if (p.IsBuiltIn) {
      return p.ID;
    }
  }
  ADD_FAILURE() << "no built-in post-processor";
  return {};
}

// The script text is built from the id, ending in a newline. ResolveCustomPostForSession compares
// the stored source with this exact text, so a change here has to be made there too. The ASSERT
// leaves only this helper; the calling test carries on.
void AddCustomPost(shopconfig::Store& store, const std::string& id) {
  vexoapi::LuaPostMetadata meta;
  meta.ID = id;
  meta.Name = "Custom " + id;
  auto saved = store.SaveCustomPostProcessor(id, "post = { id = \"" + id + "\" }\n", true, meta);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
}

// The id comes from the store, not from the name, so tests must keep the returned value to refer
// to the machine later. The keys of adv go in as given, which lets a test choose either spelling
// of the post-processor key.
std::string AddMachine(shopconfig::Store& store, const std::string& name, std::map<std::string, base::Json> adv) {
  vexoapi::MachineCreateRequest req;
  req.Name = name;
  req.Advanced = std::move(adv);
  auto m = store.CreateMachine(req);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return m.value_or(vexoapi::MachineConfig{}).ID;
}

// The documentation lists are checked by position as well as by content: adding, removing or
// reordering a hook or a field shifts the sizes, the indexed entries and the last names below.
TEST_F(ShopServicesTest, ListPostProcessorsCarriesTheScriptingDocumentation) {
  auto list = services_->postProcessors.ListPostProcessors();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->APIVersion, 1);
  // Both lists are optional. This stops the test before they are dereferenced, and the size checks
  // after it keep the fixed indexes in range.
  ASSERT_TRUE(list->Hooks && list->CtxFields);
  ASSERT_EQ(list->Hooks->size(), 35u);
  ASSERT_EQ(list->CtxFields->size(), 20u);
  const auto& pierce = (*list->Hooks)[1];
  EXPECT_EQ(pierce.Name, "on_pierce");
  EXPECT_EQ(pierce.Description,
            "Perform IHS touch-off probe, pierce height rapid, M3 ignition, dwell, plunge, and optional G93 entry.");
  EXPECT_EQ(pierce.Example,
            "function on_pierce(ctx)\n"
            "  ctx.emit_explicit_probe(ctx.pierce_surface_z)\n"
            "  ctx.emit(\"M3\")\n"
            "  return { initial_thc_locked = true }\n"
            "end");
  // A hook without body lines is only its first and last line.
  EXPECT_EQ((*list->Hooks)[8].Example, "function on_preamble_post_sim(ctx)\nend");
  EXPECT_EQ(list->Hooks->back().Name, "on_intra_body_rotary_reset");
  // An example is its lines joined by newlines, with none after the last one.
  for (const auto& h : *list->Hooks) {
    EXPECT_FALSE(h.Example.ends_with("\n")) << h.Name;
  }
  EXPECT_EQ(list->CtxFields->front().Name, "unit_word");
  EXPECT_EQ(list->CtxFields->back().Example, "ctx.options.my_option");
  // The records' own JSON keys reach the editor.
  auto j = vexoapi::ToJSONValue((*list->CtxFields)[3]);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, (base::Json{{"name", "safe_z"},
                            {"category", "Z & Probing"},
                            {"description", "Safe retract height in mm"},
                            {"example", "25.0"}}));
  ASSERT_TRUE(list->PostProcessors.has_value());
  EXPECT_FALSE(list->PostProcessors->empty());
}

// The two machines name the script through different keys, one in snake case and one in camel
// case, and both must block the delete. The third machine names another script and must not appear
// in the conflict.
TEST_F(ShopServicesTest, DeletePostProcessorRefusedWhileMachinesNameItUnlessForced) {
  AddCustomPost(*store_, "shop_post");
  AddCustomPost(*store_, "other_post");
  AddMachine(*store_, "Bay 1 Table", {{"post_processor_id", "shop_post"}});
  const std::string unnamed = AddMachine(*store_, "Temporary", {{"postProcessorId", "shop_post"}});
  AddMachine(*store_, "Other", {{"post_processor_id", "other_post"}});
  // A machine whose name is only blanks would leave a gap in the message, so it is listed by its
  // id, as the expected list below shows.
  RawSQL("UPDATE machines SET name = '  ' WHERE id = '" + unnamed + "'");

  // The blanks around the id are trimmed before the lookup: the message below quotes "shop_post"
  // without them.
  auto refused = services_->postProcessors.DeletePostProcessor(" shop_post ", false);
  ASSERT_FALSE(refused.has_value());
  // The error can be used in two ways: as the typed conflict with its list of machines, and,
  // further down, as a match for the store's ErrPostProcessorExists.
  const auto* conflict = base::As<PostProcessorConflictError>(refused.error());
  ASSERT_NE(conflict, nullptr) << refused.error().message();
  EXPECT_EQ(conflict->ReferencingMachines, (std::vector<std::string>{"Bay 1 Table", unnamed}));
  EXPECT_EQ(refused.error().message(),
            "Post-processor \"shop_post\" is still assigned to machine(s): Bay 1 Table, " + unnamed);
  EXPECT_TRUE(base::Is(refused.error(), shopconfig::ErrPostProcessorExists));
  EXPECT_TRUE(store_->GetPostProcessor("shop_post").has_value()) << "a refused delete deleted";

  // Both machines still name the script at this point. Forcing skips the check on them, so nothing
  // has to be reassigned first.
  auto forced = services_->postProcessors.DeletePostProcessor("shop_post", true);
  ASSERT_TRUE(forced.has_value()) << forced.error().message();
  EXPECT_EQ((*forced)["deleted"], true);
  EXPECT_EQ((*forced)["id"], "shop_post");
  EXPECT_FALSE(store_->GetPostProcessor("shop_post").has_value());
}

// Forcing lifts only the check on machines. With force set, a built-in script is still refused and
// stays stored, and an unknown id is still ErrNotFound rather than a silent success.
TEST_F(ShopServicesTest, DeletePostProcessorErrors) {
  const std::string builtIn = FirstBuiltInPostID(*store_);
  auto b = services_->postProcessors.DeletePostProcessor(builtIn, true);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), shopconfig::ErrBuiltInPostProcessor));
  EXPECT_EQ(b.error().message(), "built-in post-processor \"" + builtIn +
                                     "\" cannot be deleted: built-in post-processor cannot be modified or deleted");
  EXPECT_TRUE(store_->GetPostProcessor(builtIn).has_value());

  auto unknown = services_->postProcessors.DeletePostProcessor("never_stored", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), shopconfig::ErrNotFound)) << unknown.error().message();

  // Services made without options have no shop configuration store. The call must then answer with
  // an error instead of using the absent store.
  auto bare = Services::NewServices({});
  auto none = bare->postProcessors.DeletePostProcessor("x", false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "shopconfig store is not configured");
}

// The text is chosen in order: the message unless it is blank, then the first list joined with ";
// ", then a fixed sentence. So a message of two spaces with "a" and "b" gives "a; b", while an
// entry in the second list alone doesn't count and gives the fixed sentence.
TEST(PostProcessorErrorTexts, FallBackWhenNoMessage) {
  struct Case {
    PostProcessorValidationError err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"line 3: bad", {"a", "b"}, {}}, "line 3: bad"},
      {{"  ", {"a", "b"}, {"w"}}, "a; b"},
      {{"", {}, {"w"}}, "post-processor validation failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // The converted error must keep three things: the chosen text, the match with ErrValidation
    // and the typed value that As gets back.
    base::Error e = c.err.ToError();
    EXPECT_EQ(e.message(), c.text);
    EXPECT_TRUE(base::Is(e, shopconfig::ErrValidation));
    ASSERT_NE(base::As<PostProcessorValidationError>(e), nullptr);
  }
  EXPECT_EQ(PostProcessorConflictError{}.Text(), "post-processor conflict");
}

TEST_F(ShopServicesTest, PreferencesCarryTheActiveMachine) {
  const std::string id = AddMachine(*store_, "Inch Table", {{"emitAmperage", true}, {"enableDynamicParameters", true}});
  ASSERT_TRUE(store_->SetMachineUnits(id, "in").has_value());
  ASSERT_TRUE(store_->SetDefaultMachine(id).has_value());
  // Read back only after the units were changed, because the expected defaults below are built
  // from this record and must see inches.
  auto machine = store_->GetMachine(id);
  ASSERT_TRUE(machine.has_value());

  auto got = services_->preferences.UpdateUserPreferences(base::Json{{"material", "Aluminum"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Preferences.Material, "Aluminum");
  EXPECT_EQ(got->ActiveMachineID, id);
  EXPECT_EQ(got->ActiveMachineName, "Inch Table");
  EXPECT_EQ(got->ActiveMachineUnits, "in");
  EXPECT_TRUE(got->ActiveMachineSupportsDynamicAmperage);
  // The two sets of defaults have different sources: the first is built for the active machine,
  // the second for no machine at all.
  EXPECT_EQ(JSONOf(got->ActiveMachineDefaults), JSONOf(shopconfig::BuildFactoryDefaults(&*machine)));
  EXPECT_EQ(JSONOf(got->FactoryDefaults), JSONOf(shopconfig::BuildFactoryDefaults(nullptr)));

  // A reset takes back the saved material but leaves the choice of active machine alone.
  auto reset = services_->preferences.ResetUserPreferences();
  ASSERT_TRUE(reset.has_value());
  EXPECT_NE(reset->Preferences.Material, std::optional<std::string>("Aluminum"));
  EXPECT_EQ(reset->ActiveMachineID, id);
  EXPECT_TRUE(reports_.Tags().empty());
}

// With no machine left the call still succeeds. Units fall back to "mm", the machine's defaults
// equal the factory ones, and the failed lookup shows only in the single report.
TEST_F(ShopServicesTest, PreferencesWithoutAnActiveMachineFallBackAndReport) {
  RawSQL("DELETE FROM machine_defaults; DELETE FROM machines;");
  auto got = services_->preferences.GetUserPreferences();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ActiveMachineUnits, "mm");
  EXPECT_FALSE(got->ActiveMachineSupportsDynamicAmperage);
  EXPECT_EQ(got->ActiveMachineID, "");
  EXPECT_EQ(got->ActiveMachineName, "");
  EXPECT_EQ(JSONOf(got->ActiveMachineDefaults), JSONOf(got->FactoryDefaults));
  EXPECT_EQ(reports_.Tags(), (std::vector<std::string>{"preferences:resolve_active_machine"}));
}

TEST_F(ShopServicesTest, PreferencesSnapshotIsEmptyAndReportedWhenUnreadable) {
  ASSERT_TRUE(store_->UpdateUserPreferences("", base::Json{{"material", "Aluminum"}}).has_value());
  // Shows that a saved value is readable first, so that the empty snapshot after closing can only
  // come from the failed read.
  EXPECT_EQ(services_->preferences.ResolveUserPreferencesSnapshot().Material, "Aluminum");
  // A closed store makes the next read fail. The snapshot call returns plain preferences with no
  // error beside them, so the report is the only sign of the failure.
  store_->Close();
  auto snap = services_->preferences.ResolveUserPreferencesSnapshot();
  EXPECT_EQ(JSONOf(snap), JSONOf(vexoapi::UserPreferences{}));
  EXPECT_EQ(reports_.Tags(), (std::vector<std::string>{"preferences:resolve_snapshot"}));
}

TEST_F(ShopServicesTest, ResolveCustomPostForSession) {
  const std::string builtIn = FirstBuiltInPostID(*store_);
  // No custom script at all: nothing is looked at, not even a broken detail.
  auto none = services_->postProcessors.ResolveCustomPostForSession(base::Ctx(), nullptr, "s1", nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->ID, "");

  AddCustomPost(*store_, "shop_post");
  const std::string machine = AddMachine(*store_, "Custom Table", {{"post_processor_id", "shop_post"}});
  struct Case {
    std::string name;
    base::Json settings;
    std::string machineID;
    std::string wantID;
  };
  // The session's settings are asked first, then its machine. A built-in named in the settings
  // ends the search with an empty result, even though the machine names a custom script. A machine
  // that no longer exists gives an empty result too, not an error.
  const std::vector<Case> cases = {
      {"machine names the custom post", base::Json::object(), machine, "shop_post"},
      {"settings name it (camel case)", {{"postProcessorId", " shop_post "}}, "", "shop_post"},
      {"settings name a built-in over the machine's custom", {{"post_processor_id", builtIn}}, machine, ""},
      {"machine deleted since", base::Json::object(), "mach_gone", ""},
      {"default machine names nothing", base::Json::object(), "", ""},
  };
  for (const auto& c : cases) {
    vexoapi::SessionDetailResponse detail;
    detail.Settings = c.settings;
    detail.MachineID = c.machineID;
    auto got = services_->postProcessors.ResolveCustomPostForSession(base::Ctx(), nullptr, "s1", &detail);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->ID, c.wantID) << c.name;
    if (!c.wantID.empty()) {
      EXPECT_EQ(got->Source, "post = { id = \"shop_post\" }\n") << c.name;
    }
  }
}

// The choice falls in three steps: the solid with the given id, else the first bent one, else the
// first of all. For "zzz" nothing matches, so "b" is taken: it comes before "c" and counts as bent
// through its LRA card alone, though its flag is false.
TEST(BendTargetSolid, NamedThenBentThenFirst) {
  auto solid = [](std::string id, bool bent, bool lra) {
    vexoapi::SolidDetail s;
    s.ID = std::move(id);
    s.Stock.IsBentTube = bent;
    // An empty card is enough, since its presence is what counts.
    if (lra) {
      s.Stock.MandrelLRACard = vexoapi::MandrelLRACard{};
    }
    return s;
  };
  vexoapi::SessionDetailResponse detail;
  detail.Solids = std::vector<vexoapi::SolidDetail>{solid("a", false, false), solid("b", false, true),
                                                     solid("c", true, false)};
  struct Case {
    std::string solidID;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"c", "c"}, {" c ", "c"}, {"zzz", "b"}, {"", "b"}}) {
    const auto* got = resolveBendTargetSolid(&detail, c.solidID);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->ID, c.want) << "solid id " << c.solidID;
  }
  // No solid is bent now, so an unknown id falls through to the first one. With an empty list or
  // no detail there is nothing to choose and the result is null.
  detail.Solids = std::vector<vexoapi::SolidDetail>{solid("a", false, false), solid("b", false, false)};
  EXPECT_EQ(resolveBendTargetSolid(&detail, "zzz")->ID, "a");
  detail.Solids = std::vector<vexoapi::SolidDetail>{};
  EXPECT_EQ(resolveBendTargetSolid(&detail, ""), nullptr);
  EXPECT_EQ(resolveBendTargetSolid(nullptr, "a"), nullptr);
}

// Round profiles use the outer diameter alone, and box profiles use X and then Y. Zero or absent
// sizes are left out: "HSS-O" with diameter 0 gives nothing and doesn't turn to its X and Y of 10,
// and the square with X 0 and Y 40 gives just 40. A flat profile has no size to match. Case and
// outer blanks in the name don't matter.
TEST(StockSizesForDieMatch, ByProfile) {
  struct Case {
    std::string profile;
    std::optional<double> od, odX, odY;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {" Round ", 38.1, 10, 10, {38.1}},
      {"HSS-O", 0, 10, 10, {}},
      {"profile_hss_rect", 5, 50, 30, {50, 30}},
      {"Square", std::nullopt, 0, 40, {40}},
      {"rect", std::nullopt, std::nullopt, std::nullopt, {}},
      {"flat", 20, 20, 20, {}},
  };
  for (const auto& c : cases) {
    vexoapi::StockDetail s;
    s.Profile = c.profile;
    s.OuterDiameter = c.od;
    s.OuterDiameterX = c.odX;
    s.OuterDiameterY = c.odY;
    EXPECT_EQ(extractStockSizesForDieMatch(s), c.want) << c.profile;
  }
}

// The snake case key goes first, but only with a usable value: a blank string or the number 7
// passes the choice on to the camel case key, giving "b". The result is trimmed, and settings that
// aren't an object give an empty id.
TEST(MachinePostProcessorID, KeysInOrder) {
  struct Case {
    base::Json settings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"post_processor_id", " a "}, {"postProcessorId", "b"}}, "a"},
      {{{"post_processor_id", "  "}, {"postProcessorId", "b"}}, "b"},
      {{{"post_processor_id", 7}, {"postProcessorId", "b"}}, "b"},
      {{{"other", "a"}}, ""},
      {base::Json::array({"post_processor_id"}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractMachinePostProcessorID(c.settings), c.want) << c.settings.dump();
  }
  // The overload for a nullable map must accept one that holds nothing.
  EXPECT_EQ(extractMachinePostProcessorID(vexoapi::NullableMap<base::Json>{}), "");
}

}  // namespace
}  // namespace spindrake::app
