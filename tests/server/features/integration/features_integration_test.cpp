// Feature edits through the real route table against the stand-in engine:
// the patch the engine receives for the page's own row form, JSON bodies,
// the answers' formats, batch edits and the pending G-code cancel.

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/text_space.h"
#include "support/app_standin.h"
#include "app/session_workflows.h"
#include "server/diag_log.h"
#include "server/handlers.h"

namespace spindrake::testsupport {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The two ids are spelled out again inside kFeaturesFeaturePath and in many literal paths, forms
// and expected patches further down, so a renamed session or feature has to be changed in all of
// them together.
constexpr const char* kFeaturesSession = "fx-rect-tube";
constexpr const char* kFeature = "f-hole-1";
constexpr const char* kFeaturesFeaturePath = "/process/fx-rect-tube/feature/f-hole-1";
constexpr const char* kFormType = "application/x-www-form-urlencoded";

// Undoes HTML escaping in one pass: text produced by a decoded entity is not scanned again, so
// "&amp;lt;" comes out as "&lt;" and not as "<". That keeps a value that was escaped once equal to
// what a browser would read from the markup.
std::string decodeEntities(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    auto semi = s.find(';', i);
    // A name between the ampersand and the semicolon may have at most seven characters. A
    // semicolon further away is taken to belong to later text, so the ampersand stands for itself
    // and the scan goes on with the next character.
    if (semi == std::string::npos || semi - i > 8) {
      out += '&';  // a bare ampersand
      continue;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") {
      out += '&';
    } else if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "quot") {
      out += '"';
    } else if (!ent.empty() && ent[0] == '#') {
      // Numeric references are read as decimal and give a single char: for "&#39;" the name is
      // "#39", the digits are "39" and the result is an apostrophe.
      out += static_cast<char>(std::stoi(ent.substr(1)));
    } else {
      // A name outside the short list is put back as it was, with its ampersand and semicolon, so
      // no text is lost.
      out += '&' + ent + ';';
    }
    // Stops on the semicolon, not behind it, because the loop's own increment takes the last step.
    i = semi;
  }
  return out;
}

// Hand-written scanners rather than std::regex: libstdc++'s matcher recurses
// once per character and overflows the stack on the long tab-position
// values (under the address sanitizer's larger frames).
bool isAttrNameChar(char c) {
  // The cast is needed because isalpha is undefined for negative values, which a plain char above
  // ASCII can have. Digits are not in the set, so a name ends at the first one.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
}

// Takes the text after the element name and starts a new attribute only behind white space. An
// attribute without a quoted value, such as checked or disabled, is kept with an empty string, so
// callers test for it with contains() and not by its value.
std::map<std::string, std::string> attributesOf(const std::string& tag) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < tag.size()) {
    if (!std::isspace(static_cast<unsigned char>(tag[i++]))) {
      continue;
    }
    const std::size_t start = i;
    while (i < tag.size() && isAttrNameChar(tag[i])) {
      ++i;
    }
    if (i == start) {
      continue;
    }
    // The reference creates the entry before any value is seen, which is what records bare
    // attributes. When a name comes twice with quoted values, the later value replaces the earlier
    // one.
    std::string& value = out[tag.substr(start, i - start)];
    if (i + 1 < tag.size() && tag[i] == '=' && tag[i + 1] == '"') {
      const auto close = tag.find('"', i + 2);
      if (close != std::string::npos) {
        value = decodeEntities(tag.substr(i + 2, close - i - 2));
        // Jumps over the whole quoted value, so that spaces inside it do not start new attributes.
        // The character after the closing quote is then looked at as a possible separator.
        i = close + 1;
      }
    }
  }
  return out;
}

// The value of the first `<option value="…" selected>` in a select's body.
std::optional<std::string> selectedOption(const std::string& body) {
  static constexpr std::string_view kOpen = "<option value=\"";
  for (auto at = body.find(kOpen); at != std::string::npos; at = body.find(kOpen, at + 1)) {
    const auto start = at + kOpen.size();
    const auto close = body.find('"', start);
    if (close == std::string::npos) {
      break;
    }
    // The 11 characters are the closing quote, a space, the word selected and the bracket, so the
    // option matches only when selected follows the value directly. The value is returned still
    // escaped, and rowFormFields decodes it.
    if (body.compare(close, 11, "\" selected>") == 0) {
      return body.substr(start, close - start);
    }
  }
  return std::nullopt;
}

// What a browser posts for the row's form: the successful controls that
// belong to form-{id} (by their form attribute or inside the form element),
// in document order.
std::vector<std::pair<std::string, std::string>> rowFormFields(const std::string& html, const std::string& id) {
  const std::string formID = "form-" + id;
  // When the form element is not found, both positions are npos and no control counts as inside
  // it. Only controls that name the form in their own form attribute are then collected.
  const auto formStart = html.find("<form id=\"" + formID + "\"");
  const auto formEnd = html.find("</form>", formStart);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto pos = html.find('<'); pos != std::string::npos; pos = html.find('<', pos + 1)) {
    std::string kind;
    for (const char* k : {"input", "select"}) {
      const std::size_t n = std::char_traits<char>::length(k);
      // The character after the element name must end it, so a longer name that merely begins with
      // input or select is not taken. Closing tags do not match either, since a slash follows
      // their opening bracket.
      if (html.compare(pos + 1, n, k) == 0 && pos + 1 + n < html.size() &&
          !std::isalnum(static_cast<unsigned char>(html[pos + 1 + n])) && html[pos + 1 + n] != '_') {
        kind = k;
      }
    }
    // The tag is cut at the first closing bracket, which relies on attribute values carrying that
    // character in escaped form. Elements of other kinds get npos here and are skipped by the
    // check that follows.
    const auto close = kind.empty() ? std::string::npos : html.find('>', pos);
    if (close == std::string::npos) {
      continue;
    }
    const auto attrStart = pos + 1 + kind.size();
    auto attrs = attributesOf(html.substr(attrStart, close - attrStart));
    const bool inside = pos > formStart && pos < formEnd;
    // Looking up "form" adds an empty entry when the attribute is absent, which can never equal
    // formID. A control without a name or with disabled is left out even when it belongs to the
    // form, as a browser would do.
    if (!attrs.contains("name") || attrs.contains("disabled") || (attrs["form"] != formID && !inside)) {
      continue;
    }
    if (kind == "select") {
      const auto end = html.find("</select>", pos);
      // The search is limited to this select's own options by cutting at its end tag. A select
      // with no option marked as selected adds no field at all.
      if (auto value = selectedOption(html.substr(pos, end - pos))) {
        out.emplace_back(attrs["name"], decodeEntities(*value));
      }
      continue;
    }
    // An unticked checkbox is not posted, so the server sees a missing field and not a false one.
    // A ticked one without a value attribute is posted as "on" by the fallback below.
    if (attrs["type"] == "checkbox" && !attrs.contains("checked")) {
      continue;
    }
    out.emplace_back(attrs["name"], attrs.contains("value") ? attrs["value"] : "on");
  }
  return out;
}

