/*
 * Pins the rules that turn a posted form or a JSON body into the patch the engine reads. The value
 * parsers are tested first, since the later steps give the same results for words, numbers and tab
 * ratios. Then come the steps that change a patch in place: type coercion, the rewriters and the
 * alias folding for single and batch edits. The form readers, which build a patch from posted
 * fields, come last. Most tests are tables whose rows hold an input and the wanted JSON, and the
 * rows do not depend on each other.
 */
#include "server/features/feature_patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

namespace spindrake::server {
namespace {

using base::Json;

Json J(const char* text) { return Json::parse(text); }

// A recogniser gives the canonical word, or nullopt for a word it does not know, so the caller
// decides whether to keep or drop that word. The tables must stay separate: "center" means on_line
// for the kerf side but stays center for the kerf of an open path.
TEST(FeaturePatchWordsTest, RecognisersTrimFoldCaseAndMapToCanonicalWords) {
  using Fn = std::optional<std::string> (*)(std::string_view);
  struct Case {
    Fn fn;
    std::string_view in;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {normalizeScribeMode, " Scribe ", "mark"},
           {normalizeScribeMode, "ETCH", "plasma_mark"},
           {normalizeScribeMode, "plasmamark", "plasma_mark"},
           {normalizeScribeMode, "", std::nullopt},
           {normalizeScribeTarget, "Yes", "center"},
           {normalizeScribeTarget, " OFF ", "contour"},
           {normalizeScribeTarget, "centre", "center"},
           {normalizeScribeTarget, "maybe", std::nullopt},
           {normalizeKerfSide, "center", "on_line"},
           {normalizeKerfSide, "Exterior", "outside"},
           {normalizeKerfSide, "none", "on_line"},
           {normalizeOpenPathKerf, "center", "center"},
           {normalizeOpenPathKerf, "inside", std::nullopt},
       }) {
    EXPECT_EQ(c.fn(c.in), c.want) << c.in;
  }
}

// An unknown value gives nullopt, which equals neither true nor false in these comparisons. The
// number 1 is unknown too, so it must not pass as true.
TEST(FeaturePatchValuesTest, LooseBoolTakesWordsAndBooleansOnly) {
  EXPECT_EQ(parseLooseBool(Json(true)), true);
  EXPECT_EQ(parseLooseBool(Json(" Yes ")), true);
  EXPECT_EQ(parseLooseBool(Json("off")), false);
  EXPECT_EQ(parseLooseBool(Json(1)), std::nullopt);
  EXPECT_EQ(parseLooseBool(Json(nullptr)), std::nullopt);
  EXPECT_EQ(parseLooseBool(Json("maybe")), std::nullopt);
}

TEST(FeaturePatchValuesTest, LooseFloatKeepsParseFloatParityWhileFiniteFloatRefusesNaNAndInf) {
  struct Case {
    Json in;
    std::optional<double> loose;  // NaN is checked apart
    bool looseNaN;
    std::optional<double> finite;
  };
  const double inf = HUGE_VAL;
  // Both parsers see the same input; the finite one also refuses infinity and NaN. Text is trimmed
  // first. A hex number needs a binary exponent: 0x1p-2 is 1 times 2 to the power -2, so 0.25,
  // while 0x10 is refused. One underscore between digits is allowed, two in a row are not. 1e400
  // is too large for a double and is refused instead of becoming infinity.
  for (const Case& c : std::initializer_list<Case>{
           {Json(" 2.5 "), 2.5, false, 2.5},
           {Json("+1"), 1.0, false, 1.0},
           {Json("Inf"), inf, false, std::nullopt},
           {Json("-infinity"), -inf, false, std::nullopt},
           {Json("nan"), std::nullopt, true, std::nullopt},
           {Json("+nan"), std::nullopt, false, std::nullopt},
           {Json("0x1p-2"), 0.25, false, 0.25},
           {Json("0x10"), std::nullopt, false, std::nullopt},
           {Json("1_000.5"), 1000.5, false, 1000.5},
           {Json("1__0"), std::nullopt, false, std::nullopt},
           {Json("1e400"), std::nullopt, false, std::nullopt},
           {Json("abc"), std::nullopt, false, std::nullopt},
           {Json(3), 3.0, false, 3.0},
           {Json(-2.25), -2.25, false, -2.25},
           {Json(true), std::nullopt, false, std::nullopt},
           {Json::array({1}), std::nullopt, false, std::nullopt},
       }) {
    auto loose = parseLooseFloat(c.in);
    // NaN is not equal to itself, so comparing it with EXPECT_EQ would fail even when the parser
    // is right; these rows go through isnan.
    if (c.looseNaN) {
      ASSERT_TRUE(loose) << c.in.dump();
      EXPECT_TRUE(std::isnan(*loose)) << c.in.dump();
    } else {
      EXPECT_EQ(loose, c.loose) << c.in.dump();
    }
    EXPECT_EQ(parseFiniteFloat(c.in), c.finite) << c.in.dump();
  }
}

// Folding keeps the part above the next lower whole number: 1.25 gives 0.25, -0.25 gives 0.75 and
// 3 gives 0. The result lies in [0, 1), with 1 itself left out.
TEST(FeaturePatchValuesTest, TabRatiosFoldOntoTheUnitInterval) {
  EXPECT_EQ(normalizeTabRatio(1.25), 0.25);
  EXPECT_EQ(normalizeTabRatio(-0.25), 0.75);
  EXPECT_EQ(normalizeTabRatio(3), 0.0);
  // Adding 1 to -1e-20 rounds to exactly 1.0 in a double, which is outside the range, so the
  // result has to come back to 0.
  auto tiny = normalizeTabRatio(-1e-20);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0.0);
  // -0.0 equals 0.0, so the comparison above cannot notice a negative zero; the sign has to be
  // looked at separately.
  EXPECT_FALSE(std::signbit(*tiny));
  auto negZero = normalizeTabRatio(-0.0);
  ASSERT_TRUE(negZero);
  EXPECT_FALSE(std::signbit(*negZero));
  EXPECT_EQ(normalizeTabRatio(std::nan("")), std::nullopt);
  EXPECT_EQ(normalizeTabRatio(HUGE_VAL), std::nullopt);

