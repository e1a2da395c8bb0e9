/*
 * Checks the catalogue of advanced machine fields and the code that normalises their values. The
 * catalogue is loaded from a JSON document into field specs, some shared and some belonging to one
 * dialect, and indexed by camel key, snake key and alias. The normaliser takes a loosely typed
 * JSON value with its spec and returns a value of the type, range or choice the spec allows, plus
 * a flag saying whether to keep the field. Most normaliser tests look their specs up in the
 * built-in catalogue, so a changed default or bound there shows up here as well.
 */
#include "shopconfig/dialects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace spindrake::shopconfig {
namespace {

using base::Json;

// Looks a spec up in the built-in catalogue and returns a reference into it, not a copy. The key
// must exist, in its exact camel spelling.
const AdvancedFieldSpec& Spec(std::string_view camel) {
  const AdvancedFieldSpec* s = getDialectSpecsCatalog().FindCamel(camel);
  EXPECT_NE(s, nullptr) << camel;
  return *s;
}

TEST(DialectCatalogTest, BuiltInDocumentHasEveryDialectAndField) {
  const auto& cat = getDialectSpecsCatalog();
  EXPECT_EQ(cat.SchemaVersion, 1u);
  EXPECT_EQ(cat.SharedFields.size(), 82u);
  // 82 shared fields plus the 82 that the dialects below add between them.
  EXPECT_EQ(cat.allFields.size(), 164u);
  // Display name and number of own fields for each dialect id. A count of 0 means that the dialect
  // relies on the shared fields alone.
  const std::map<std::string, std::pair<std::string, size_t>> want = {
      {"candcnc_commandcnc", {"CandCNC CommandCNC", 0}},
      {"centroid_acorn", {"Centroid Acorn", 4}},
      {"edingcnc", {"EdingCNC", 11}},
      {"flashcut", {"FlashCut CNC", 5}},
      {"generic_g94", {"Generic G94", 4}},
      {"grblhal", {"grblHAL", 2}},
      {"hypertherm_eia", {"Hypertherm EDGE Connect EIA", 0}},
      {"langmuir_firecontrol", {"Langmuir FireControl", 3}},
      {"linuxcnc_qtplasmac", {"LinuxCNC QTPlasmaC", 3}},
      {"mach3", {"Mach3", 7}},
      {"mach4_ess", {"Mach4 + ESS", 19}},
      {"masso_g3", {"MASSO G3", 6}},
      {"myplasm_cnc", {"MyPlasm CNC", 0}},
      {"planetcnc", {"PlanetCNC TNG", 8}},
      {"shopsabre_wincnc", {"ShopSabre WinCNC", 6}},
      {"simcnc", {"SimCNC (CSLab)", 0}},
      {"starfire_fangling", {"Starfire / Fangling EIA", 0}},
      {"torchmate_vmd", {"Torchmate VMD", 0}},
      {"uccnc", {"UCCNC", 4}},
  };
  // Equal sizes here and the lookup of each key below together prove that both sets of ids are the
  // same.
  ASSERT_EQ(cat.Dialects.size(), want.size());
  for (const auto& [key, d] : cat.Dialects) {
    ASSERT_TRUE(want.count(key)) << key;
    EXPECT_EQ(d.ID, key);
    EXPECT_EQ(d.DisplayName, want.at(key).first);
    EXPECT_EQ(d.Fields.size(), want.at(key).second) << key;
  }
  // Every camel key, snake key and alias is distinct, so none shadows another.
  size_t keys = 0;
  std::set<const AdvancedFieldSpec*> unique;
  for (const auto* f : cat.allFields) {
    // Each spec is reachable by its camel key, its snake key and its aliases, so one with a single
    // alias adds 3.
    keys += 2 + f->Aliases.size();
    unique.insert(f);
  }
  EXPECT_EQ(unique.size(), 164u);
  // Two specs claiming the same key would share one map entry and make the index smaller than the
  // sum.
  EXPECT_EQ(cat.byKey.size(), keys);
  EXPECT_EQ(cat.byCamel.size(), 164u);
  // Shared fields first, in document order; feedrateMode before the G93 field.
  EXPECT_EQ(cat.allFields.front()->CamelKey, "maxVelX");
  // Index 81 is the last of the 82 shared fields.
  EXPECT_EQ(cat.allFields[81]->CamelKey, "postOptions");
  // Gives the position of a key in the full list, or the list size if it is not there. A missing
  // feedrateMode would thus yield 164 and fail the order check.
  auto pos = [&](std::string_view camel) {
    for (size_t i = 0; i < cat.allFields.size(); ++i) {
      if (cat.allFields[i]->CamelKey == camel) {
        return i;
      }
    }
    return cat.allFields.size();
  };
  EXPECT_LT(pos("feedrateMode"), pos("enableG93InverseTime"));
  // Comparing pointers shows that another name for a field leads to the very same spec, not to a
  // similar one.
  EXPECT_EQ(cat.FindKey("safe_rotation"), cat.FindCamel("interFeatureRotationFeedRate"));
  EXPECT_EQ(cat.FindKey("minRampLeadInLengthMm"), cat.FindCamel("minLeadInLengthForRampMm"));
  EXPECT_EQ(cat.FindKey("mach4_thc_mode"), cat.FindCamel("mach4THCMode"));
}

TEST(DialectCatalogTest, SpecsCarryTheirBoundsAndDefaults) {
  const auto& masso = Spec("massoTHCZFeedMmMin");
  EXPECT_EQ(masso.DefaultFloat, 500);
  EXPECT_EQ(masso.MinFloat, 10);
  EXPECT_EQ(masso.MaxFloat, 5000);
  // With this flag 0 or a negative value turns into the default 500, not into the lower bound 10.
  EXPECT_TRUE(masso.NonPositiveUsesDefault);
  EXPECT_NE(masso.FormTrigger, "has");
  const auto& acorn = Spec("acornPostProbeZOffsetMm");
  EXPECT_EQ(acorn.MinFloat, 0);
  // No upper bound is a state of its own, so a value such as 1e9 passes through this field
  // unchanged.
  EXPECT_FALSE(acorn.MaxFloat.has_value());
  const auto& ramp = Spec("minLeadInLengthForRampMm");
  EXPECT_EQ(ramp.ExtraEmitKeys, std::vector<std::string>{"minRampLeadInLengthMm"});
  EXPECT_EQ(Spec("enableG93InverseTime").FormEmit, "camel_only");
  EXPECT_EQ(Spec("postProcessorId").Emit, "snake_only");
  EXPECT_TRUE(Spec("postProcessorId").FormTrim);
}

// Loading stops at the first defect with a fixed message.
TEST(DialectCatalogTest, LoaderRefusesDefectiveDocuments) {
  // Template for a single field. %EXTRA% follows a closing quote directly, so any text put there
  // must begin with a comma.
  const std::string field =
      R"({"camel_key":"fooBar","snake_key":"foo_bar","emit":"%EMIT%","kind":"%KIND%","form_kind":"%FORM%"%EXTRA%})";
  // Wraps the filled template in a minimal document with one dialect and no shared fields. Each
  // placeholder occurs once, so replacing the first match is enough.
  auto doc = [&](std::string emit, std::string kind, std::string form, std::string extra) {
    std::string f = field;
    auto put = [&](const std::string& k, const std::string& v) { f.replace(f.find(k), k.size(), v); };
    put("%EMIT%", emit);
    put("%KIND%", kind);
    put("%FORM%", form);
    put("%EXTRA%", extra);
    return R"({"schema_version":1,"dialects":{"x":{"id":"x","display_name":"X","fields":[)" + f + "]}}}";
  };
  struct Case {
    std::string document;
    std::string message;
  };
  // An empty message marks the one document that must load. The others each expect the complete
  // text of the first defect found.
  const std::vector<Case> cases = {
      {doc("dual", "passthrough", "none", ""), ""},
      {doc("both", "passthrough", "none", ""), R"(dialect_specs.json: field "fooBar" has unknown emit mode "both")"},
      {doc("dual", "passthrough", "none", R"(,"form_emit":"all")"),
       R"(dialect_specs.json: field "fooBar" has unknown form_emit "all")"},
      {doc("dual", "number", "none", ""), R"(dialect_specs.json: field "fooBar" has unknown kind "number")"},
      {doc("dual", "enum", "radio", ""), R"(dialect_specs.json: field "fooBar" has unknown form_kind "radio")"},
      // The emit check comes first.
      {doc("", "nope", "nope", ""), R"(dialect_specs.json: field "fooBar" has unknown emit mode "")"},
      {R"({"schema_version":0,"dialects":{"x":{}}})",
       "embedded dialect_specs.json is empty or missing schema_version/dialects"},
      {R"({"schema_version":1,"dialects":{}})",
       "embedded dialect_specs.json is empty or missing schema_version/dialects"},
      {R"({"schema_version":1})", "embedded dialect_specs.json is empty or missing schema_version/dialects"},
  };
  for (const auto& c : cases) {
    auto loaded = loadDialectSpecsCatalog(c.document);
    if (c.message.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      // The document has no shared fields, so the dialect's single field is the whole list.
      EXPECT_EQ((*loaded)->allFields.size(), 1u);
    } else {
      ASSERT_FALSE(loaded) << c.document;
      EXPECT_EQ(loaded.error().message(), c.message);
    }
  }
  // These fail while the JSON is being decoded, before any spec is checked: cut-off text, a
  // version given as text, a negative version and a numeric kind. Only the prefix is compared,
  // because the rest is the decoder's own wording.
  for (std::string_view bad : {R"({"schema_version":1,)", R"({"schema_version":"1","dialects":{"x":{}}})",
                               R"({"schema_version":-1,"dialects":{"x":{}}})",
                               R"({"schema_version":1,"dialects":{"x":{"fields":[{"kind":5}]}}})"}) {
    auto loaded = loadDialectSpecsCatalog(bad);
    ASSERT_FALSE(loaded) << bad;
    EXPECT_TRUE(loaded.error().message().starts_with("failed to decode embedded dialect_specs.json: "))
        << loaded.error().message();
  }
}

// The built-in document with one spec's emit mode changed stops loading.
TEST(DialectCatalogTest, EmbeddedDocumentWithBadEmitStopsLoading) {
  // Works on a copy, so the embedded text itself stays as it is for the other tests.
  std::string doc(embeddedDialectSpecsJSON());
  // Must match the embedded document character for character, spaces included. Reformatting that
  // document means adapting this text.
  const std::string from = R"("camel_key": "maxVelY", "snake_key": "max_vel_y", "emit": "camel_only")";
  auto at = doc.find(from);
  // Stops here if the text was not found, since replacing at npos would throw.
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, from.size(), R"("camel_key": "maxVelY", "snake_key": "max_vel_y", "emit": "both")");
  auto loaded = loadDialectSpecsCatalog(doc);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), R"(dialect_specs.json: field "maxVelY" has unknown emit mode "both")");
}

