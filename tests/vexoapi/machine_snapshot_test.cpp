/*
 * Turns machine configurations into snapshot JSON and looks machines up in the built-in catalogue,
 * checking the exact keys, values and errors that come out. The snapshot tests go through
 * SnapshotJSON, which marshals a configuration and parses the text again, so key order and spacing
 * don't matter. The catalogue tests mostly build their own catalogue from a short JSON text; the
 * last two use the process-wide one, which a scoped object can replace for a while. Lookups must
 * hand out independent copies, while loading keeps one shared result, good or bad.
 */
#include "vexoapi/machine_snapshot.h"

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "spindrake/v1/machine.pb.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;

// A failed marshal is reported here and gives a null value, so the caller's comparisons fail too.
Json SnapshotJSON(const MachineConfig& m) {
  auto text = MarshalMachineConfigSnapshotProtoJSON(&m);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  return base::ParseJSON(text.value_or("null")).value_or(Json());
}

// An owner that isn't set and an owner that is empty are different things in the snapshot, and the
// keys must show which one it was.
TEST(MachineSnapshot, OwnerAndVerificationPresence) {
  MachineConfig m;
  m.ID = "mach_x";
  m.Name = "X";
  Json bare = SnapshotJSON(m);
  // Description, isDefault and advanced are written even when empty or false, while the owner and
  // the verification fields are left out when unset.
  EXPECT_EQ(bare, Json::parse(R"({"id":"mach_x","name":"X","description":"","isDefault":false,"advanced":{}})"));

  // Set but empty: the key must now appear, with an empty value.
  m.UserID = "";
  Json owned = SnapshotJSON(m);
  ASSERT_TRUE(owned.contains("userId"));
  EXPECT_EQ(owned["userId"], "");

  m.UserID = "u7";
  m.IsDefault = true;
  m.VerificationStatus = "beta";
  m.VerificationBadgeLabel = "Beta · Help Verify";
  m.VerificationProgramSummary = "Send a report";
  Json full = SnapshotJSON(m);
  EXPECT_EQ(full["userId"], "u7");
  EXPECT_EQ(full["isDefault"], true);
  // The verification keys use underscores, whereas userId and isDefault are in camel case.
  EXPECT_EQ(full["verification_status"], "beta");
  EXPECT_EQ(full["verification_badge_label"], "Beta · Help Verify");
  EXPECT_EQ(full["verification_program_summary"], "Send a report");

  auto none = MarshalMachineConfigSnapshotProtoJSON(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot marshal nil MachineConfig");
}

TEST(MachineSnapshot, AdvancedSettingsConvert) {
  MachineConfig m;
  m.Advanced.emplace();
  // A reference into `m`, so what is added through it below is part of the configuration being
  // marshalled.
  auto& adv = *m.Advanced;
  adv["post_processor_ids"] = Json::array({"simcnc", "linuxcnc"});
  // A protobuf Struct stores numbers as doubles; 12000 is exact in one and compares equal
  // afterwards.
  adv["rapid"] = 12000;
  adv["thc"] = Json{{"enabled", true}, {"delay", nullptr}};
  adv["label"] = std::string("bad \xff text");  // not UTF-8: normalised through JSON
  Json j = SnapshotJSON(m);
  EXPECT_EQ(j["advanced"]["post_processor_ids"], Json::array({"simcnc", "linuxcnc"}));
  EXPECT_EQ(j["advanced"]["rapid"], 12000);
  EXPECT_EQ(j["advanced"]["thc"], Json::parse(R"({"enabled":true,"delay":null})"));
  // The stray byte FF becomes U+FFFD, the bytes EF BF BD, and the text around it is kept.
  EXPECT_EQ(j["advanced"]["label"], "bad \xEF\xBF\xBD text");

  // NaN has no JSON form, so the conversion must fail with an error naming the step instead of
  // storing something else.
  adv["broken"] = std::numeric_limits<double>::quiet_NaN();
  auto bad = ToProto(m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("convert machine advanced settings to google.protobuf.Struct: "))
      << bad.error().message();
}

TEST(MachineSnapshot, CloneIsIndependent) {
  MachineConfig m;
  m.ID = "a";
  m.UserID = "u";
  MachineConfig c = cloneMachineConfig(m);
  ASSERT_TRUE(c.Advanced.has_value());  // an absent map becomes an empty one
  EXPECT_TRUE(c.Advanced->empty());
  EXPECT_EQ(c.UserID, "u");
  // Replaces the map in `m` after `c` was taken; the second clone then starts from a nested value.
  m.Advanced.emplace()["nested"] = Json{{"k", Json::array({1})}};
  MachineConfig d = cloneMachineConfig(m);
  (*d.Advanced)["nested"]["k"].push_back(2);
  *d.UserID = "other";
  // A clone sharing the nested array would make this [1,2].
  EXPECT_EQ((*m.Advanced)["nested"]["k"], Json::array({1}));
  EXPECT_EQ(*m.UserID, "u");
}

// The order matters: the default id stands behind "ABC" and before the flagged entry. An unknown
// id can therefore be seen to choose it over both the first record and the flagged one.
constexpr const char* kFixtureCatalog = R"([
  {"id":"ABC","name":"Upper","advanced":{"units":"mm","posts":["a"]}},
  {"id":"mach_simcnc_default","name":"Default","advanced":{"units":"mm"}},
  {"id":"mach_flagged","name":"Flagged","isDefault":true},
  {"id":"mach_owned","name":"Owned","userId":"","verificationStatus":"beta"}
])";

