// Programs as a user gets them: the session's machine and settings are
// chosen through the application's own endpoints, the program is generated
// through it, and what comes back was written by the machine's
// post-processor from the session's own cuts.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "base/json.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "support/app_standin.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_postprocessor.h"

namespace spindrake {
namespace {

using base::Json;
using testsupport::AppWithStandin;

// Changes a stored session through the application's HTTP endpoints, generates its program there
// and compares the resulting text with what the chosen post-processor should write. The form
// helpers make the requests; generateProgram takes the record id out of the HTML answer and
// fetches the stored program through the application's client. Each test starts its own
// application, but the steps inside a test share one session, so edits pile up and their order
// matters. The pack and failing-script tests also reach into the engine directly to read or
// prepare the session.
constexpr const char* kAngle = "fx-ex-angle";

// Returns the first double-quoted value that follows the name and an equals sign, or an empty
// string when there is none. The name goes into the pattern unescaped, so it must hold no regex
// metacharacters.
std::string postAttrOf(const std::string& html, const std::string& name) {
  std::smatch m;
  if (std::regex_search(html, m, std::regex(name + "=\"([^\"]*)\""))) {
    return m[1];
  }
  return {};
}

httplib::Result put(AppWithStandin& app, const std::string& path, const std::string& form) {
  auto c = app.Client();
  return c.Put(path.c_str(), form, "application/x-www-form-urlencoded");
}

// Returns void because ASSERT macros need that. A failed ASSERT leaves only this helper, and the
// calling test runs on with the failure recorded.
void putOK(AppWithStandin& app, const std::string& path, const std::string& form) {
  auto res = put(app, path, form);
  ASSERT_TRUE(res) << path;
  ASSERT_EQ(res->status, 200) << path << " " << form << ": " << res->body;
}

// POST /process/{id}/gcode; the answer as the browser gets it.
httplib::Result postProgramGCode(AppWithStandin& app, const std::string& session, const std::string& form) {
  auto c = app.Client();
  return c.Post(("/process/" + session + "/gcode").c_str(), form, "application/x-www-form-urlencoded");
}

// Generates through the application; the stored record it names.
vexoapi::GCodeRecordDetail generateProgram(AppWithStandin& app, const std::string& session, const std::string& form = "") {
  auto res = postProgramGCode(app, session, form);
  // A result without a response means the transport failed, and it is reported as status -1.
  // ASSERT cannot be used in a function that returns a value, so failures are added by hand and an
  // empty record is returned, which callers notice by its empty program or missing files.
  if (!res || res->status != 200) {
    ADD_FAILURE() << "generation failed: " << (res ? res->status : -1) << " " << (res ? res->body : "");
    return {};
  }
  const std::string id = postAttrOf(res->body, "data-gcode-id");
  auto rec = app.client()->GetGCodeRecord(base::Ctx(), id);
  if (!rec) {
    ADD_FAILURE() << "record " << id << ": " << rec.error().message();
    return {};
  }
  return *rec;
}

// Matches whole lines only. Newlines are put around both strings so that the first and last lines
// can match too: "M2" is found as the final line but not inside "M20", and "G4 P0.7" does not
// match "G4 P0.75".
bool hasLine(const std::string& program, const std::string& line) {
  return ("\n" + program + "\n").find("\n" + line + "\n") != std::string::npos;
}

// The built-in machine profile whose controller dialect is `post`.
std::string machineFor(AppWithStandin& app, const std::string& post) {
  auto list = app.shopConfig()->ListMachines();
  if (!list || !list->Machines) {
    return {};
  }
  // The first machine with the dialect wins. Machines without advanced settings are passed over,
  // and an empty id tells the caller that none was found.
  for (const vexoapi::MachineConfig& m : *list->Machines) {
    if (!m.Advanced) {
      continue;
    }
    auto it = m.Advanced->find("controllerDialect");
    if (it != m.Advanced->end() && it->second == post) {
      return m.ID;
    }
  }
  return {};
}

// The texts are compared as whole lines, case included. The same 0.7 s delay appears in different
// units, for example P0.7 in seconds, P700 in milliseconds and P70 in hundredths of a second.
struct PostCase {
  const char* post;
  const char* preamble;  // a line of the post's own preamble
  const char* footer;    // its program end
  const char* dwell;     // the 0.7 s pierce delay in its dwell form
  const char* options = "";  // post options the session sets
};

// Every built-in, with the angle example's program generated for its machine.
const PostCase kPosts[] = {
    {"candcnc_commandcnc", "G21 G90 G40 G49 G64 P0.005", "M30", "G4 P0.7"},
    {"centroid_acorn", "; Regime B: 3D/4D", "M30", "G04 P0.7"},
    {"edingcnc", "(EdingCNC plasma)", "M30", "G4 P0.7"},
    {"flashcut", "G630", "G631", "G04 X0.7"},
    {"generic_g94", "(GENERIC RS-274 PLASMA)", "M30", "G04 P0.7"},
    {"grblhal", "M63 P3", "M30", "G4 P0.7"},
    // The built-in machines of these two are in inches, so are their programs.
    {"hypertherm_eia", "G70", "M02", "G04 X0.7"},
    {"langmuir_firecontrol", "(v1.6-sc)", "M30", "G04 P0.7"},
    {"linuxcnc_qtplasmac", "#<tube_cut> = 1", "M2", "G4 P0.7"},
    {"mach3", "(ArtSoft Mach3 plasma)", "M30", "G04 P0.7"},
    {"mach4_ess", "(ArtSoft Mach4 + Warp9 ESS)", "M30", "G04 P0.7"},
    {"masso_g3", "(MASSO G3 plasma)", "M30", "G4 P700"},
    {"myplasm_cnc", "(Proma MyPlasm)", "M30", "G4 P700"},
    {"planetcnc", "; PlanetCNC TNG plasma", "M30", "G4 P0.7"},
    {"shopsabre_wincnc", "G20", "M66", "G04 X0.7"},
    {"simcnc", "#4061 = 0", "M30", "G4 P700"},
    // Its pierce dwell is the controller's unless an option asks for one.
    {"starfire_fangling", "G92 X0 Y0", "M02", "G04 P70", R"({"dwell_mode":"fangling_p_cs"})"},
    {"torchmate_vmd", "' Lincoln Electric Torchmate VMD", "M02", "G04 D700"},
    {"uccnc", "(CNCdrive UCCNC plasma)", "M30", "G04 P0.7"},
};

TEST(PostPrograms, EveryBuiltInPostWritesTheAngleExample) {
  AppWithStandin app({.grpc = true});
  ASSERT_EQ(std::size(kPosts), 19u);
  // Wants a G1 or G01 move at the start of a line with a feed word on that same line; excluding
  // newlines keeps an F further down from counting.
  const std::regex feed(R"(^G0?1 [^\n]*F[0-9])", std::regex::multiline);
  std::set<std::string> programs;
  for (const PostCase& c : kPosts) {
    SCOPED_TRACE(c.post);
    const std::string machine = machineFor(app, c.post);
    ASSERT_FALSE(machine.empty()) << "no built-in machine runs " << c.post;
    std::string settings = "pierce_time_seconds=0.7&cut_settings_overridden=true";
    // The options are JSON, whose quotes and braces must be escaped to survive as one form field.
    // Rows without options leave the field out.
    if (*c.options != '\0') {
      settings += "&post_options=" + base::QueryEscape(c.options);
    }
    putOK(app, std::string("/process/") + kAngle + "/settings", settings);
    putOK(app, std::string("/process/") + kAngle + "/machine", "machine_id=" + machine);

    const std::string program = generateProgram(app, kAngle).GCode;
    ASSERT_FALSE(program.empty());
    EXPECT_TRUE(hasLine(program, c.preamble)) << program;
    EXPECT_TRUE(hasLine(program, c.footer)) << program;
    EXPECT_TRUE(hasLine(program, c.dwell)) << program;
    EXPECT_TRUE(std::regex_search(program, feed)) << program;
    // The session's four cuts (some posts write their comments in capitals).
    const std::string lower = base::ToLowerASCII(program);
    for (const char* feature : {"solid-1-start", "solid-1-hole-1", "solid-1-hole-2", "solid-1-end"}) {
      EXPECT_NE(lower.find(std::string("feature ") + feature), std::string::npos) << feature;
    }
    // The set drops duplicates, so the final count reaches 19 only if no two posts wrote the same
    // text.
    programs.insert(program);
  }
  // Nineteen machines, nineteen programs.
  EXPECT_EQ(programs.size(), 19u);
}

TEST(PostPrograms, TheSessionsOwnEditsShowInItsProgram) {
  AppWithStandin app({.grpc = true});
  const std::string before = generateProgram(app, kAngle).GCode;
  ASSERT_NE(before.find("(FEATURE SOLID-1-HOLE-1 HOLE)"), std::string::npos) << before;

  // A disabled feature leaves no cut.
  putOK(app, std::string("/process/") + kAngle + "/feature/solid-1-hole-1", "feature_enabled_present=1");
  // The form just sent holds the presence marker without an enabled value, as a browser submits a
  // cleared checkbox, and that turns the feature off.
  const std::string disabled = generateProgram(app, kAngle).GCode;
  EXPECT_EQ(disabled.find("SOLID-1-HOLE-1"), std::string::npos) << disabled;
  // The comment could vanish while the cut stayed, so a coordinate is checked as well. The
  // trailing space keeps X600 or X60.5 from matching.
  EXPECT_EQ(disabled.find("X60 "), std::string::npos) << disabled;
  EXPECT_NE(disabled.find("(FEATURE SOLID-1-HOLE-2 HOLE)"), std::string::npos) << disabled;

  // A straight lead-in in place of the arc moves the pierce of that hole.
  const auto pierceOf = [](const std::string& program, const std::string& feature) {
    // Finds the feature's comment, then the first rapid move in X behind it, and returns that
    // line. The feature must be in the program: otherwise the position is npos and substr throws.
    const auto at = program.find("(FEATURE " + feature);
    const auto rapid = program.find("G0 X", at);
    return program.substr(rapid, program.find('\n', rapid) - rapid);
  };
  putOK(app, std::string("/process/") + kAngle + "/feature/solid-1-hole-2",
        "lead_in_strategy=linear&lead_in_linear_length=4&lead_in_linear_angle_deg=90");
  const std::string straight = generateProgram(app, kAngle).GCode;
  EXPECT_NE(straight, disabled);
  EXPECT_NE(pierceOf(straight, "SOLID-1-HOLE-2"), pierceOf(disabled, "SOLID-1-HOLE-2"));
  // Compared with the previous program, which already lacks hole 1, so the lead-in is the only
  // edit between the two. The unchanged end cut shows that the edit stays with its own feature.
  EXPECT_EQ(pierceOf(straight, "SOLID-1-END"), pierceOf(disabled, "SOLID-1-END"));

  // The session's cut values: feed and pierce delay of its override.
  putOK(app, std::string("/process/") + kAngle + "/settings",
        "feed_rate=1234&pierce_time_seconds=1.25&cut_settings_overridden=true");
  const std::string overridden = generateProgram(app, kAngle).GCode;
  EXPECT_NE(overridden.find(" F1234\n"), std::string::npos) << overridden;
  EXPECT_TRUE(hasLine(overridden, "G04 P1.25")) << overridden;
}

TEST(PostPrograms, APackOfNSticksListsNProgramsOfOneProfileEach) {
  AppWithStandin app({.grpc = true});
  const std::string session = "fx-ex-headache-rack";
  auto detail = app.engine().sessions().Detail(session);
  ASSERT_TRUE(detail);
  // Keyed by lower-case solid name, because the programs are lowered too before part names are
  // looked up.
  std::map<std::string, std::string> profileOf;
  Json parts = Json::array();
  for (const Json& s : (*detail)["solids"]) {
    profileOf[base::ToLowerASCII(s["name"].get<std::string>())] = s["stock"]["profile"];
    parts.push_back({{"solid_id", s["id"]}, {"enabled", true}, {"quantity", 3}});
  }
  auto c = app.Client();
  httplib::Headers json = {{"Accept", "application/json"}};
  auto packed = c.Put(("/process/" + session + "/pack").c_str(), json,
                      base::DumpJSON({{"stock_tube_length", 2500}, {"parts", parts}}), "application/json");
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->status, 200) << packed->body;
  auto pack = app.client()->GetPack(base::Ctx(), session, 0);
  ASSERT_TRUE(pack) << pack.error().message();
  const std::size_t sticks = pack->Sticks ? pack->Sticks->size() : 0;
  // With a single stick, one program for the whole pack would pass the file count below.
  ASSERT_GE(sticks, 3u);