TEST(DialectNormalizerTest, EnumsAndChuckLocation) {
  struct Case {
    Json in;
    std::string want;
  };
  // Case, outer blanks and the underscore are forgiven, but "Max-X" with a hyphen is not
  // recognised. That and values which are not text end at the default "minX".
  for (const auto& c : std::vector<Case>{{"MAX_X", "maxX"},
                                         {"  minx ", "minX"},
                                         {"MaxX", "maxX"},
                                         {"Max-X", "minX"},
                                         {5, "minX"},
                                         {nullptr, "minX"}}) {
    EXPECT_EQ(normalizeRotaryChuckLocation(c.in), c.want) << c.in.dump();
  }
  // The input lacks the underscore of the stored choice and still finds it; the result has the
  // spelling of the spec, not of the input.
  EXPECT_EQ(normalizeEnumBySpec(Json("Warp9TMC3in1"), Spec("mach4THCMode")), "warp9_tmc3in1");
  EXPECT_EQ(normalizeEnumBySpec(Json(" w "), Spec("winCNCRotaryAxisLetter")), "W");
  // A boolean is no choice at all and gives the field's default.
  EXPECT_EQ(normalizeEnumBySpec(Json(true), Spec("mach4THCMode")), "standard_ess");
}

// Integers may arrive as numbers or as text. Fractions are cut off, so "2.9" gives 2, and values
// out of range go to the nearest bound, so "7" gives 3. Unreadable input gives the default.
TEST(DialectNormalizerTest, ClampedIntegers) {
  struct Case {
    Json in;
    int64_t want;
  };
  // mach4ProbeIndex: 0..3, default 0.
  for (const auto& c : std::vector<Case>{{"2.9", 2},
                                         {"7", 3},
                                         {"-1.5", 0},
                                         {"", 0},
                                         {true, 0},
                                         {"+2", 2},
                                         {2.5, 2},
                                         {" 1 ", 1},
                                         {"abc", 0},
                                         {"inf", 0},
                                         {std::numeric_limits<uint64_t>::max(), 3}}) {
    // The largest unsigned value must end at 3. Squeezed into a signed 64-bit integer it would
    // become -1 and be clamped to 0 instead.
    EXPECT_EQ(normalizeFieldValue(c.in, Spec("mach4ProbeIndex"), false).first, Json(c.want)) << c.in.dump();
  }
  // The default itself is not clamped.
  EXPECT_EQ(normalizeClampedInt(Json("x"), 99, 1, 10), 99);
  // Float texts are clamped before truncation: 3.5 is not below max 3 after truncation.
  EXPECT_EQ(normalizeClampedInt(Json("3.5"), 0, 0, 3), 3);
  // 1e30 does not fit into a 64-bit integer, so clamping has to happen while the value is still a
  // double.
  EXPECT_EQ(normalizeClampedInt(Json("1e30"), 0, 0, 3), 3);
}