  // Entries that are blank, not numeric or NaN are skipped, and the rest are folded one by one.
  // Order and duplicates stay: the second 0.1 is still there at the end.
  EXPECT_EQ(parseCommaTabPositions("0.1, 1.25, x, -0.25,,nan, 0.1"), (std::vector<double>{0.1, 0.25, 0.75, 0.1}));
  EXPECT_TRUE(parseCommaTabPositions("").empty());
  EXPECT_EQ(normalizeTabPositionsAny(J(R"([0.5, "1.5", "x", null])")), (std::vector<double>{0.5, 0.5}));
  // Anything that is neither a list nor a text yields no positions, not an error.
  EXPECT_TRUE(normalizeTabPositionsAny(Json(5)).empty());
  EXPECT_TRUE(normalizeTabPositionsAny(Json::object()).empty());
}

TEST(FeaturePatchValuesTest, FirstNonEmptyFormJudgesEachFieldByItsFirstValue) {
  base::FormValues form{{"a", {"  ", "late"}}, {"b", {" x "}}, {"c", {"y"}}};
  // The first value of "a" is blank, so "a" is passed over and its second value "late" is not
  // looked at; "b" then gives " x ", trimmed.
  EXPECT_EQ(firstNonEmptyForm(form, {"a", "b", "c"}), "x");
  EXPECT_EQ(firstNonEmptyForm(form, {"missing", "a"}), "");
  // A value too long for the small-string buffer lives on the heap: read
  // after its copy is gone, it would be freed memory.
  const std::string longID(200, 's');
  base::FormValues big{{"solid_id", {"  " + longID + "  "}}};
  EXPECT_EQ(firstNonEmptyForm(big, {"solid_id"}), longID);
}