// An id is trimmed and then matched exactly. Without a match the first record that is flagged or
// has the default id is taken, and without one of those the first record of all.
TEST(BuiltInMachines, LookupTable) {
  BuiltInMachinesCatalog cat(kFixtureCatalog);
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"ABC", "ABC"},
      {"  ABC\t", "ABC"},
      {"abc", "mach_simcnc_default"},  // letter case counts
      {"unknown", "mach_simcnc_default"},
      {"", "mach_simcnc_default"},  // whichever of "default" or the default id comes first
      {"mach_flagged", "mach_flagged"},
  };
  for (const Case& c : cases) {
    auto m = cat.Default(c.id);
    ASSERT_TRUE(m) << c.id;
    EXPECT_EQ(m->ID, c.want) << '"' << c.id << '"';
  }
  auto owned = cat.Default("mach_owned");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->UserID, "");  // records decode with their aliases
  EXPECT_EQ(owned->VerificationStatus, "beta");

  // Here the flagged record comes before the default id, so "f" wins; in the fixture catalogue the
  // order is the other way round and the id wins.
  BuiltInMachinesCatalog flagged_first(R"([{"id":"x"},{"id":"f","isDefault":true},{"id":"mach_simcnc_default"}])");
  EXPECT_EQ(flagged_first.Default("")->ID, "f");
  BuiltInMachinesCatalog plain(R"([{"id":"first"},{"id":"second"}])");
  EXPECT_EQ(plain.Default("nope")->ID, "first");
}

// Changes both a plain setting and a nested array, since a shallow copy would keep the first apart
// but share the second.
TEST(BuiltInMachines, CopiesDoNotTouchTheCatalog) {
  BuiltInMachinesCatalog cat(kFixtureCatalog);
  auto a = cat.Default("ABC");
  ASSERT_TRUE(a);
  (*a->Advanced)["units"] = "in";
  (*a->Advanced)["posts"].push_back("b");
  a->Name = "changed";
  auto b = cat.Default("ABC");
  EXPECT_EQ((*b->Advanced)["units"], "mm");
  EXPECT_EQ((*b->Advanced)["posts"], Json::array({"a"}));
  EXPECT_EQ(b->Name, "Upper");
  auto flagged = cat.Default("mach_flagged");
  ASSERT_TRUE(flagged->Advanced.has_value());  // absent settings come out empty
}