TEST(DialectNormalizerTest, ClampedFloats) {
  struct Case {
    std::string camel;
    Json in;
    double want;
  };
  // The first field ranges from 0.5 to 10 with default 3. Infinite text gives that default and not
  // the nearest bound: "-inf" becomes 3, not 0.5. For the second field 0 and -5 become the default
  // 500, while 5 is positive but too small and is raised to 10.
  for (const auto& c : std::vector<Case>{{"edingcncArcOkTimeoutSec", 0.1, 0.5},
                                         {"edingcncArcOkTimeoutSec", "abc", 3},
                                         {"edingcncArcOkTimeoutSec", "nan", 3},
                                         {"edingcncArcOkTimeoutSec", "-inf", 3},
                                         {"edingcncArcOkTimeoutSec", 12, 10},
                                         {"edingcncArcOkTimeoutSec", " 4.25 ", 4.25},
                                         {"massoTHCZFeedMmMin", 0, 500},
                                         {"massoTHCZFeedMmMin", -5, 500},
                                         {"massoTHCZFeedMmMin", 5, 10},
                                         {"massoTHCZFeedMmMin", 6000, 5000},
                                         {"acornPostProbeZOffsetMm", 1e9, 1e9},
                                         {"acornPostProbeZOffsetMm", -1, 0}}) {
    EXPECT_EQ(normalizeFieldValue(c.in, Spec(c.camel), false).first, Json(c.want)) << c.camel << " " << c.in.dump();
  }
}