// Values the engine reads must have the kind it reads them as: loose forms
// are put in their kind, anything else is refused naming the field.
TEST(FeaturePatchTypesTest, LooseValuesAreCoercedAndWrongKindsNamed) {
  // Each row sets either want or fault and leaves the other null, which tells the loop which
  // outcome to expect.
  struct Case {
    const char* in;
    const char* want;   // the patch afterwards, when accepted
    const char* fault;  // the message, when refused
  };
  // Null and unknown keys pass unchanged. 4.0 counts as a whole number, 2.5 does not. A fault
  // inside an object names the dotted path, such as "tabs.count". Text for manual_positions is
  // refused here although applyFeaturePatchRewriters below accepts it and makes a list of it, so
  // the order of the two steps matters.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"feed_rate": "12.5", "enabled": "on", "tabs": {"count": "3", "manual_positions": ["0.5"]}})",
            R"({"feed_rate": 12.5, "enabled": true, "tabs": {"count": 3, "manual_positions": [0.5]}})", nullptr},
           {R"({"feed_rate": null, "some_future_key": [1, {"a": 2}], "lead_in": {"strategy": "hook"}})",
            R"({"feed_rate": null, "some_future_key": [1, {"a": 2}], "lead_in": {"strategy": "hook"}})", nullptr},
           {R"({"tabs": {"count": 4.0}})", R"({"tabs": {"count": 4}})", nullptr},
           {R"({"feed_rate": "fast"})", nullptr, R"("feed_rate" must be a number)"},
           {R"({"feed_rate": "NaN"})", nullptr, R"("feed_rate" must be a number)"},
           {R"({"lead_in": {"arc_radius": [1]}})", nullptr, R"("lead_in.arc_radius" must be a number)"},
           {R"({"lead_out": 3})", nullptr, R"("lead_out" must be an object)"},
           {R"({"tabs": {"count": 2.5}})", nullptr, R"("tabs.count" must be a whole number)"},
           {R"({"tabs": {"manual_positions": "0.5"}})", nullptr, R"("tabs.manual_positions" must be a list of numbers)"},
           {R"({"enabled": "perhaps"})", nullptr, R"("enabled" must be true or false)"},
           {R"({"solid_id": 7})", nullptr, R"("solid_id" must be a text)"},
           {R"({"feature_ids": ["a", 2]})", nullptr, R"("feature_ids" must be a list of texts)"},
           {R"({"manual_pierce_point": {"x": 1, "y": "up"}})", nullptr, R"("manual_pierce_point.y" must be a number)"},
       }) {
    Json patch = J(c.in);
    // The patch is changed in place. After a refusal only the message is checked, so do not count
    // on what the patch then holds.
    auto fault = coerceFeaturePatchTypes(patch);
    if (c.fault != nullptr) {
      EXPECT_EQ(fault, std::optional<std::string>(c.fault)) << c.in;
    } else {
      EXPECT_EQ(fault, std::nullopt) << c.in;
      EXPECT_EQ(patch, J(c.want)) << c.in;
    }
  }
}