// Keeps the given order and writes a repeated name as separate pairs, because the server should
// get the body a browser would send. Names are escaped as well as values.
std::string encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += (out.empty() ? "" : "&") + base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return out;
}

// The form with `name` set to `value` (added when absent), or removed when
// `value` is none.
std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> fields,
                                                      const std::string& name, std::optional<std::string> value) {
  // The fields come in by value, so the caller's form stays as it was. Only the first field of the
  // name is kept and rewritten in place: a=1, b=2, a=3 with a set to 9 becomes a=9, b=2.
  bool found = false;
  for (auto it = fields.begin(); it != fields.end();) {
    if (it->first == name) {
      if (!value || found) {
        // erase() hands back the position of the next field, so the increment at the end of the
        // loop must be skipped or that field would go unchecked.
        it = fields.erase(it);
        continue;
      }
      it->second = *value;
      found = true;
    }
    ++it;
  }
  if (value && !found) {
    fields.emplace_back(name, *value);
  }
  return fields;
}

// GoogleTest builds a new fixture object for each test, so each test has its own application and
// engine. Within one test the edits add up in that engine, and later steps often build on earlier
// ones.
class FeatureEditTest : public ::testing::Test {
 protected:
  // The row as the page shows it: rendered by the edit itself, drawer open.
  std::string renderedRow() {
    // A JSON edit naming nothing changes nothing; the query is part of the form.
    auto res = app_.Client().Put(std::string(kFeaturesFeaturePath) + "?drawer_open=true&feature_selected=true", "{}",
                                 "application/json");
    // EXPECT is used here because GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }

  // Gives the newest record the engine holds, whichever request caused it, so it has to be read
  // right after the edit under test. It is empty when no patch was recorded.
  std::optional<standin::FeaturePatchRecord> lastPatch() {
    auto all = app_.engine().controls().FeaturePatches();
    if (all.empty()) {
      return std::nullopt;
    }
    return all.back();
  }

  // The result converts to false when no HTTP response arrived, so the tests assert it before they
  // read the status or the body.
  httplib::Result put(const std::string& path, const std::string& body, const std::string& type,
                      httplib::Headers headers = {}) {
    return app_.Client().Put(path, headers, body, type);
  }

  AppWithStandin app_;
};

// Posts the rendered row back untouched first, to pin the complete patch, and then posts
// variations of the same form and checks only the parts that each one should alter.
TEST_F(FeatureEditTest, TheRowFormSendsItsPatchToTheEngine) {
  const std::string html = renderedRow();
  const auto form = rowFormFields(html, kFeature);
  ASSERT_FALSE(form.empty());
  // Writes the size into the test report for information; nothing is checked against it.
  RecordProperty("row_form_bytes", static_cast<int>(encode(form).size()));

  auto res = put(kFeaturesFeaturePath, encode(form), kFormType);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto got = lastPatch();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->session_id, kFeaturesSession);
  EXPECT_EQ(got->feature_id, kFeature);
  // The hole as the fixture has it, with the drawer's shown defaults.
  EXPECT_EQ(got->patch, Json::parse(R"({
    "zero_bevel": {"enabled": false, "intensity": 0, "fade_angle": 0, "side_gap": 0, "is_cope_or_fishmouth": false},
    "solid_id": "solid-1",
    "lead_in": {"strategy": "tangentArc", "arc_radius": 2, "arc_angle_deg": 90, "approach_length": 2,
                "enable_3d_ramp": false},
    "lead_out": {"strategy": "linear", "extension_mm": 1, "extension_angle_deg": 0, "early_torch_out_mm": 0},
    "tabs": {"enabled": false, "count": 4, "width_mm": 4},
    "corner_loop": false, "enabled": true, "scribe_mode": "cut"})"))
      << got->patch.dump();