TEST(DialectNormalizerTest, MCodes) {
  struct Case {
    Json in;
    std::string want;
  };
  // Accepts digits with or without a leading M in either case, and whole numbers, so 151.0 works
  // but 151.5 does not. Other letters, inner blanks, a bare M and negative numbers all give the
  // default M150.
  for (const auto& c : std::vector<Case>{{"m151", "M151"},
                                         {"151", "M151"},
                                         {151, "M151"},
                                         {151.0, "M151"},
                                         {151.5, "M150"},
                                         {-3, "M150"},
                                         {"G151", "M150"},
                                         {"M 151", "M150"},
                                         {"M", "M150"},
                                         {"", "M150"},
                                         {true, "M150"}}) {
    EXPECT_EQ(normalizeFieldValue(c.in, Spec("acornRotaryTouchOffMacro"), false).first, Json(c.want))
        << c.in.dump();
  }
}

TEST(DialectNormalizerTest, Mach4InhibitPinAndWarp9Booleans) {
  // The second argument switches to the Warp9 rules. Without them the default is 2 and the upper
  // bound 64, so 70 becomes 64.
  EXPECT_EQ(normalizeMach4THCInhibitPin(Json(""), false), 2);
  EXPECT_EQ(normalizeMach4THCInhibitPin(Json(70), false), 64);
  EXPECT_EQ(normalizeMach4THCInhibitPin(Json(""), true), 4);
  // Under Warp9 a 2 is replaced by 4, the same value that blank input gives, while 3 is left
  // alone.
  EXPECT_EQ(normalizeMach4THCInhibitPin(Json(2), true), 4);
  EXPECT_EQ(normalizeMach4THCInhibitPin(Json(3), true), 3);
  // The last argument of normalizeFieldValue carries the same switch, so one input gives 4 or 2
  // depending on it.
  EXPECT_EQ(normalizeFieldValue(Json("2"), Spec("mach4THCInhibitPin"), true).first, Json(4));
  EXPECT_EQ(normalizeFieldValue(Json("2"), Spec("mach4THCInhibitPin"), false).first, Json(2));
  // Warp9 turns an unreadable value of these two into true; otherwise their default false.
  for (std::string_view camel : {"mach4EmitM2020WorkZSync", "mach4THCInhibitActiveLow"}) {
    EXPECT_EQ(normalizeFieldValue(Json("maybe"), Spec(camel), true).first, Json(true));
    // Readable text still counts under Warp9: "off" stays false and is not overridden.
    EXPECT_EQ(normalizeFieldValue(Json("off"), Spec(camel), true).first, Json(false));
    EXPECT_EQ(normalizeFieldValue(Json("maybe"), Spec(camel), false).first, Json(false));
  }
}