// Each rewriter applied in the callers' order, from patch to patch.
TEST(FeaturePatchRewritersTest, PatchesBecomeCanonical) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // A camelCase key usually replaces its snake_case twin and disappears: "exterior" beats "inside"
  // and becomes outside. It gives way when it is blank or not a string, and for the pierce ratio
  // the snake key wins, 0.2 over 0.9. Unknown kerf words are kept, but an unreadable pierce ratio,
  // reset flag or bevel mode is removed. A pierce point needs both x and y, and loses other
  // members such as z.
  for (const Case& c : std::initializer_list<Case>{
           {"unknown camel kerf side kept trimmed", R"({"kerfSide": "  Sideways ", "kerf_side": "inside"})",
            R"({"kerf_side": "Sideways"})"},
           {"unknown snake kerf side kept", R"({"kerf_side": "Sideways"})", R"({"kerf_side": "Sideways"})"},
           {"camel kerf side replaces snake", R"({"kerfSide": "exterior", "kerf_side": "inside"})",
            R"({"kerf_side": "outside"})"},
           {"blank camel kerf leaves snake", R"({"openPathKerf": " ", "open_path_kerf": "LEFT"})",
            R"({"open_path_kerf": "LEFT"})"},
           {"snake open-path kerf canonical", R"({"open_path_kerf": " Right"})", R"({"open_path_kerf": "right"})"},
           {"non-string camel kerf stays", R"({"kerfSide": 3, "kerf_side": "Interior"})",
            R"({"kerfSide": 3, "kerf_side": "inside"})"},
           {"pierce ratio from camel text", R"({"manualPierceRatio": "0.4"})", R"({"manual_pierce_ratio": 0.4})"},
           {"snake pierce ratio wins", R"({"manualPierceRatio": 0.9, "manual_pierce_ratio": "0.2"})",
            R"({"manual_pierce_ratio": 0.2})"},
           {"bad pierce ratio removed", R"({"manual_pierce_ratio": "abc"})", R"({})"},
           {"NaN pierce ratio removed", R"({"manual_pierce_ratio": "NaN"})", R"({})"},
           {"pierce point only x and y", R"({"manual_pierce_point": {"x": "12", "y": 3, "z": 1}})",
            R"({"manual_pierce_point": {"x": 12, "y": 3}})"},
           {"pierce point without y removed", R"({"manualPiercePoint": {"x": 12}})", R"({})"},
           {"reset flag word", R"({"resetManualPierce": "yes"})", R"({"reset_manual_pierce": true})"},
           {"reset flag unknown removed", R"({"reset_manual_pierce": 1})", R"({})"},
           {"tab positions text", R"({"tabs": {"manualPositions": "0.1, 1.25, x, -0.25", "widthMm": 3}})",
            R"({"tabs": {"manual_positions": [0.1, 0.25, 0.75], "width_mm": 3}})"},
           {"tab positions of a number", R"({"tabs": {"manual_positions": 5, "enabled": "on", "count": 3}})",
            R"({"tabs": {"manual_positions": [], "enabled": true, "count": 3}})"},
           {"eccentric flat words, camel last", R"({"eccentric_enabled": "yes", "eccentricEnabled": "no"})",
            R"({"eccentric_cutting": {"enabled": false}})"},
           {"eccentric flat angle NaN dropped", R"({"eccentric_max_bevel_angle": "NaN"})", R"({})"},
           {"bevel mode zero bevel", R"({"bevel_mode": "Zero_Bevel"})",
            R"({"zero_bevel": {"enabled": true}, "eccentric_cutting": {"enabled": false}})"},
           {"bevel mode square", R"({"bevelMode": "square", "zero_bevel": {"intensity": 0.3}})",
            R"({"zero_bevel": {"enabled": false, "intensity": 0.3}, "eccentric_cutting": {"enabled": false}})"},
           {"bevel mode unknown removed", R"({"bevel_mode": "wavy"})", R"({})"},
           {"bevel mode eccentric beats zero bevel", R"({"bevelMode": "eccentric", "zero_bevel": {"enabled": true}})",
            R"({"eccentric_cutting": {"enabled": true}, "zero_bevel": {"enabled": false}})"},
           {"camel eccentric object switches zero bevel off",
            R"({"eccentricCutting": {"enabled": "on", "maxBevelAngle": "30"},
                "zero_bevel": {"enabled": true, "intensity": 0.5}})",
            R"({"eccentric_cutting": {"enabled": true, "max_bevel_angle": 30},
                "zero_bevel": {"enabled": false, "intensity": 0.5}})"},
           {"zeroBevel object adopted", R"({"zeroBevel": {"fade_angle": 10}, "bevel_mode": "off"})",
            R"({"zero_bevel": {"fade_angle": 10, "enabled": false}, "eccentric_cutting": {"enabled": false}})"},
           {"empty eccentric object stays", R"({"eccentric_cutting": {}})", R"({"eccentric_cutting": {}})"},
           {"unknown eccentric values stay", R"({"eccentric_cutting": {"enabled": "maybe", "max_bevel_angle": "Inf"}})",
            R"({"eccentric_cutting": {"enabled": "maybe", "max_bevel_angle": "Inf"}})"},
       }) {
    Json patch = J(c.in);
    // A bevel mode becomes two switches, zero_bevel and eccentric_cutting: choosing one turns the
    // other off, and "square" or "off" clears both. Settings beside the switch survive, such as
    // intensity 0.3. If both end up on, eccentric wins. The flat eccentric keys are moved into the
    // object with the camel one written last, so "yes" followed by "no" ends as false.
    applyFeaturePatchRewriters(patch);
    EXPECT_EQ(patch, J(c.want)) << c.name << ": " << patch.dump();
  }
  // A body that is not an object passes through unchanged, without an exception.
  Json notObject = Json::array({1});
  applyFeaturePatchRewriters(notObject);
  EXPECT_EQ(notObject, Json::array({1}));
}