  // In changes, a value of none removes the field from the form. The keys in want must be present
  // with the given value and those in absent must be missing; other keys of the patch are not
  // looked at.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    std::vector<std::pair<std::string, Json>> want;  // JSON pointer, value
    std::vector<std::string> absent;
  };
  // The tab count is held between 2 and 8: 12 becomes 8, 1 becomes 2, and a word falls back to 4.
  // Intensity is divided by 100 for small values too, so 35 gives 0.35 and 1 gives 0.01, not full
  // intensity. When the bevel word and the zero bevel tick disagree, the word wins.
  const std::vector<Case> cases = {
      {"tab count above the range is clamped",
       {{"tabs_enabled", "true"}, {"tabs_count", "12"}, {"tabs_width_mm", "3"}},
       {{"/tabs/enabled", true}, {"/tabs/count", 8}, {"/tabs/width_mm", 3}}, {}},
      {"tab count below the range is clamped", {{"tabs_enabled", "true"}, {"tabs_count", "1"}}, {{"/tabs/count", 2}}, {}},
      {"tab count that is no number takes the default", {{"tabs_count", "many"}}, {{"/tabs/count", 4}}, {}},
      {"intensity is a percentage", {{"zero_bevel_enabled", "true"}, {"zero_bevel_intensity", "35"}},
       {{"/zero_bevel/enabled", true}, {"/zero_bevel/intensity", 0.35}}, {}},
      {"one percent is one percent", {{"zero_bevel_intensity", "1"}}, {{"/zero_bevel/intensity", 0.01}}, {}},
      {"NaN and Inf never reach the engine",
       {{"feed_rate", "NaN"}, {"lead_in_arc_radius", "Inf"}, {"eccentric_max_bevel_angle", "-inf"}},
       {},
       {"/feed_rate", "/lead_in/arc_radius", "/eccentric_cutting"}},
      {"lead-in words", {{"lead_in_strategy", "normal"}}, {{"/lead_in/strategy", "linear"}}, {}},
      {"edge start in another letter case", {{"lead_in_strategy", "Edge_Start"}}, {{"/lead_in/strategy", "edgeStart"}}, {}},
      {"early torch-out switched on without a distance", {{"enable_early_torch_out", "true"}, {"early_torch_out_mm", "0"}},
       {{"/lead_out/early_torch_out_mm", 1}}, {}},
      {"early torch-out switched on with a distance", {{"enable_early_torch_out", "true"}, {"early_torch_out_mm", "2.5"}},
       {{"/lead_out/early_torch_out_mm", 2.5}}, {}},
      {"kerf and scribe words", {{"kerf_side", "Exterior"}, {"scribe_mode", "etch"}},
       {{"/kerf_side", "outside"}, {"/scribe_mode", "plasma_mark"}}, {}},
      {"bevel word turns into flags", {{"bevel_mode", "eccentric"}, {"zero_bevel_enabled", "true"}},
       {{"/eccentric_cutting/enabled", true}, {"/zero_bevel/enabled", false}},
       {"/bevel_mode"}},
      {"unticked feature switch", {{"feature_enabled", std::nullopt}}, {{"/enabled", false}}, {}},
  };
  for (const Case& c : cases) {
    // Each case starts from a copy of the form as first rendered, so the changes of one case are
    // not posted again by the next, although the engine has saved them.
    auto fields = form;
    for (const auto& [name, value] : c.changes) {
      fields = with(fields, name, value);
    }
    auto r = put(kFeaturesFeaturePath, encode(fields), kFormType);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
    auto p = lastPatch();
    ASSERT_TRUE(p);
    for (const auto& [ptr, value] : c.want) {
      // Checked before at() is called, which would throw on a missing pointer. The assertion ends
      // the test with the name of the case and the whole patch in the message instead.
      ASSERT_TRUE(p->patch.contains(Json::json_pointer(ptr))) << c.name << ": " << ptr << " in " << p->patch.dump();
      EXPECT_EQ(p->patch.at(Json::json_pointer(ptr)), value) << c.name << ": " << ptr;
    }
    for (const auto& ptr : c.absent) {
      EXPECT_FALSE(p->patch.contains(Json::json_pointer(ptr))) << c.name << ": " << ptr << " in " << p->patch.dump();
    }
  }
}