TEST(BuiltInMachines, FailuresAreRemembered) {
  struct Case {
    const char* bytes;
    const char* prefix;
  };
  // Broken syntax, a field of the wrong type and a top-level object are decoding errors. An empty
  // list and null decode, but count as an empty catalogue.
  const Case cases[] = {
      {"[", "decode embedded builtin_machines.json: "},
      {R"([{"id":5}])", "decode embedded builtin_machines.json: "},
      {R"({"id":"a"})", "decode embedded builtin_machines.json: "},
      {"[]", "embedded builtin_machines.json is empty"},
      {"null", "embedded builtin_machines.json is empty"},
  };
  for (const Case& c : cases) {
    BuiltInMachinesCatalog cat(c.bytes);
    const auto& first = cat.Load();
    ASSERT_FALSE(first) << c.bytes;
    EXPECT_TRUE(first.error().message().starts_with(c.prefix)) << first.error().message();
    // The same address means that the stored failure was returned and the bytes were not decoded
    // again.
    EXPECT_EQ(&cat.Load(), &first);
    auto lookup = cat.Default("");
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().message(), first.error().message());
  }
}

TEST(BuiltInMachines, ConcurrentFirstCallersShareOneResult) {
  BuiltInMachinesCatalog cat(kFixtureCatalog);
  // Sized before the threads start, so each writes its own slot without a lock; the slots are read
  // after the joins.
  std::vector<const std::vector<MachineConfig>*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto& r = cat.Load();
      seen[i] = r ? &*r : nullptr;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto* p : seen) {
    EXPECT_NE(p, nullptr);
    // Equal pointers mean that the callers share one decoded list.
    EXPECT_EQ(p, seen[0]);
  }
}

TEST(BuiltInMachines, EmbeddedCatalogueKeepsItsContract) {
  const auto& cat = loadBuiltInMachinesCatalog();
  ASSERT_TRUE(cat) << cat.error().message();
  ASSERT_FALSE(cat->empty());
  std::set<std::string> ids;
  int defaults = 0;
  for (const MachineConfig& m : *cat) {
    EXPECT_TRUE(ids.insert(m.ID).second) << "duplicate id " << m.ID;
    defaults += m.IsDefault ? 1 : 0;
    // Each shipped record must also survive the conversion, so a bad setting is found here and not
    // when a user picks that machine.
    EXPECT_TRUE(MarshalMachineConfigSnapshotProtoJSON(&m)) << m.ID;
  }
  // Allows none, but the default record checked below must be flagged, so together the checks
  // demand exactly one.
  EXPECT_LE(defaults, 1);
  EXPECT_TRUE(ids.count(std::string(kDefaultBuiltInMachineID)));
  auto def = DefaultBuiltInMachineConfig("");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->ID, kDefaultBuiltInMachineID);
  EXPECT_TRUE(def->IsDefault);
  EXPECT_EQ(DefaultBuiltInMachineConfig("no such machine")->ID, kDefaultBuiltInMachineID);
}

// Substitutes nest: leaving the inner block brings back the "only" catalogue, and leaving the
// outer one the embedded catalogue.
TEST(BuiltInMachines, TestsCanSubstituteTheCatalogue) {
  {
    ScopedBuiltInMachinesCatalogForTest fake(R"([{"id":"only"}])");
    EXPECT_EQ(DefaultBuiltInMachineConfig("")->ID, "only");
    {
      ScopedBuiltInMachinesCatalogForTest broken("[]");
      EXPECT_FALSE(loadBuiltInMachinesCatalog());
    }
    EXPECT_EQ(DefaultBuiltInMachineConfig("x")->ID, "only");
  }
  EXPECT_EQ(DefaultBuiltInMachineConfig("")->ID, kDefaultBuiltInMachineID);
}

}  // namespace
}  // namespace spindrake::vexoapi