TEST(FeaturePatchFoldTest, SingleEditAliases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Precedence differs by field. A recognised scribeTarget or scribeMode replaces the snake value,
  // while an unknown one is dropped and leaves "Centre" as it was written. solidId is used only
  // when solid_id is blank or absent, and cornerLoop only when corner_loop is absent. For the
  // scribe target, true means center and false means contour.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"scribeTarget": true})", R"({"scribe_target": "center"})"},
           {R"({"scribeTarget": "nope", "scribe_target": "Centre"})", R"({"scribe_target": "Centre"})"},
           {R"({"scribe_target": false})", R"({"scribe_target": "contour"})"},
           {R"({"scribeMode": "Etch", "scribe_mode": "cut"})", R"({"scribe_mode": "plasma_mark"})"},
           {R"({"scribe_mode": "SCRIBE"})", R"({"scribe_mode": "mark"})"},
           {R"({"solidId": " s2 ", "solid_id": " "})", R"({"solid_id": "s2"})"},
           {R"({"solidId": "s2", "solid_id": "s1"})", R"({"solid_id": "s1"})"},
           {R"({"cornerLoop": true, "corner_loop": false})", R"({"corner_loop": false})"},
           {R"({"cornerLoop": true})", R"({"corner_loop": true})"},
       }) {
    Json patch = J(c.in);
    foldFeatureAliases(patch);
    EXPECT_EQ(patch, J(c.want)) << c.in << " -> " << patch.dump();
  }
}

TEST(FeaturePatchFoldTest, BatchAliasesFoldLeadValuesAndCanonicaliseStrategies) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The lead values are copied into lead_in or lead_out and the flat keys stay where they were, so
  // the wanted patches hold both. The camel key wins: earlyTorchOutMm 2 beats early_torch_out_mm
  // 1. A distance given as text, "3", is not folded. Strategies change from snake to camel
  // spelling in any letter case, so "Edge_Start" becomes edgeStart, while "spiral" stays.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"feature_ids": ["f1"], "enable3DRamp": true})",
            R"({"feature_ids": ["f1"], "enable3DRamp": true, "lead_in": {"enable_3d_ramp": true}})"},
           {R"({"enable_3d_ramp": false, "enable3DRamp": true, "leadIn": {"strategy": "hook"}})",
            R"({"enable_3d_ramp": false, "enable3DRamp": true, "leadIn": {"strategy": "hook"},
                "lead_in": {"strategy": "hook", "enable_3d_ramp": true}})"},
           {R"({"earlyTorchOutMm": 2, "early_torch_out_mm": 1, "lead_out": {"strategy": "rotational_arc"}})",
            R"({"earlyTorchOutMm": 2, "early_torch_out_mm": 1,
                "lead_out": {"strategy": "rotationalArc", "early_torch_out_mm": 2}})"},
           {R"({"early_torch_out_mm": "3"})", R"({"early_torch_out_mm": "3"})"},
           {R"({"lead_in": {"strategy": "tangent_arc"}})", R"({"lead_in": {"strategy": "tangentArc"}})"},
           {R"({"lead_in": {"strategy": "center_pierce"}})", R"({"lead_in": {"strategy": "centerPierce"}})"},
           {R"({"lead_in": {"strategy": "Edge_Start"}})", R"({"lead_in": {"strategy": "edgeStart"}})"},
           {R"({"lead_in": {"strategy": "spiral"}})", R"({"lead_in": {"strategy": "spiral"}})"},
           {R"({"cornerLoop": false, "scribeTarget": "yes"})", R"({"corner_loop": false, "scribe_target": "center"})"},
       }) {
    Json patch = J(c.in);
    foldBatchFeatureAliases(patch);
    EXPECT_EQ(patch, J(c.want)) << c.in << " -> " << patch.dump();
  }
}