TEST_F(FeatureEditTest, JsonEditsSendOnlyWhatTheyNameAndRefuseBadBodies) {
  // Tabs and zero bevel switched on first, so that a stray default would show.
  auto on = put(kFeaturesFeaturePath, R"({"tabs": {"enabled": true, "count": 6, "width_mm": 3}, "zero_bevel": {"enabled": true}})",
                "application/json", {{"Accept", "application/json"}});
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 200) << on->body;

  struct Case {
    const char* body;
    const char* want;
  };
  // A JSON edit carries no form defaults, so each wanted patch holds just what the body names, in
  // the engine's spelling. On the way the text "12" becomes a number, z is dropped from the pierce
  // point, the solid id is trimmed, and a scribe target of true becomes "center". An eccentric
  // bevel word turns zero bevel off even when the same body turns it on.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"reset_manual_pierce": true})", R"({"reset_manual_pierce": true})"},
           {R"({"scribeTarget": true})", R"({"scribe_target": "center"})"},
           {R"({"manualPiercePoint": {"x": "12", "y": 3, "z": 1}, "solidId": " solid-1 "})",
            R"({"manual_pierce_point": {"x": 12, "y": 3}, "solid_id": "solid-1"})"},
           {R"({"bevelMode": "eccentric", "zero_bevel": {"enabled": true}})",
            R"({"eccentric_cutting": {"enabled": true}, "zero_bevel": {"enabled": false}})"},
       }) {
    auto res = put(kFeaturesFeaturePath, c.body, "application/json", {{"Accept", "application/json"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << c.body << ": " << res->body;
    auto p = lastPatch();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->patch, Json::parse(c.want)) << c.body << " -> " << p->patch.dump();
  }
  auto detail = app_.engine().sessions().Detail(kFeaturesSession);
  ASSERT_TRUE(detail);
  // Read after all four edits have been saved. The index relies on the fixture's order, in which
  // the hole is the second feature of the first solid.
  const Json& hole = (*detail)["solids"][0]["features"][1];
  EXPECT_EQ(hole["tabs"], Json::parse(R"({"enabled": true, "count": 6, "width_mm": 3})")) << "the pierce reset kept the tabs";

  // The count is taken here because the edits above have already left records; only its growth
  // would show that a refused body got through. An empty body is refused, whereas the empty object
  // that renderedRow sends is accepted.
  const std::size_t before = app_.engine().controls().FeaturePatches().size();
  for (const char* bad : {"{not json", "[1, 2]", ""}) {
    auto res = put(kFeaturesFeaturePath, bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_EQ(res->body, "Invalid JSON payload\n");
  }
  EXPECT_EQ(app_.engine().controls().FeaturePatches().size(), before) << "a body that does not decode saves nothing";
}

TEST_F(FeatureEditTest, DeepOrWronglyTypedBodiesAreRefusedBeforeTheEngine) {
  const std::size_t before = app_.engine().controls().FeaturePatches().size();
  // 100,000 levels in 200 KB: copied recursively, this overflowed the stack
  // of the application (and of the engine it was passed on to).
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string batch = "/process/fx-rect-tube/features/batch";
  // The brackets balance, so the body is well-formed JSON and the refusal is not about its syntax.
  // The single edit and the batch edit must both refuse it with the same plain message.
  for (const std::string& path : {std::string(kFeaturesFeaturePath), batch}) {
    auto res = put(path, deep, "application/json");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(res->body, "Invalid JSON payload\n") << path;
  }
  struct Case {
    const char* body;
    const char* answer;
  };
  // The message gives the path of the field with dots, as in "lead_in.arc_radius", and the kind
  // that was expected. The count of 2.5 is refused and not rounded, although a form's count
  // outside the range is quietly clamped.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"feed_rate": "fast"})", "Invalid JSON payload: \"feed_rate\" must be a number\n"},
           {R"({"lead_in": {"arc_radius": [1]}})", "Invalid JSON payload: \"lead_in.arc_radius\" must be a number\n"},
           {R"({"tabs": {"count": 2.5}})", "Invalid JSON payload: \"tabs.count\" must be a whole number\n"},
           {R"({"lead_out": 3})", "Invalid JSON payload: \"lead_out\" must be an object\n"},
       }) {
    for (const std::string& path : {std::string(kFeaturesFeaturePath), batch}) {
      auto res = put(path, c.body, "application/json");
      ASSERT_TRUE(res) << c.body;
      EXPECT_EQ(res->status, 400) << path << " " << c.body;
      EXPECT_EQ(res->body, c.answer) << path;
    }
  }
  EXPECT_EQ(app_.engine().controls().FeaturePatches().size(), before) << "nothing refused reached the engine";
  // Loosely written values are put in their kind and saved.
  auto res = put(kFeaturesFeaturePath, R"({"feed_rate": "12.5", "enabled": "on"})", "application/json",
                 {{"Accept", "application/json"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto p = lastPatch();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->patch, Json::parse(R"({"feed_rate": 12.5, "enabled": true})")) << p->patch.dump();
}

TEST_F(FeatureEditTest, AnswersTheRowWithTheSavedEventOrJsonOnRequest) {
  // The HX-Request header goes with the edit because the saved event is expected in the HX-Trigger
  // header of the answer. The drawer field is part of the form and decides whether the returned
  // drawer is open.
  auto res = put(kFeaturesFeaturePath + std::string("?x=1"), "tabs_enabled=on&tabs_count=3&drawer_open=true", kFormType,
                 {{"HX-Request", "true"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("HX-Trigger"), R"({"spindrake:saved":{"message":"Feature saved"}})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find(R"(<tr id="row-f-hole-1" class="feature-row active-row")"), std::string::npos);
  EXPECT_NE(res->body.find(R"(<tr id="drawer-f-hole-1")"), std::string::npos);
  EXPECT_EQ(res->body.find(R"(<tr id="drawer-f-hole-1" class="feature-drawer" data-feature-id="f-hole-1" hx-swap-oob="outerHTML" hidden)"),
            std::string::npos)
      << "the drawer stays open";
  EXPECT_NE(res->body.find(R"(hx-put="/process/fx-rect-tube/feature/f-hole-1")"), std::string::npos);
  // The form names no width, so the 4.0 is the default that a form edit fills in next to the count
  // of 3.
  EXPECT_NE(res->body.find("3 tabs (4.0mm)"), std::string::npos);
  EXPECT_NE(res->body.find(R"(id="visualizer-body" hx-swap-oob="innerHTML")"), std::string::npos);

  // Text from the model comes back escaped in both answers.
  auto json = put(kFeaturesFeaturePath, R"({"label_text": "<b>&x</b>", "scribe_origin": "auto_part_label"})", "application/json",
                  {{"Accept", "application/json"}, {"HX-Request", "true"}});
  ASSERT_TRUE(json);
  ASSERT_EQ(json->status, 200) << json->body;
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  // The request asks for JSON and is marked as coming from the page script at once. The Accept
  // header wins: the answer is JSON and carries no saved event.
  EXPECT_TRUE(json->get_header_value("HX-Trigger").empty());
  EXPECT_EQ(json->body.find('<'), std::string::npos);
  EXPECT_NE(json->body.find(R"(\u003cb\u003e\u0026x\u003c/b\u003e)"), std::string::npos) << json->body;
  ASSERT_TRUE(json->body.ends_with("}\n"));
  auto reply = base::ParseJSON(json->body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["feature"]["label_text"], "<b>&x</b>");
  EXPECT_EQ((*reply)["solid_id"], "solid-1");
  EXPECT_TRUE((*reply)["features"].is_array());
  EXPECT_EQ((*reply)["units"], "mm");

  // This edit names only the solid, so the label in the row is the one saved by the JSON edit
  // before it. In HTML it has to appear with entities, and the raw form must not occur anywhere in
  // the body.
  auto html = put(kFeaturesFeaturePath, "solid_id=solid-1", kFormType);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->body.find("<b>&x"), std::string::npos);
  EXPECT_NE(html->body.find("Part ID: &lt;b&gt;&amp;x&lt;/b&gt;"), std::string::npos);
}

// An engine reply without settings and units: the row takes them from the
// session, and still renders when that fetch fails.
TEST_F(FeatureEditTest, RowSettingsComeFromTheSessionWhenTheReplyLacksThem) {
  auto detail = app_.engine().sessions().Detail(kFeaturesSession);
  ASSERT_TRUE(detail);
  (*detail)["units"] = "in";
  ASSERT_TRUE(app_.engine().sessions().Update(kFeaturesSession, *detail));
  const Json& solid = (*detail)["solids"][0];
  const Json reply = {{"feature", solid["features"][1]}, {"solid_id", "solid-1"}, {"stock", solid["stock"]},
                      {"features", solid["features"]}, {"cut_preview", solid["cut_preview"]}};
  // A fault with status 200 replaces the engine's own answer with the reply built above. It is
  // added once before each of the two edits.
  auto bareReply = [&] {
    standin::Fault f;
    f.method = "PUT";
    f.path = "/v1/process/fx-rect-tube/feature/f-hole-1";
    f.status = 200;
    f.body = reply.dump();
    app_.engine().controls().AddFault(f);
  };
  const std::string form = "solid_id=solid-1&drawer_open=true&lead_in_strategy=edgeStart";

  bareReply();
  auto res = put(kFeaturesFeaturePath, form, kFormType);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The session was changed to inches, and the engine's reply names no unit, so "in" can only have
  // come from fetching the session.
  EXPECT_NE(res->body.find("<span data-unit-len>in</span>"), std::string::npos);

  bareReply();
  // The second edit also loses the session fetch. The row then shows "mm" although the session
  // holds inches, the edit still answers 200, and the failed fetch leaves an entry in the
  // diagnostic log.
  standin::Fault detailFails;
  detailFails.method = "GET";
  detailFails.path = "/v1/process/fx-rect-tube";
  detailFails.status = 500;
  detailFails.body = R"({"error": "detail unavailable"})";
  app_.engine().controls().AddFault(detailFails);
  auto fallback = put(kFeaturesFeaturePath, form, kFormType);
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->status, 200) << fallback->body;
  EXPECT_NE(fallback->body.find("<span data-unit-len>mm</span>"), std::string::npos);
  EXPECT_NE(fallback->body.find(R"(<tr id="row-f-hole-1")"), std::string::npos);
  EXPECT_NE(app_.server().diagLog().Format().find("handleUpdateFeature.GetProcessDetail"), std::string::npos);
}

TEST_F(FeatureEditTest, PathsAndEngineFailures) {
  // Two segments below "/process/": no feature named.
  auto shortPath = put("/process/feature/f-hole-1", "", kFormType);
  ASSERT_TRUE(shortPath);
  EXPECT_EQ(shortPath->status, 400);
  EXPECT_EQ(shortPath->body, "Malformed feature update URL\n");
  // Segments behind the feature id are ignored, so the edit is saved for f-hole-1 as if the path
  // had ended there.
  auto extra = put("/process/fx-rect-tube/feature/f-hole-1/extra", R"({"feed_rate": 900})", "application/json");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 200) << extra->body;
  auto p = lastPatch();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->feature_id, kFeature);

  auto missing = put("/process/fx-rect-tube/feature/no-such", "solid_id=solid-1", kFormType);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "feature not found: no-such\n");
}

