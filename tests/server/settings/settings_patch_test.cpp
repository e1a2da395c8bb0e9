/*
 * Checks how a settings form and an optional JSON body are merged into one patch. Each row of a
 * table runs through build, which decodes the form and calls buildSettingsPatch, and then through
 * check, which compares the patch with the row's expectations. The rows pin down which spelling of
 * a field wins, which values are normalised or dropped, and when a setting is written under both
 * its snake and camel names. A row shares no state with the others, so rows can be added or moved
 * freely.
 */
#include "server/settings/settings_patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/gofmt.h"

namespace spindrake::server {
namespace {

using base::Json;

// The last member has a default, so a row may stop after `absent` and is then checked loosely. An
// empty `want` is written Json::object() because a default Json is null, which does not equal an
// empty patch.
struct PatchCase {
  std::string name;
  std::string form;  // url-encoded form fields
  std::string contentType;
  std::string body;
  Json want;                       // keys that must hold these values
  // Read only when `exact` is false, since an exact comparison already rules out extra keys.
  std::vector<std::string> absent;  // keys that must not be there
  bool exact = false;               // the patch holds exactly `want`
};

// A form that does not parse fails the expectation, but the build goes on with an empty form so
// that the remaining rows still run. Tags reported through the callback are collected only when
// the caller passes a list, which must outlive the call.
Json build(const PatchCase& c, std::vector<std::string>* tags = nullptr) {
  auto form = base::ParseQuery(c.form);
  EXPECT_TRUE(form.has_value()) << c.name;
  return buildSettingsPatch(form.value_or(base::FormValues{}), c.contentType, c.body,
                            [tags](std::string_view tag, const base::Error&) {
                              if (tags != nullptr) {
                                tags->emplace_back(tag);
                              }
                            });
}

// An exact row is settled by one comparison. Any other row may hold further keys: those in `want`
// must match and those in `absent` must be missing.
void check(const PatchCase& c, const Json& got) {
  if (c.exact) {
    EXPECT_EQ(got, c.want) << c.name << ": " << got.dump();
    return;
  }
  for (auto it = c.want.begin(); it != c.want.end(); ++it) {
    // The key is checked before it is read because `got` is const, so indexing cannot insert a
    // missing one. A failure leaves this function, and the caller's loop moves on to the next row.
    ASSERT_TRUE(got.contains(it.key())) << c.name << ": no " << it.key() << " in " << got.dump();
    EXPECT_EQ(got[it.key()], it.value()) << c.name << ": " << it.key();
  }
  for (const auto& k : c.absent) {
    EXPECT_FALSE(got.contains(k)) << c.name << ": " << k << " in " << got.dump();
  }
}

const char* kJSON = "application/json";

// Worked rows: a lone invert_motor_x_present=1 yields false under both names, since a browser
// sends nothing for an unchecked box. amperage=%2045 decodes to " 45" and is dropped, while 45
// gives 45.0. A scribe mode of chalk is unknown, and it also keeps the valid camel field after it
// from being used.
TEST(SettingsPatch, EdgeCases) {
  const std::vector<PatchCase> cases = {
      {"no known field and no body", "colour=red", "", "", Json::object(), {}, true},
      {"companion alone means unchecked",
       "invert_motor_x_present=1",
       "",
       "",
       {{"invert_motor_x", false}, {"invertMotorX", false}},
       {},
       true},
      {"3D ramp without companion: absent", "feed_rate=1000", "", "", {{"feed_rate", 1000.0}}, {}, true},
      {"3D ramp false", "enable_3d_ramp_lead_in=false", "", "",
       {{"enable_3d_ramp_lead_in", false}, {"enable3DRampLeadIn", false}}, {}},
      {"3D ramp ON", "enable_3d_ramp_lead_in=ON", "", "",
       {{"enable_3d_ramp_lead_in", true}, {"enable3DRampLeadIn", true}}, {}},
      {"empty custom label clears", "custom_part_label=", "", "",
       {{"custom_part_label", ""}, {"customPartLabel", ""}}, {}},
      {"chuck location alias", "rotary_chuck_location=MAX_X", "", "",
       {{"rotary_chuck_location", "maxX"}, {"rotaryChuckLocation", "maxX"}}, {}},
      {"chuck location unknown word", "rotary_chuck_location=left", "", "",
       {{"rotary_chuck_location", "minX"}, {"rotaryChuckLocation", "minX"}}, {}},
      {"scribe mode word", "part_label_scribe_mode=Etch", "", "",
       {{"part_label_scribe_mode", "plasma_mark"}, {"partLabelScribeMode", "plasma_mark"}}, {}},
      {"unknown scribe mode hides the second field",
       "part_label_scribe_mode=chalk&partLabelScribeMode=mark",
       "",
       "",
       Json::object(),
       {"part_label_scribe_mode", "partLabelScribeMode"}},
      {"blank before the number", "amperage=%2045", "", "", Json::object(), {"amperage"}},
      {"plain number", "amperage=45", "", "", {{"amperage", 45.0}}, {}},
      {"camel travel mode wins", "", kJSON, R"({"x_axis_travel_mode": "a", "xAxisTravelMode": "b"})",
       {{"x_axis_travel_mode", "b"}, {"xAxisTravelMode", "b"}}, {}},
      {"unit wins over units", "", kJSON, R"({"unit": "mm", "units": "in"})", {{"unit", "mm"}, {"units", "mm"}}, {}},
      {"solidId alone is not copied", "", kJSON, R"({"solidId": "s1"})", {{"solidId", "s1"}}, {"solid_id"}},
      {"solid_id is copied", "", kJSON, R"({"solid_id": "s1"})", {{"solid_id", "s1"}, {"solidId", "s1"}}, {}},
      {"yes is no boolean word here", "", kJSON, R"({"invertMotorX": "yes"})",
       {{"invertMotorX", "yes"}, {"invert_motor_x", "yes"}}, {}},
      {"zero is false", "", kJSON, R"({"invertMotorX": 0})", {{"invertMotorX", false}, {"invert_motor_x", false}}, {}},
      {"post options cleaned", "", kJSON, R"({"postOptions": {"a": 1, "b": {"c": 2}, " ": true}})",
       {{"post_options", {{"a", 1}}}}, {"postOptions"}},
      {"body that is no JSON is ignored", "amperage=45", kJSON, "amperage=60", {{"amperage", 45.0}}, {}, true},
  };
  for (const auto& c : cases) {
    check(c, build(c));
  }
}

// Where the previous table takes single oddities, this one goes by kind of field. A bad number
// lets the next spelling try: max_amperage=x with maxAmperage=65 gives 65.0. Options text does
// not: null in post_options sets nothing, although postOptions holds a valid object. 1e400 is too
// large for a double and is refused like NaN. Material keeps its outer blanks, whereas unit is
// trimmed. An amperage of 60 in the body replaces 45 from the form.
TEST(SettingsPatch, FieldKinds) {
  const std::vector<PatchCase> cases = {
      {"number words refused", "feed_rate=NaN&rapid_rate=inf&kerf_width=1e400", "", "", Json::object(), {}, true},
      {"second number field after a bad first", "max_amperage=x&maxAmperage=65", "", "", {{"max_amperage", 65.0}}, {}},
      {"both spellings of a number", "wallThickness=3.2", "", "", {{"wall_thickness", 3.2}, {"wallThickness", 3.2}}, {}},
      {"yes is not a checked box", "emit_amperage=yes", "", "", {{"emit_amperage", false}, {"emitAmperage", false}}, {}},
      {"any listed value counts", "enable_dynamic_params=1", "", "",
       {{"enable_dynamic_parameters", true}, {"enableDynamicParameters", true}}, {}},
      {"text kept as sent", "material=%20Mild%20Steel%20&x_axis_travel_mode=rotary", "", "",
       {{"material", " Mild Steel "}, {"xAxisTravelMode", "rotary"}}, {}},
      {"trimmed text", "unit=%20in%20&tip_up_avoidance_mode=%20%20", "", "", {{"unit", "in"}, {"units", "in"}},
       {"tip_up_avoidance_mode"}},
      {"blank machine id kept as sent", "machine_id=%20%20", "", "", {{"machine_id", "  "}}, {}},
      {"zone list decoded", "roller_keep_out_zones_mm=%5B%7B%22startXMm%22%3A10%2C%22endXMm%22%3A20%2C%22label%22%3A%22R1%22%7D%5D",
       "", "",
       {{"roller_keep_out_zones_mm", Json::parse(R"([{"startXMm":10.0,"endXMm":20.0,"label":"R1"}])")}}, {}},
      {"zone list that does not decode", "roller_keep_out_zones_mm=%5B1", "", "", Json::object(),
       {"roller_keep_out_zones_mm", "rollerKeepOutZonesMm"}},
      {"label from the camel field only when the snake one is absent", "customPartLabel=Q1", "", "",
       {{"custom_part_label", "Q1"}, {"customPartLabel", "Q1"}}, {}},
      {"form options cleaned", "post_options=%7B%22a%22%3A%22x%22%2C%22n%22%3Anull%7D", "", "",
       {{"post_options", {{"a", "x"}}}}, {}},
      {"options text null sets nothing", "post_options=null&postOptions=%7B%22a%22%3A1%7D", "", "", Json::object(),
       {"post_options"}},
      {"body over the form, unknown keys pass", "amperage=45", kJSON, R"({"amperage": 60, "whatever": [1]})",
       {{"amperage", 60}, {"whatever", {1}}}, {}},
      {"ramp alias fills both", "", kJSON, R"({"enable_3d_ramp": true})",
       {{"enable_3d_ramp_lead_in", true}, {"enable3DRampLeadIn", true}}, {}},
      {"body chuck location normalised", "", kJSON, R"({"rotaryChuckLocation": "maxx"})",
       {{"rotary_chuck_location", "maxX"}, {"rotaryChuckLocation", "maxX"}}, {}},
      {"JSON content type with a form only", "amperage=45", "text/plain", R"({"amperage": 60})", {{"amperage", 45.0}},
       {}},
  };
  for (const auto& c : cases) {
    check(c, build(c));
  }
}

// %5B1%5D decodes to [1], which is valid JSON but a list, so the key stays out of the patch.
TEST(SettingsPatch, FormOptionsThatAreNoObjectAreRecorded) {
  std::vector<std::string> tags;
  PatchCase c{"options list", "post_options=%5B1%5D", "", "", Json::object(), {"post_options"}};
  check(c, build(c, &tags));
  // The whole list is compared, so the tag must be reported exactly once and with no other beside
  // it.
  EXPECT_EQ(tags, std::vector<std::string>{"settings:post_options_form_decode"});
}

}  // namespace
}  // namespace spindrake::server