TEST(DialectNormalizerTest, BooleansAndStrings) {
  struct Case {
    Json in;
    bool value;
    bool recognised;
  };
  // An unrecognised value also reports false, so the flag must be consulted to tell "off" from
  // "no". Neither "Yes" nor "no" is among the accepted words, and null and arrays are not read as
  // false.
  for (const auto& c : std::vector<Case>{{" ON ", true, true},
                                         {"Yes", false, false},
                                         {"no", false, false},
                                         {0.0, false, true},
                                         {2, true, true},
                                         {"0", false, true},
                                         {"off", false, true},
                                         {nullptr, false, false},
                                         {Json::array(), false, false}}) {
    auto [v, ok] = parseBoolValue(c.in);
    EXPECT_EQ(v, c.value) << c.in.dump();
    EXPECT_EQ(ok, c.recognised) << c.in.dump();
  }
  // This field keeps text it cannot read as it came, while the two G94 fields below replace it
  // with their defaults, true for one and false for the other.
  EXPECT_EQ(normalizeFieldValue(Json("yes"), Spec("invertMotorX"), false).first, Json("yes"));
  EXPECT_EQ(normalizeFieldValue(Json("1"), Spec("invertMotorX"), false).first, Json(true));
  EXPECT_EQ(normalizeFieldValue(Json("x"), Spec("genericG94EmitTHCLockWarning"), false).first, Json(true));
  EXPECT_EQ(normalizeFieldValue(Json("x"), Spec("genericG94DryRun"), false).first, Json(false));
  EXPECT_EQ(normalizeFieldValue(Json(" a "), Spec("thcOutputMode"), false).first, Json("a"));
  // Null is passed through for this field, whereas postProcessorId turns it into an empty string.
  EXPECT_EQ(normalizeFieldValue(Json(nullptr), Spec("thcOutputMode"), false).first, Json(nullptr));
  EXPECT_EQ(normalizeFieldValue(Json(nullptr), Spec("postProcessorId"), false).first, Json(""));
  EXPECT_EQ(normalizeFieldValue(Json(" p "), Spec("postProcessorId"), false).first, Json("p"));
  EXPECT_EQ(normalizeFieldValue(Json(7), Spec("maxVelX"), false).first, Json(7));
  // Post options must be an object; for anything like this array the flag says to leave the field
  // out.
  EXPECT_FALSE(normalizeFieldValue(Json::array(), Spec("postOptions"), false).second);
}

TEST(DialectNormalizerTest, PostOptionsKeepOnlyScalarValuesUnderTrimmedKeys) {
  // Covers each way of being dropped: an empty key, a null, an array and a nested object. The key
  // " a " survives as "a".
  Json in = {{" a ", 1}, {"", 2}, {"b", nullptr}, {"c", Json::array({1})}, {"d", {{"x", 1}}}, {"e", "t"},
             {"f", false}, {"g", 1.5}};
  Json want = {{"a", 1}, {"e", "t"}, {"f", false}, {"g", 1.5}};
  EXPECT_EQ(clonePostOptionsMap(in), want);
  // The same rules must apply when the options come in through the general entry point, with the
  // flag set to keep them.
  auto [v, keep] = normalizeFieldValue(in, Spec("postOptions"), false);
  EXPECT_TRUE(keep);
  EXPECT_EQ(v, want);
}

TEST(DialectNormalizerTest, FloatValuesFromText) {
  EXPECT_EQ(parseFloatValue(Json(" 1e3 ")), std::make_pair(1000.0, true));
  EXPECT_EQ(parseFloatValue(Json(3)), std::make_pair(3.0, true));
  // Infinite and NaN text counts as readable here, so callers that need a finite number have to
  // test for it, as the clamping of floats does. NaN is checked with isnan because it never equals
  // itself.
  EXPECT_TRUE(std::isinf(parseFloatValue(Json("Infinity")).first));
  EXPECT_TRUE(std::isnan(parseFloatValue(Json("NaN")).first));
  // A number too large for a double is refused, not turned into infinity. Hexadecimal text and
  // booleans do not count as numbers either.
  EXPECT_FALSE(parseFloatValue(Json("1e400")).second);
  EXPECT_FALSE(parseFloatValue(Json("0x10")).second);
  EXPECT_FALSE(parseFloatValue(Json(true)).second);
}

}  // namespace
}  // namespace spindrake::shopconfig
