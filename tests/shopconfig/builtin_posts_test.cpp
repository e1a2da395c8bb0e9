/*
 * Checks the Lua post-processor scripts built into the program and the catalogue made from them.
 * Scripts are parsed into JSON headers, which are tested one by one for shape, then for exact
 * option lists, and then by counting header values across the whole set. The last tests look at
 * the catalogue: first the real one, with its order, digests and records, then small made-up file
 * lists that exercise the defaults, the ordering and the error texts. Adding or editing a script
 * means updating the expected ids, lists or counts here.
 */
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "shopconfig/builtin_post_files.h"
#include "shopconfig/lua_header.h"
#include "shopconfig/post_processors.h"

namespace spindrake::shopconfig {
namespace {

using base::Json;

// Kept in ascending id order, because the catalogue test compares its entries with this list
// position by position. The header test also uses these names as file stems.
const std::vector<std::string> kIDs = {
    "candcnc_commandcnc", "centroid_acorn", "edingcnc",     "flashcut",         "generic_g94",
    "grblhal",            "hypertherm_eia", "langmuir_firecontrol", "linuxcnc_qtplasmac", "mach3",
    "mach4_ess",          "masso_g3",       "myplasm_cnc",  "planetcnc",        "shopsabre_wincnc",
    "simcnc",             "starfire_fangling", "torchmate_vmd", "uccnc"};

// Keys the headers by file stem and not by the id inside the script, so that a test can check that
// the two agree. A script that fails to parse is recorded as a failure and left out, which then
// shows up in the size check too.
std::map<std::string, Json> ParsedHeaders() {
  std::map<std::string, Json> out;
  auto files = embeddedPostProcessorFiles();
  EXPECT_TRUE(files);
  for (const auto& f : *files) {
    std::string stem = std::filesystem::path(std::string(f.path)).stem().string();
    auto h = parseLuaPostHeader(f.bytes);
    EXPECT_TRUE(h) << f.path << ": " << h.error().message();
    if (h) {
      out[stem] = *h;
    }
  }
  return out;
}

// Five posts carry options and the rest must not have the key at all; an empty list would fail as
// well.
TEST(BuiltInPosts, EveryEmbeddedScriptHasALiteralHeaderNamedForItsFile) {
  auto headers = ParsedHeaders();
  ASSERT_EQ(headers.size(), 19u);
  const std::set<std::string> withOptions = {"candcnc_commandcnc", "hypertherm_eia", "myplasm_cnc",
                                             "starfire_fangling", "torchmate_vmd"};
  for (const auto& id : kIDs) {
    SCOPED_TRACE(id);
    // Asked before indexing, because the map's [] would quietly insert an empty header for a
    // missing id. Together with the size check this proves that the set of scripts is exactly the
    // expected one.
    ASSERT_TRUE(headers.count(id));
    const Json& h = headers[id];
    // A missing key reads as an empty string, so it fails the comparison just as a wrong id does.
    EXPECT_EQ(h.value("id", ""), id);
    EXPECT_EQ(h.value("base_dialect", ""), id);
    ASSERT_TRUE(h["api_version"].is_number_integer());
    EXPECT_EQ(h["api_version"].get<int64_t>(), 1);
    ASSERT_TRUE(h["program_end_codes"].is_array());
    for (const auto& c : h["program_end_codes"]) {
      EXPECT_TRUE(c.is_string());
    }
    if (withOptions.count(id)) {
      ASSERT_TRUE(h["options"].is_array());
      ASSERT_FALSE(h["options"].empty());
      for (const auto& o : h["options"]) {
        ASSERT_TRUE(o.is_object());
        EXPECT_TRUE(o["key"].is_string() && o["label"].is_string() && o["description"].is_string());
        std::string type = o.value("type", "");
        EXPECT_TRUE(type == "enum" || type == "bool" || type == "int" || type == "float") << type;
        EXPECT_TRUE(o.contains("default"));
        if (type == "enum") {
          ASSERT_TRUE(o["choices"].is_array());
          // An enum's default has to be the value of one of its own choices. The flag gathers this
          // over the loop, so the default may stand anywhere in the list.
          bool defaultListed = false;
          for (const auto& c : o["choices"]) {
            EXPECT_TRUE(c.is_object() && c["value"].is_string() && c["label"].is_string());
            defaultListed = defaultListed || c["value"] == o["default"];
          }
          EXPECT_TRUE(defaultListed) << o["key"];
        }
      }
    } else {
      EXPECT_FALSE(h.contains("options"));
    }
  }
}

// Compares the option keys as ordered lists, so moving an option inside a script fails just as
// adding, dropping or renaming one does.
TEST(BuiltInPosts, OptionListsMatchTheirControllers) {
  auto headers = ParsedHeaders();
  const std::map<std::string, std::vector<std::string>> keys = {
      {"candcnc_commandcnc",
       {"ihs_mode", "emit_dcc_presets", "dthc_delay_sec", "emit_preset_amps", "preset_air_psi", "dthc_tuning_level",
        "use_centerline_z_datum"}},
      {"hypertherm_eia",
       {"unit_code_style", "torch_syntax", "program_end_code", "emit_percent_framing", "emit_g59_cut_chart",
        "g59_process_id", "emit_g43_kerf", "g43_tool_slot", "plasma_mark_mode", "emit_feedrate", "emit_line_numbers"}},
      {"myplasm_cnc",
       {"controller_mode", "thc_voltage_mode", "enable_thc_antidive", "wait_arc_ok_timeout_sec", "use_inline_m5",
        "scribe_output_pin", "rotary_use_y_wrap"}},
      {"starfire_fangling",
       {"coordinate_mode", "arc_output_mode", "emit_comments", "dwell_mode", "thc_mcode_mode", "scribe_mcode_mode",
        "emit_feedrate", "emit_line_numbers"}},
      {"torchmate_vmd",
       {"emit_tool_change_m06", "emit_g40_cancel_comp", "return_to_zero_at_end", "plate_marker_offset_mode",
        "center_spot_tool", "center_spot_dwell_ms"}},
  };
  for (const auto& [id, want] : keys) {
    SCOPED_TRACE(id);
    std::vector<std::string> got;
    for (const auto& o : headers[id]["options"]) {
      // An option without a key contributes an empty string instead of being passed over, so it
      // shows up as a mismatch.
      got.push_back(o.value("key", ""));
    }
    EXPECT_EQ(got, want);
  }
  // A few defaults and ranges the controllers depend on.
  auto opt = [&](const std::string& id, const std::string& key) {
    for (const auto& o : headers[id]["options"]) {
      if (o["key"] == key) {
        return o;
      }
    }
    return Json();
  };
  EXPECT_EQ(opt("candcnc_commandcnc", "dthc_delay_sec")["default"], 1.0);
  EXPECT_EQ(opt("candcnc_commandcnc", "dthc_delay_sec")["max"], 9.9);
  EXPECT_EQ(opt("candcnc_commandcnc", "preset_air_psi")["unit"], "PSI");
  EXPECT_EQ(opt("hypertherm_eia", "g59_process_id")["max"], 999);
  EXPECT_EQ(opt("myplasm_cnc", "wait_arc_ok_timeout_sec")["default"], 3);
  EXPECT_EQ(opt("starfire_fangling", "dwell_mode")["default"], "omit");
  EXPECT_EQ(opt("torchmate_vmd", "center_spot_dwell_ms")["min"], 10);
  EXPECT_EQ(opt("torchmate_vmd", "center_spot_dwell_ms")["max"], 2000);
}

// How many of the 19 headers carry each value of a key ("-" for absent).
std::map<std::string, int> Tally(const std::map<std::string, Json>& headers, const std::string& key) {
  std::map<std::string, int> out;
  for (const auto& [id, h] : headers) {
    // The dumped JSON text is the tally key, so types stay apart: the string nc is counted with
    // its quotes, 0.0 is not the same as 0, and an explicit false is separate from "-". Presence
    // is tested first because the header is const here and indexing cannot add a missing key.
    out[h.contains(key) ? h[key].dump() : "-"]++;
  }
  return out;
}

// Counts values over all headers instead of listing 19 headers in full. The counts in a row add up
// to 19, for example 13 + 6 for trailing_newline, so a new script changes every row, and a changed
// value moves one count to another.
TEST(BuiltInPosts, HeaderKeysFollowTheCatalogueCounts) {
  auto headers = ParsedHeaders();
  struct Row {
    const char* key;
    std::map<std::string, int> want;
  };
  // For the end codes the order inside the array matters: M30, M2, M02 and M30, M02, M2 are two
  // separate entries. A "-" entry says how many scripts leave the key out, so writing a default
  // explicitly into a script also changes its row.
  const Row rows[] = {
      {"file_extension",
       {{"\"nc\"", 9}, {"\"tap\"", 4}, {"\"ngc\"", 2}, {"\"cnc\"", 1}, {"\"gcode\"", 1}, {"\"txt\"", 1}, {"\"gm\"", 1}}},
      {"comment_style",
       {{"\"parens\"", 10},
        {"\"semicolon_and_parens\"", 6},
        {"\"semicolon\"", 1},
        {"\"brackets\"", 1},
        {"\"apostrophe\"", 1}}},
      {"percent_framing", {{"\"none\"", 16}, {"\"both\"", 2}, {"\"trailing\"", 1}}},
      {"trailing_newline", {{"false", 13}, {"true", 6}}},
      {"max_line_length", {{"80", 3}, {"256", 1}, {"-", 15}}},
      {"strip_realtime_chars", {{"true", 1}, {"-", 18}}},
      {"uppercase_ascii_comments", {{"true", 2}, {"-", 17}}},
      {"preserve_coord_lines_over_max", {{"true", 2}, {"-", 17}}},
      {"converts_parens_to_semicolon", {{"true", 2}, {"-", 17}}},
      {"rotary_feed_mode", {{"\"inverse_time_g93\"", 12}, {"\"modal_g94\"", 7}}},
      {"g93_scope", {{"\"program\"", 12}, {"\"stroke_only\"", 7}}},
      {"rotary_axis_letter", {{"\"A\"", 19}}},
      {"force_rotary_y_wrap", {{"true", 4}, {"-", 15}}},
      {"dwell_unit", {{"\"seconds\"", 14}, {"\"milliseconds\"", 4}, {"\"centiseconds\"", 1}}},
      {"z_model", {{"\"explicit\"", 11}, {"\"controller\"", 8}}},
      {"supports_hardware_kerf", {{"true", 9}, {"false", 10}}},
      {"supports_scribe_g52", {{"true", 7}, {"false", 12}}},
      {"bakes_scribe_xy_offset", {{"true", 8}, {"false", 11}}},
      {"forces_modal_g94_only", {{"true", 5}, {"false", 14}}},
      {"strict_rs274_cartesian_feed", {{"true", 2}, {"-", 17}}},
      {"ensure_safe_z_before_rotary_rapid", {{"true", 2}, {"-", 17}}},
      {"micro_move_min_mm", {{"0.0", 18}, {"0.025", 1}}},
      {"g93_linear_deadband_mm", {{"0.0", 17}, {"0.005", 1}, {"0.002", 1}}},
      {"restores_g94_before_safe_z", {{"true", 11}, {"false", 8}}},
      {"emits_program_end_safe_z_before_footer", {{"true", 7}, {"false", 12}}},
      {"probes_relative_to_pierce_surface", {{"true", 10}, {"false", 9}}},
      {"uses_direct_g92_switch_offset", {{"true", 3}, {"-", 16}}},
      {"default_probe_gcode", {{"\"G38.2\"", 13}, {"\"G31\"", 5}, {"\"G31.0\"", 1}}},
      {"dwell_g_word", {{"\"G04\"", 11}, {"\"G4\"", 8}}},
      {"dwell_param_word", {{"\"P\"", 15}, {"\"X\"", 3}, {"\"D\"", 1}}},
      {"program_end_codes",
       {{R"(["M30","M2","M02"])", 12},
        {R"(["M02","M2"])", 2},
        {R"(["M30","M60","M2"])", 1},
        {R"(["M02","M2","M30"])", 1},
        {R"(["M30"])", 1},
        {R"(["M30","M02","M2"])", 1},
        {R"(["M66"])", 1}}},
      {"max_arc_sweep_deg", {{"180.0", 2}, {"-", 17}}},
      {"emit_line_numbers", {{"false", 2}, {"-", 17}}},
      {"preamble_sentinel_line", {{"\"(v1.6-sc)\"", 1}, {"-", 18}}},
      {"forces_metric_output", {{"true", 1}, {"-", 18}}},
      {"emits_explicit_motion_code_per_line", {{"true", 1}, {"-", 18}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    // Whole maps are compared, so a value that nobody listed fails the row as surely as a wrong
    // count.
    EXPECT_EQ(Tally(headers, r.key), r.want);
  }
  // The values the catalogue names post by post.
  EXPECT_EQ(headers["mach3"]["percent_framing"], "both");
  EXPECT_EQ(headers["simcnc"]["percent_framing"], "both");
  EXPECT_EQ(headers["mach4_ess"]["percent_framing"], "trailing");
  EXPECT_EQ(headers["langmuir_firecontrol"]["micro_move_min_mm"], 0.025);
  EXPECT_EQ(headers["edingcnc"]["g93_linear_deadband_mm"], 0.005);
  EXPECT_EQ(headers["mach3"]["g93_linear_deadband_mm"], 0.002);
  EXPECT_EQ(headers["hypertherm_eia"]["coordinate_mode"], "absolute");
  EXPECT_EQ(headers["starfire_fangling"]["coordinate_mode"], "incremental");
  EXPECT_EQ(headers["mach4_ess"]["default_probe_gcode"], "G31.0");
  EXPECT_EQ(headers["torchmate_vmd"]["dwell_param_word"], "D");
  EXPECT_EQ(headers["starfire_fangling"]["dwell_unit"], "centiseconds");
  // These four account for the whole "milliseconds" count of 4 in the table above.
  for (const char* id : {"masso_g3", "myplasm_cnc", "simcnc", "torchmate_vmd"}) {
    EXPECT_EQ(headers[id]["dwell_unit"], "milliseconds") << id;
  }
}

// Checks the real catalogue. The digest must be that of the script text held by the entry, while
// the record's own Source stays empty, so the text is to be taken from the entry and not from the
// record.
TEST(BuiltInPosts, CatalogueListsThemInIdOrderWithDigests) {
  const auto& catalog = loadBuiltInPostProcessors();
  ASSERT_TRUE(catalog) << catalog.error().message();
  std::vector<std::string> ids;
  for (const auto& e : catalog->entries) {
    ids.push_back(e.record.ID);
    EXPECT_TRUE(e.record.IsBuiltIn && e.record.BuiltIn);
    EXPECT_EQ(e.record.SHA256, base::SHA256Hex(e.source));
    EXPECT_EQ(e.record.APIVersion, 1);
    EXPECT_TRUE(e.record.Source.empty());
    ASSERT_TRUE(e.record.Metadata);
    // The metadata repeats the record's id, so the two views of a post cannot disagree about which
    // one it is.
    EXPECT_EQ(e.record.Metadata->at("id"), e.record.ID);
  }
  EXPECT_EQ(ids, kIDs);
  const builtInPostEntry* mach3 = catalog->find("mach3");
  ASSERT_NE(mach3, nullptr);
  EXPECT_EQ(mach3->record.Name, "Mach3 Plasma");
  EXPECT_EQ(mach3->record.FileExtension, "tap");
  // An id that is not in the catalogue gives a null pointer, so callers have to check before they
  // use the result.
  EXPECT_EQ(catalog->find("validate"), nullptr);
}

TEST(BuiltInPosts, CatalogueBuildRulesAndFailures) {
  using Files = std::vector<EmbeddedPostFile>;
  // Header defaults are filled and written back into the metadata; the
  // header id wins over the file name; other files are not scripts.
  Files ok = {{"post_processors/zeta.lua", "post = { file_extension = '.', api_version = 0 }"},
              {"post_processors/alpha.lua", "post = { id = 'beta', name = ' Beta ', file_extension = ' .TAP ' }"},
              {"post_processors/readme.txt", "not lua"},
              {"post_processors/sub/x.lua", "post = {}"}};
  auto cat = buildBuiltInPostCatalog(ok);
  ASSERT_TRUE(cat) << cat.error().message();
  ASSERT_EQ(cat->entries.size(), 2u);
  const auto& beta = cat->entries[0].record;
  EXPECT_EQ(beta.ID, "beta");
  EXPECT_EQ(beta.Name, "Beta");
  // Blanks and the leading dot are removed and the rest is lower-cased, so " .TAP " becomes "tap".
  EXPECT_EQ(beta.FileExtension, "tap");
  EXPECT_EQ(beta.Metadata->at("file_extension"), " .TAP ");  // kept as written
  const auto& zeta = cat->entries[1].record;
  EXPECT_EQ(zeta.ID, "zeta");
  EXPECT_EQ(zeta.Name, "zeta");
  // A lone dot leaves nothing once it is stripped, so the extension falls back to "nc".
  EXPECT_EQ(zeta.FileExtension, "nc");
  EXPECT_EQ(zeta.BaseDialect, "generic_g94");
  // The header says 0, which is replaced by 1 in the record but stays 0 in the metadata checked
  // below.
  EXPECT_EQ(zeta.APIVersion, 1);
  // Only what is filled here goes back into the header: the derived
  // defaults (dialect, version) are the record's alone.
  Json meta(*zeta.Metadata);
  // Compares the complete header text, so any further key written back would fail. The extension,
  // id and name are the filled values; api_version is the script's own.
  EXPECT_EQ(meta.dump(), R"({"api_version":0,"file_extension":"nc","id":"zeta","name":"zeta"})");
  // That file names itself "beta" in its header, so its stem is not a second way to find it.
  EXPECT_EQ(cat->find("alpha"), nullptr);

  struct Case {
    const char* name;
    // Held as a result and not a plain list, so that a failed listing goes through the same call
    // as the other cases.
    base::Result<Files> files;
    std::string want;
  };
  // One unusable script fails the whole build; it is not skipped. The id rule applies wherever the
  // id comes from: "Mach 3" is refused from a header, and "Upper" is refused as a file stem
  // standing in for a missing id. Messages about a single script name its path.
  const Case cases[] = {
      {"listing fails", base::Fail("archive unreadable"), "glob embedded built-in post-processors: archive unreadable"},
      {"no scripts", Files{{"post_processors/readme.txt", "x"}},
       "no built-in .lua post-processors found in embedded assets.PostProcessorsFS"},
      {"bad header", Files{{"post_processors/bad.lua", "post = { f = foo }"}},
       "parse embedded post-processor \"post_processors/bad.lua\" metadata: unsupported non-literal identifier "
       "\"foo\" in post table"},
      {"bad id", Files{{"post_processors/x.lua", "post = { id = 'Mach 3' }"}},
       "invalid built-in post-processor id \"Mach 3\" in \"post_processors/x.lua\""},
      {"bad stem", Files{{"post_processors/Upper.lua", "post = {}"}},
       "invalid built-in post-processor id \"Upper\" in \"post_processors/Upper.lua\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildBuiltInPostCatalog(c.files);
    // Fatal, because the error on the next line can be read only if the build really failed.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace spindrake::shopconfig