// The pending program of the session is cancelled before the engine is
// asked, also when the engine then fails.
TEST_F(FeatureEditTest, PendingGCodeIsCancelledBeforeTheEngineCall) {
  // path is the address at the application and engine the address the application then calls; the
  // fault and the call counter are both keyed by the second one.
  struct Case {
    const char* path;
    const char* engine;
    const char* body;
    const char* type;
    int status;
  };
  for (const Case& c : std::initializer_list<Case>{
           {kFeaturesFeaturePath, "/v1/process/fx-rect-tube/feature/f-hole-1", "tabs_enabled=on", kFormType, 500},
           {"/process/fx-rect-tube/features/batch", "/v1/process/fx-rect-tube/features/batch",
            R"({"feature_ids": ["f-hole-1"], "corner_loop": true})", "application/json", 500},
       }) {
    auto [ctx, cancel] = app_.server().sessions().facts().BeginGeneration(base::Ctx::Background(), kFeaturesSession);
    // Exactly one pending generation also shows that the round before left none behind, so the
    // later drop to zero belongs to this edit.
    ASSERT_EQ(app_.server().sessions().facts().PendingGenerationsForTest(), 1u);
    standin::Fault f;
    f.method = "PUT";
    f.path = c.engine;
    f.status = 500;
    f.body = R"({"error": "engine exploded", "code": "INTERNAL"})";
    // The delay keeps the engine call open while the watcher polls every 5 ms. Without it the call
    // could be over before the first look, and a cancel that came after the engine's answer would
    // pass as well.
    f.delay = 400ms;
    app_.engine().controls().AddFault(f);

    // The counter adds up over the test, so the watcher waits for it to rise above this value and
    // not for it to become nonzero. It must be read before the request is sent.
    const int calls = app_.engine().controls().CallCount("PUT", c.engine);
    std::atomic<bool> cancelledWhenAsked{false};
    std::thread watcher([&] {
      // The deadline ends the thread when the engine is never asked; the flag then stays false and
      // the check after the request fails instead of the test hanging.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (app_.engine().controls().CallCount("PUT", c.engine) > calls) {
          cancelledWhenAsked = ctx.Done();
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    auto res = put(c.path, c.body, c.type);
    // The join comes before the assertion on purpose. ASSERT_TRUE may leave the function, and
    // destroying a thread that is still joinable ends the whole program; the thread also uses
    // locals of this round by reference.
    watcher.join();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_TRUE(cancelledWhenAsked) << c.path;
    EXPECT_EQ(app_.server().sessions().facts().PendingGenerationsForTest(), 0u);
    cancel();
  }

  // A refused body cancels too.
  auto [ctx, cancel] = app_.server().sessions().facts().BeginGeneration(base::Ctx::Background(), kFeaturesSession);
  auto bad = put(kFeaturesFeaturePath, "{", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(ctx.Done());
  cancel();
}

// A row whose drawer carries many manual tab positions is far over the
// 8 KiB a URL-encoded form may have in the HTTP library; the route reads
// the body itself.
TEST_F(FeatureEditTest, TheLargestRealRowFormIsAccepted) {
  std::string positions;
  // Gives 1200 different positions from 0.0001 to 0.9593, all below 1. With six decimals each
  // takes eight characters, so the list alone has 10,799 characters with its commas, before the
  // form encoding lengthens it.
  for (int i = 0; i < 1200; ++i) {
    positions += (i == 0 ? "" : ",") + base::FormatFloat(0.0001 + i * 0.0008, 'f', 6);
  }
  auto set = put(kFeaturesFeaturePath, R"({"tabs": {"enabled": true, "count": 4, "width_mm": 4, "manual_positions": [)" +
                                   positions + "]}}",
                 "application/json", {{"Accept", "application/json"}});
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;

  const std::string html = renderedRow();
  const std::string body = encode(rowFormFields(html, kFeature));
  RecordProperty("row_form_bytes", static_cast<int>(body.size()));
  // Guards the premise of the test: a form under the limit would be accepted without proving
  // anything about large bodies.
  ASSERT_GT(body.size(), 8192u);
  auto res = put(kFeaturesFeaturePath, body, kFormType);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body.substr(0, 200);
  auto p = lastPatch();
  ASSERT_TRUE(p);
  // All 1200 positions must survive the way from the saved feature through the drawer's field and
  // the posted form back into a patch; a body cut short would lose some of them.
  EXPECT_EQ(p->patch["tabs"]["manual_positions"].size(), 1200u);
  EXPECT_EQ(p->patch["tabs"]["enabled"], true);
}

TEST_F(FeatureEditTest, BatchEditsFromFormsAndJson) {
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    const char* type;
    const char* want;
  };
  // Ids are gathered from feature_ids and feature_ids[], split at commas and trimmed. The ramp's
  // presence marker without the ramp field itself means switched off. Intensity alone gives 0.5
  // with no enabled key, unlike the single row form, where a missing tick counts as off. In JSON,
  // enable3DRamp stays in the patch and is also copied into the lead-in.
  for (const Case& c : std::initializer_list<Case>{
           {"form ids from three fields, tab count clamped, toolbar lead words",
            "/process/fx-rect-tube/features/batch",
            "feature_ids=f-hole-1,%20f-notch-1&feature_ids%5B%5D=f-end&tabs_count=12&lead_in_strategy=tangent_arc"
            "&lead_out_strategy=rotational_arc&enable_3d_ramp_present=true",
            kFormType,
            R"({"feature_ids": ["f-hole-1", "f-notch-1", "f-end"],
                "tabs": {"enabled": false, "count": 8, "width_mm": 4},
                "lead_in": {"strategy": "tangentArc", "enable_3d_ramp": false},
                "lead_out": {"strategy": "rotationalArc"}})"},
           {"form intensity without a switch", "/process/fx-rect-tube/feature/batch",
            "feature_ids=f-hole-1&zero_bevel_intensity=50&solid_id=solid-1", kFormType,
            R"({"feature_ids": ["f-hole-1"], "solid_id": "solid-1", "zero_bevel": {"intensity": 0.5}})"},
           {"json ramp folded into the lead-in", "/process/fx-rect-tube/features/batch",
            R"({"feature_ids": ["f-hole-1"], "enable3DRamp": true, "lead_in": {"strategy": "center_pierce"}})",
            "application/json",
            R"({"feature_ids": ["f-hole-1"], "enable3DRamp": true,
                "lead_in": {"strategy": "centerPierce", "enable_3d_ramp": true}})"},
           {"json eccentric bevel switches zero bevel off", "/process/fx-rect-tube/features/batch",
            R"({"feature_ids": ["f-hole-1"], "eccentric_cutting": {"enabled": true}})", "application/json",
            R"({"feature_ids": ["f-hole-1"], "eccentric_cutting": {"enabled": true}, "zero_bevel": {"enabled": false}})"},
       }) {
    // These edits go out as POST while the refusals further down use PUT; the batch route answers
    // both.
    auto res = app_.Client().Post(c.path, c.body, c.type);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << c.name << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto p = lastPatch();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->batch);
    EXPECT_EQ(p->session_id, kFeaturesSession);
    EXPECT_EQ(p->patch, Json::parse(c.want)) << c.name << ": " << p->patch.dump();
    auto reply = base::ParseJSON(res->body);
    ASSERT_TRUE(reply) << res->body;
    EXPECT_EQ((*reply)["solid_id"], "solid-1");
    // The reply carries its fields in two spellings, with underscores and in camel case, and the
    // two must hold the same value.
    EXPECT_EQ((*reply)["solidId"], "solid-1");
    EXPECT_EQ((*reply)["updated_feature_ids"], (*reply)["updatedFeatureIds"]);
    const std::string svg = (*reply)["visualizer_html"].get<std::string>();
    EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 80);
    EXPECT_NE(svg.find("data-feature-id=\"f-hole-1\""), std::string::npos);
    EXPECT_EQ((*reply)["visualizerHtml"], svg);
    EXPECT_EQ(res->body.find('<'), std::string::npos) << "markup inside the JSON is escaped";
  }

  auto notObject = app_.Client().Put("/process/fx-rect-tube/features/batch", "[]", "application/json");
  ASSERT_TRUE(notObject);
  EXPECT_EQ(notObject->status, 400);
  EXPECT_EQ(notObject->body, "Invalid JSON payload\n");

  // The engine's refusal keeps its status and message.
  auto none = app_.Client().Put("/process/fx-rect-tube/features/batch", "feature_ids=nope", kFormType);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "no listed feature was found\n");

  // Without a process id (the router never passes such a path on, so the
  // handler is asked directly).
  httplib::Request req;
  // The request is filled in by hand with a method and a path but no body. The empty segment
  // between the two slashes is where the process id belongs.
  req.method = "PUT";
  req.path = "/process//features/batch";
  req.target = req.path;
  httplib::Response res;
  app_.server().handlers().features.handleBatchUpdateFeatures(req, res);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Invalid batch feature update URL\n");
}