// Builds a request's fields: form holds the body's values followed by the query's under the same
// name, and query holds the query's alone. A reader that judges a field by its first value
// therefore sees the body's before the query's.
FeatureFormInput formOf(std::initializer_list<std::pair<std::string, std::string>> fields,
                        base::FormValues query = {}) {
  FeatureFormInput in;
  for (const auto& [k, v] : fields) {
    in.form[k].push_back(v);
  }
  for (const auto& [k, vs] : query) {
    auto& dst = in.form[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  // Moved last, because the loop above still reads query.
  in.query = std::move(query);
  return in;
}

// The single edit's form table. What the page's row posts is checked at the
// engine by the integration tests; these cases pin the rules one by one.
TEST(FeaturePatchFormTest, SingleEditFormRules) {
  // A browser leaves an unticked box out of its post, so even an empty form writes these two
  // groups as switched off. Boxes such as corner_loop are written as false only when their
  // _present companion is posted.
  const Json defaults = J(R"({"zero_bevel": {"enabled": false}, "tabs": {"enabled": false, "count": 4, "width_mm": 4}})");
  struct Case {
    const char* name;
    FeatureFormInput in;
    const char* want;  // merged over the defaults
  };
  // Replaces whole top-level members and does not merge deeper, so a row that touches tabs has to
  // spell out enabled, count and width_mm as well.
  auto merged = [&](const char* extra) {
    Json out = defaults;
    // Held in a variable because items() only refers to the object; a temporary would be gone
    // while the loop runs.
    const Json more = J(extra);
    for (const auto& [k, v] : more.items()) {
      out[k] = v;
    }
    return out;
  };
  // The tab count is held within 2 to 8: 1 becomes 2, 12 becomes 8, and text falls back to 4. A
  // width of -1 falls back to 4 too. Intensity is a percentage throughout, so 35 gives 0.35 and 1
  // gives 0.01, not 1. The feed rate " 5" is left out because it is not trimmed, whereas the
  // pierce ratio " 0.3 " is. A lead-in strategy also brings enable_3d_ramp, false unless posted.
  std::vector<Case> cases = {
      {"nothing", formOf({}), "{}"},
      {"tab counts clamp", formOf({{"tabs_count", "1"}}), R"({"tabs": {"enabled": false, "count": 2, "width_mm": 4}})"},
      {"tab count above eight", formOf({{"tabs_count", "12"}, {"tabs_enabled", "on"}}),
       R"({"tabs": {"enabled": true, "count": 8, "width_mm": 4}})"},
      {"tab count text defaults", formOf({{"tabs_count", "many"}, {"tabs_width_mm", "-1"}}),
       R"({"tabs": {"enabled": false, "count": 4, "width_mm": 4}})"},
      {"tab count kept", formOf({{"tabs_count", "+6"}, {"tabs_width_mm", "2.5"}}),
       R"({"tabs": {"enabled": false, "count": 6, "width_mm": 2.5}})"},
      {"intensity is percent", formOf({{"zero_bevel_intensity", "35"}, {"zero_bevel_enabled", "on"}}),
       R"({"zero_bevel": {"enabled": true, "intensity": 0.35}})"},
      {"one percent stays one percent", formOf({{"zero_bevel_intensity", "1"}}),
       R"({"zero_bevel": {"enabled": false, "intensity": 0.01}})"},
      {"numbers not trimmed, NaN and Inf left out",
       formOf({{"feed_rate", " 5"}, {"eccentric_max_bevel_angle", "NaN"}, {"lead_in_arc_radius", "Inf"},
               {"zero_bevel_fade_angle", "1e400"}}),
       "{}"},
      {"lead-in words", formOf({{"lead_in_strategy", " normal "}}),
       R"({"lead_in": {"strategy": "linear", "enable_3d_ramp": false}})"},
      {"edge start any case", formOf({{"lead_in_strategy", "Edge_Start"}, {"enable_3d_ramp", "on"}}),
       R"({"lead_in": {"strategy": "edgeStart", "enable_3d_ramp": true}})"},
      {"capitalised Normal unchanged", formOf({{"lead_in_strategy", "Normal"}}),
       R"({"lead_in": {"strategy": "Normal", "enable_3d_ramp": false}})"},
      {"integers with sign", formOf({{"lead_in_center_pierce_steps", "+5"}, {"lead_in_spiral_steps", "2.5"}}),
       R"({"lead_in": {"center_pierce_steps": 5}})"},
      {"early torch-out on without distance", formOf({{"enable_early_torch_out", "on"}, {"early_torch_out_mm", "0"}}),
       R"({"lead_out": {"early_torch_out_mm": 1.0}})"},
      {"early torch-out on with second distance",
       formOf({{"lead_out_enable_early_torch_out", "true"}, {"early_torch_out_mm", "0"},
               {"lead_out_early_torch_out_mm", "2.5"}}),
       R"({"lead_out": {"early_torch_out_mm": 2.5}})"},
      {"early torch-out unchecked", formOf({{"enable_early_torch_out", ""}, {"early_torch_out_mm", "3"}}),
       R"({"lead_out": {"early_torch_out_mm": 0.0}})"},
      {"lead-out strategy raw, distance zero", formOf({{"lead_out_strategy", " circular"}}),
       R"({"lead_out": {"strategy": " circular", "early_torch_out_mm": 0.0}})"},
      {"distance alone", formOf({{"early_torch_out_mm", "-2"}}), R"({"lead_out": {"early_torch_out_mm": -2.0}})"},
      {"checkbox companions",
       formOf({{"eccentric_enabled_present", "true"}, {"eccentric_invert_direction_present", "true"},
               {"corner_loop_present", "true"}, {"feature_enabled_present", "true"},
               {"zero_bevel_cope_or_fishmouth_present", "true"}}),
       R"({"eccentric_cutting": {"enabled": false, "invert_direction": false}, "corner_loop": false,
           "enabled": false, "zero_bevel": {"enabled": false, "is_cope_or_fishmouth": false}})"},
      {"scribe words", formOf({{"scribe_mode", "etch"}, {"scribe_target", "nope"}, {"scribe_target_present", "true"}}),
       R"({"scribe_mode": "plasma_mark", "scribe_target": "contour"})"},
      {"kerf words", formOf({{"kerf_side", "Exterior"}, {"openPathKerf", "LEFT"}, {"open_path_kerf", " "}}),
       R"({"kerf_side": "outside", "open_path_kerf": "left"})"},
      {"manual pierce", formOf({{"manualPierceRatio", " 0.3 "}, {"manual_pierce_x", "4"}, {"manualPierceY", "5"}}),
       R"({"manual_pierce_ratio": 0.3, "manual_pierce_point": {"x": 4.0, "y": 5.0}})"},
      {"manual pierce needs both coordinates and finite", formOf({{"manual_pierce_x", "4"}, {"manual_pierce_ratio", "inf"}}),
       "{}"},
      {"tab positions", formOf({{"tabs_manual_positions", ""}, {"tabsManualPositions", "0.5,1.5"}}),
       R"({"tabs": {"enabled": false, "count": 4, "width_mm": 4, "manual_positions": [0.5, 0.5]}})"},
      {"solid id from query when the body's is blank", formOf({{"solid_id", " "}}, {{"solidId", {" s9 "}}}),
       R"({"solid_id": "s9"})"},
      {"bevel mode", formOf({{"bevel_mode", " "}, {"bevelMode", " eccentric "}}), R"({"bevel_mode": "eccentric"})"},
  };
  // Early torch-out has a switch and two distance fields. Switched on, it takes the distance that
  // is above zero, 2.5 in the row with two, or 1.0 if there is none. Posted but empty, the switch
  // writes 0.0 even beside a distance of 3. With no switch a distance passes as it is, even -2.
  for (const Case& c : cases) {
    EXPECT_EQ(featurePatchFromForm(c.in, false), merged(c.want)) << c.name << ": " << featurePatchFromForm(c.in, false).dump();
  }
}

TEST(FeaturePatchFormTest, JsonRequestsWriteNoCheckboxDefaults) {
  // The second argument marks a JSON request. Its absent fields must stay absent, since a default
  // would switch off something the request never mentioned; tabs_count=3 thus yields the count
  // alone.
  EXPECT_EQ(featurePatchFromForm(formOf({}), true), Json::object());
  EXPECT_EQ(featurePatchFromForm(formOf({}, {{"tabs_count", {"3"}}}), true), J(R"({"tabs": {"count": 3}})"));
  EXPECT_EQ(featurePatchFromForm(formOf({{"zero_bevel_enabled", "on"}}), true), J(R"({"zero_bevel": {"enabled": true}})"));
}

TEST(FeaturePatchFormTest, BatchFormRules) {
  struct Case {
    const char* name;
    FeatureFormInput in;
    const char* want;
  };
  FeatureFormInput ids;
  // The three spellings are read in this order, split at commas and trimmed, and blank pieces are
  // dropped, so the result is a, b, c, d.
  ids.form = {{"feature_ids", {"a, b", ""}}, {"feature_ids[]", {"c"}}, {"featureIds", {" ,d"}}};
  // An empty batch form gives an empty patch, unlike the single edit, so features are not changed
  // in ways nobody asked for. One tab field still writes the whole tabs group, with the same
  // limits of 2 and 8, but an intensity comes without enabled. The lead-out strategy is made
  // canonical here, "normal" to linear, where the single edit keeps it raw.
  std::vector<Case> cases = {
      {"nothing mentioned", formOf({{"feed_rate", "x"}}), "{}"},
      {"ids from three fields", ids, R"({"feature_ids": ["a", "b", "c", "d"]})"},
      {"tab counts clamp", formOf({{"tabs_count", "12"}}), R"({"tabs": {"enabled": false, "count": 8, "width_mm": 4}})"},
      {"tab count zero clamps", formOf({{"tabs_count", "0"}}), R"({"tabs": {"enabled": false, "count": 2, "width_mm": 4}})"},
      {"tab count text defaults", formOf({{"tabs_count", "x"}}), R"({"tabs": {"enabled": false, "count": 4, "width_mm": 4}})"},
      {"intensity without enabled", formOf({{"zero_bevel_intensity", "50"}}), R"({"zero_bevel": {"intensity": 0.5}})"},
      {"lead words canonical",
       formOf({{"lead_in_strategy", " tangent_arc "}, {"lead_out_strategy", "normal"}, {"arc_radius", "2"}}),
       R"({"lead_in": {"strategy": "tangentArc", "arc_radius": 2.0}, "lead_out": {"strategy": "linear"}})"},
      {"early torch-out trimmed", formOf({{"early_torch_out_mm", " "}, {"earlyTorchOutMm", " 1.5 "}}),
       R"({"lead_out": {"early_torch_out_mm": 1.5}})"},
      {"early torch-out Inf left out", formOf({{"early_torch_out_mm", "Inf"}}), "{}"},
      {"ramp and eccentric", formOf({{"enable3DRamp", "1"}, {"eccentric_max_bevel_angle", "20"}}),
       R"({"lead_in": {"enable_3d_ramp": true}, "eccentric_cutting": {"max_bevel_angle": 20.0}})"},
      {"solid id from query", formOf({}, {{"solid_id", {" s2 "}}}), R"({"solid_id": "s2"})"},
      {"enabled and scribe", formOf({{"enabled", "false"}, {"scribeMode", "score"}}),
       R"({"enabled": false, "scribe_mode": "plasma_mark"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(batchFeaturePatchFromForm(c.in), J(c.want)) << c.name << ": " << batchFeaturePatchFromForm(c.in).dump();
  }
}

}  // namespace
}  // namespace spindrake::server