  const auto rec = generateProgram(app, session, "pack_mode=true");
  ASSERT_TRUE(rec.Files);
  ASSERT_EQ(rec.Files->size(), sticks);
  const std::regex part(R"(\(part ([^)]*)\))");
  for (const vexoapi::GCodeFileDetail& f : *rec.Files) {
    std::set<std::string> profiles;
    int pieces = 0;
    const std::string program = base::ToLowerASCII(f.GCode);
    // The iterator points into the lowered text, so that text is kept in a named variable that
    // outlives the loop.
    for (std::sregex_iterator it(program.begin(), program.end(), part), end; it != end; ++it) {
      // Checked before the lookup, since operator[] would insert an empty profile for an unknown
      // name. Three pieces of one solid give three pieces but still one profile.
      ASSERT_TRUE(profileOf.contains((*it)[1])) << (*it)[1];
      profiles.insert(profileOf[(*it)[1]]);
      ++pieces;
    }
    EXPECT_GT(pieces, 0) << f.Name;
    EXPECT_EQ(profiles.size(), 1u) << f.Name;
  }
}

TEST(PostPrograms, AFailingScriptIsTheEnginesErrorWithItsLine) {
  for (bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "gRPC" : "HTTP");
    AppWithStandin app({.grpc = grpc});
    // The preamble hook succeeds and the error is raised in the pierce hook, on the sixth line of
    // this source, which is the number the answer must give.
    const std::string source =
        "post = { id = \"shop_post\" }\n"
        "function on_preamble(ctx)\n"
        "  ctx.emit(\"G21\")\n"
        "end\n"
        "function on_pierce(ctx)\n"
        "  error(\"torch height table missing\")\n"
        "end\n";
    vexoapi::LuaPostMetadata meta;
    ASSERT_TRUE(app.shopConfig()->SaveCustomPostProcessor("shop_post", source, true, meta));
    auto d = app.engine().sessions().Detail(kAngle);
    ASSERT_TRUE(d);
    (*d)["settings"]["post_processor_id"] = "shop_post";
    ASSERT_TRUE(app.engine().sessions().Update(kAngle, *d));

    // Posted without generateProgram, which would record the expected error status as a test
    // failure.
    auto res = postProgramGCode(app, kAngle, "");
    ASSERT_TRUE(res);
    // The status depends on the transport to the engine, while the message must be the same over
    // both, down to its final newline.
    EXPECT_EQ(res->status, grpc ? 400 : 422);
    EXPECT_EQ(res->body, "post-processor shop_post.lua line 6: torch height table missing\n");
  }
}

}  // namespace
}  // namespace spindrake