// The rows the page asks for when it shows another solid are the rows the
// session page itself renders: one template, one markup.
TEST_F(FeatureEditTest, TheFeaturesTableRouteAnswersThePagesRows) {
  auto page = app_.Client().Get("/process/fx-rect-tube");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const std::string open = "<tbody id=\"features-table-body\">";
  auto from = page->body.find(open);
  ASSERT_NE(from, std::string::npos);
  // Moves past the opening tag, so that only the rows between the tags are compared.
  from += open.size();
  auto to = page->body.find("</tbody>", from);
  ASSERT_NE(to, std::string::npos);
  const std::string pageRows = page->body.substr(from, to - from);
  // Makes sure that real rows were cut out of the page; otherwise two empty strings could compare
  // as equal below.
  ASSERT_NE(pageRows.find("id=\"row-f-hole-1\""), std::string::npos);

  auto rows = app_.Client().Get("/process/fx-rect-tube/features-table?solid_id=solid-1&units=mm");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->status, 200) << rows->body;
  EXPECT_EQ(base::TrimSpace(rows->body), base::TrimSpace(pageRows));

  struct Case {
    const char* path;
    int status;
  };
  // A missing solid id is answered like an unknown one, with 404. Status 400 is kept for a path of
  // the wrong shape, here one segment too many.
  const Case refused[] = {
      {"/process/fx-rect-tube/features-table?solid_id=no-such", 404},
      {"/process/fx-rect-tube/features-table", 404},
      {"/process/no-such-session/features-table?solid_id=solid-1", 404},
      {"/process/fx-rect-tube/x/features-table?solid_id=solid-1", 400},
  };
  for (const auto& c : refused) {
    auto r = app_.Client().Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
  }
}

// The ids of the table rows (tr elements with an id) in the order of the markup.
std::vector<std::string> rowIds(const std::string& html) {
  // Finds only rows whose id is the first attribute. A feature therefore counts twice, once for
  // its row and once for its drawer, which is why the sizes below are doubled.
  std::vector<std::string> ids;
  const std::string open = "<tr id=\"";
  for (auto at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const auto from = at + open.size();
    ids.push_back(html.substr(from, html.find('"', from) - from));
  }
  return ids;
}

// Where the next window starts, or -1 when the rows say none is left.
int nextOffset(const std::string& html) {
  const std::string key = "class=\"features-more-row\" data-next-offset=\"";
  const auto at = html.find(key);
  // stoi stops at the closing quote, so the rest of the markup does not need to be cut off.
  return at == std::string::npos ? -1 : std::stoi(html.substr(at + key.size()));
}

// A long table comes in windows: the session page carries the first rows,
// the route answers the next ones (on through a feature asked for), and the
// windows laid end to end are the whole table in its order.
TEST_F(FeatureEditTest, ALongFeaturesTableComesInWindows) {
  // The test counts on this file name giving a model with 95 features, which the size check on the
  // full table confirms.
  auto id = app_.engine().sessions().Create("angle-simple.features-95.step", "", "ISO-10303-21;\n");
  ASSERT_TRUE(id) << id.error().message();
  const std::string base = "/process/" + *id + "/features-table?solid_id=solid-1&units=mm";
  auto get = [&](const std::string& query) {
    auto r = app_.Client().Get(base + query);
    EXPECT_TRUE(r) << query;
    EXPECT_EQ(r ? r->status : 0, 200) << query << ": " << (r ? r->body : "");
    return r ? r->body : std::string();
  };
  // Without an offset and a limit the route answers the whole table at once. That list is the
  // reference for the joined windows.
  const std::vector<std::string> all = rowIds(get(""));
  ASSERT_EQ(all.size(), 2u * 95u) << "a row and a drawer per feature";
  EXPECT_EQ(nextOffset(get("")), -1);

  auto page = app_.Client().Get("/process/" + *id);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const auto from = page->body.find("<tbody id=\"features-table-body\">");
  const std::string pageRows = page->body.substr(from, page->body.find("</tbody>", from) - from);
  const std::vector<std::string> first = rowIds(pageRows);
  ASSERT_EQ(first.size(), 2u * 40u) << "the page carries its first rows only";
  EXPECT_EQ(nextOffset(pageRows), 40);

  // The page's rows and the windows after them, end to end.
  std::vector<std::string> joined = first;
  // Starts at 40 and goes on with 65 and 90; the window at 90 holds the last five features and
  // reports none left, which ends the loop.
  for (int offset = nextOffset(pageRows); offset >= 0;) {
    const std::string rows = get("&offset=" + std::to_string(offset) + "&limit=25");
    for (const auto& r : rowIds(rows)) {
      joined.push_back(r);
    }
    const int next = nextOffset(rows);
    // Besides checking the step, this stops the test when the route repeats an offset, which would
    // otherwise keep the loop running forever.
    ASSERT_TRUE(next == -1 || next == offset + 25) << next;
    offset = next;
  }
  EXPECT_EQ(joined, all);

  struct Case {
    std::string query;
    std::size_t rows;  // feature rows (each with its drawer)
    int next;
  };
  // Rows and drawers alternate, so index 140 is the row of position 70, and cutting off "row-"
  // leaves the feature id. A window from 40 on through position 70 has 31 features and continues
  // at 71, whatever its limit of 10 says. From 90 only 5 of the 95 are left.
  const std::string far = all[2 * 70].substr(std::string("row-").size());
  const Case windows[] = {
      {"&offset=40&limit=10", 10, 50},
      {"&offset=40&limit=10&through=" + far, 31, 71},                            // on through position 70
      {"&offset=80&limit=10&through=" + all[0].substr(4), 10, 90},                // a row loaded before is no reason for more
      {"&offset=90&limit=100", 5, -1},
      {"&offset=95&limit=10", 0, -1},                                            // past the end: nothing, not "no features"
  };
  for (const auto& c : windows) {
    const std::string rows = get(c.query);
    EXPECT_EQ(rowIds(rows).size(), 2 * c.rows) << c.query;
    EXPECT_EQ(nextOffset(rows), c.next) << c.query;
    EXPECT_EQ(rows.find("features-empty-row"), std::string::npos) << c.query;
  }

  // A bend's rows go with the window of its first relief cut.
  auto bent = app_.Client().Get("/process/fx-bent-tube/features-table?solid_id=solid-1&offset=0&limit=1");
  ASSERT_TRUE(bent);
  EXPECT_EQ(rowIds(bent->body), (std::vector<std::string>{"bend-row-0", "bend-drawer-0", "row-f-bend-1", "drawer-f-bend-1"}));
  // The window after it is empty, so the bend's own rows are not repeated there.
  auto after = app_.Client().Get("/process/fx-bent-tube/features-table?solid_id=solid-1&offset=1&limit=5");
  ASSERT_TRUE(after);
  EXPECT_TRUE(rowIds(after->body).empty()) << after->body;

  // A negative, non-numeric, fractional or far too large value is refused and not clamped, while
  // an offset just past the end was a valid question above with an empty answer.
  for (const char* bad : {"&offset=-1&limit=10", "&offset=0&limit=ten", "&limit=1000001", "&offset=1.5"}) {
    auto r = app_.Client().Get(base + bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad << ": " << r->body;
  }
}

// The pane's drawers are placeholders; the drawer route answers a feature's
// drawer, rendered by the row's own template, when the page opens it.
TEST_F(FeatureEditTest, TheDrawerRouteAnswersTheDrawerThePaneLeftOut) {
  auto page = app_.Client().Get("/process/fx-rect-tube");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  // The placeholder keeps the drawer's id and is marked as lazy and hidden. The field check after
  // it shows that the drawer's controls really are absent from the page and not just out of sight.
  EXPECT_NE(page->body.find("<tr id=\"drawer-f-hole-1\" class=\"feature-drawer\" data-feature-id=\"f-hole-1\" "
                            "data-drawer-lazy=\"true\" hidden>"),
            std::string::npos);
  EXPECT_EQ(page->body.find("name=\"tabs_count\" form=\"form-f-hole-1\""), std::string::npos);

  // The solid and the units are optional here: the same checks hold for the path with them and
  // without them.
  for (const char* path : {"/process/fx-rect-tube/feature/f-hole-1/drawer?solid_id=solid-1&units=mm",
                           "/process/fx-rect-tube/feature/f-hole-1/drawer"}) {
    auto drawer = app_.Client().Get(path);
    ASSERT_TRUE(drawer) << path;
    ASSERT_EQ(drawer->status, 200) << path << ": " << drawer->body;
    const std::string& body = drawer->body;
    // rfind with position 0 can match only at the very start, so this is a test for the beginning
    // of the text. The tag expected here has neither the lazy mark nor hidden.
    EXPECT_EQ(base::TrimSpace(body).rfind("<tr id=\"drawer-f-hole-1\" class=\"feature-drawer\" data-feature-id=\"f-hole-1\">", 0),
              0u)
        << path << ": " << body.substr(0, 200);
    EXPECT_NE(body.find("name=\"tabs_count\" form=\"form-f-hole-1\""), std::string::npos) << path;
    EXPECT_EQ(body.find("id=\"row-f-hole-1\""), std::string::npos) << path << ": the drawer alone";
    EXPECT_EQ(body.find("hx-swap-oob"), std::string::npos) << path;
  }

  struct Case {
    const char* path;
    int status;
  };
  // An unknown feature, solid or session gives 404, and a path with a segment too many gives 400,
  // the same split as for the features table.
  const Case refused[] = {
      {"/process/fx-rect-tube/feature/no-such/drawer?solid_id=solid-1", 404},
      {"/process/fx-rect-tube/feature/f-hole-1/drawer?solid_id=no-such", 404},
      {"/process/no-such-session/feature/f-hole-1/drawer", 404},
      {"/process/fx-rect-tube/a/feature/f-hole-1/drawer", 400},
  };
  for (const auto& c : refused) {
    auto r = app_.Client().Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
  }
}

// The same row form over the engine's gRPC road reaches it unchanged.
TEST(FeatureEditGRPCTest, RowFormPatchOverGRPC) {
  // Builds its own application with gRPC switched on, because the fixture's member is made with
  // the default settings.
  AppWithStandin app({.grpc = true});
  auto res = app.Client().Put(kFeaturesFeaturePath, "tabs_enabled=on&tabs_count=9&zero_bevel_intensity=20&solid_id=solid-1",
                              kFormType);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto all = app.engine().controls().FeaturePatches();
  ASSERT_FALSE(all.empty());
  // Only one edit has been sent so far, so the first record is the one wanted.
  const auto& p = all.front();
  EXPECT_TRUE(p.grpc);
  EXPECT_EQ(p.feature_id, kFeature);
  // The same rules as over HTTP: 9 tabs are clamped to 8, the width takes its default of 4, and 20
  // percent becomes 0.2. Zero bevel is sent as off because the row form did not post its tick.
  EXPECT_EQ(p.patch, Json::parse(R"({"zero_bevel": {"enabled": false, "intensity": 0.2}, "solid_id": "solid-1",
                                     "tabs": {"enabled": true, "count": 8, "width_mm": 4}})"))
      << p.patch.dump();
  EXPECT_NE(res->body.find("8 tabs (4.0mm)"), std::string::npos);

  auto batch = app.Client().Put("/process/fx-rect-tube/features/batch", R"({"feature_ids": ["f-hole-1"], "corner_loop": true})",
                                "application/json");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 200) << batch->body;
}

}  // namespace
}  // namespace spindrake::testsupport
