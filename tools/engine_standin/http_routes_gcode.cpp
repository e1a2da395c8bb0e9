// G-code generation and remnant tracing. The programs are the session's
// own cuts written through the session's post-processor: the same session
// and request always give the same bytes, and the same G-code id.

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/gofmt.h"
#include "engine_standin/builtin_posts.h"
#include "engine_standin/cut_values.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/gcode_controls.h"
#include "engine_standin/lua_post.h"
#include "engine_standin/post_program.h"
#include "engine_standin/script_run.h"
#include "engine_standin/toolpath.h"
#include "engine_standin/http_json.h"
#include "engine_standin/json_keys.h"
#include "engine_standin/http_routes_features.h"

namespace spindrake::standin {

namespace {

using base::Json;

// A fixed time: records carry it so that repeated runs compare equal.
constexpr const char* kCreatedAt = "2024-01-01T00:00:00Z";

std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}


// Features of `solid` that sit inside a roller keep-out zone.
Json Collisions(const Json& detail, const Json& solid) {
  Json out = Json::array();
  const Json zones = detail.value("roller_keep_out_zones_mm", Json::array());
  if (!zones.is_array()) {
    return out;
  }
  for (const Json& f : solid.value("features", Json::array())) {
    if (!f.value("enabled", true)) {
      continue;
    }
    const double x = NumberKey(f, "x_center", 0);
    for (const Json& z : zones) {
      const double start = NumberKey(z, "startXMm", NumberKey(z, "start_x_mm", 0));
      const double end = NumberKey(z, "endXMm", NumberKey(z, "end_x_mm", 0));
      if (x < start || x > end) {
        continue;
      }
      const std::string fid = f.value("id", "");
      out.push_back({{"id", "keepout-" + fid},
                     {"kind", "roller"},
                     {"severity", "error"},
                     {"zone_label", z.value("label", "Roller")},
                     {"zone_start_x_mm", start},
                     {"zone_end_x_mm", end},
                     {"overlap_start_x_mm", x},
                     {"overlap_end_x_mm", x},
                     {"feature_label", fid},
                     {"blocked", true},
                     {"m0_pause_injected", false},
                     {"message", fmt::format("feature {} lies in keep-out zone {}", fid, z.value("label", "Roller"))},
                     {"suggestions",
                      {{{"action", "override_chuck_jaw_block"}, {"label", "Cut anyway"}, {"detail", "Accept the risk"}}}}});
    }
  }
  return out;
}

constexpr int kTiles = 3;
constexpr const char* kPostProcessorErrorCode = "POST_PROCESSOR_ERROR";

// Tile k of a row of tiles, one 480 mm slide apart: it aligns on the two
// marks the tile before fired and fires two for the next one.
std::vector<std::string> TileMarks(int tile) {
  std::vector<std::string> out = {fmt::format("tile {} of {}", tile, kTiles)};
  if (tile > 1) {
    const int a = 2 * tile - 3;
    out.push_back(fmt::format("INDEX_ALIGN_REF REG{} X=20.000 Y=140.000 TILE {}", a, tile - 1));
    out.push_back(fmt::format("INDEX_ALIGN_REF REG{} X=20.000 Y=20.000 TILE {}", a + 1, tile - 1));
  }
  if (tile < kTiles) {
    const int r = 2 * tile - 1;
    out.push_back(fmt::format("INDEX_REG REG{} X=500.000 Y=20.000", r + 1));
    out.push_back(fmt::format("INDEX_REG REG{} X=500.000 Y=140.000", r));
  }
  return out;
}

std::int64_t Lines(const std::string& program) {
  const auto n = static_cast<std::int64_t>(std::count(program.begin(), program.end(), '\n'));
  return !program.empty() && program.back() != '\n' ? n + 1 : n;
}

struct PostSource {
  std::string id;
  std::string source;
};

// A custom post's id as it may appear in messages and chunk names.
std::string ScriptName(const std::string& id) {
  std::string out;
  for (char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-') {
      out += c;
    }
  }
  return out.empty() || out.size() > 48 ? std::string("custom_post") : out;
}

// The post a generation runs: the custom script the request carries, else
// the built-in the request, the session's settings or its machine names (a
// post id, else the machine's controller dialect), else the generic RS-274
// one.
PostSource ChoosePost(const Json& detail, const std::string& custom_id, const std::string& custom_source) {
  if (!custom_source.empty()) {
    return {ScriptName(custom_id), custom_source};
  }
  const Json settings = ObjectKey(detail, "settings");
  const Json advanced = ObjectKey(ObjectKey(detail, "machine_config"), "advanced");
  const auto& posts = EmbeddedPosts();
  for (const std::string& id :
       {custom_id, TextKey(settings, "post_processor_id"), TextKey(settings, "postProcessorId"),
        TextKey(advanced, "post_processor_id"),
        TextKey(advanced, "postProcessorId"), TextKey(advanced, "controllerDialect"),
        TextKey(advanced, "controller_dialect")}) {
    if (auto it = posts.find(id); it != posts.end()) {
      return {id, std::string(it->second)};
    }
  }
  return {"generic_g94", std::string(posts.at("generic_g94"))};
}

// The units of the program: the request's, else those of the machine's
// profile (an inch machine gets inch programs whatever the session shows),
// else the session's.
std::string ProgramUnits(const Json& opts, const Json& detail) {
  for (const std::string& u : {TextKey(opts, "units"),
                               TextKey(ObjectKey(ObjectKey(detail, "machine_config"), "advanced"), "units"),
                               TextKey(detail, "units")}) {
    if (u == "in" || u == "mm") {
      return u;
    }
  }
  return "mm";
}

// ctx.settings: the machine's advanced settings, the session's settings and
// the cut values in use, scalars only.
Json CtxSettings(const Json& detail, const CutValues& cut) {
  Json out = Json::object();
  for (const Json& src : {ObjectKey(ObjectKey(detail, "machine_config"), "advanced"), ObjectKey(detail, "settings")}) {
    for (const auto& [k, v] : src.items()) {
      if (v.is_primitive() && !v.is_null()) {
        out[k] = v;
      }
    }
  }
  // How far a floating head travels after touching before its switch trips.
  if (!out.contains("switch_offset_mm")) {
    out["switch_offset_mm"] = NumberKey(out, "floatSwitchOffsetMm", 0);
  }
  out["feed_rate"] = out["cut_feed"] = cut.feed_rate;
  out["kerf_width"] = out["kerf_width_mm"] = cut.kerf_width;
  out["cut_height"] = out["cut_height_mm"] = cut.cut_height;
  out["pierce_height"] = out["pierce_height_mm"] = cut.pierce_height;
  out["pierce_time_seconds"] = cut.pierce_delay_sec;
  out["amperage"] = cut.amperage;
  return out;
}

// The option values the machine and then the session give the post.
Json PostOptionValues(const Json& detail) {
  Json out = Json::object();
  const Json advanced = ObjectKey(ObjectKey(detail, "machine_config"), "advanced");
  for (const Json& src : {ObjectKey(advanced, "postOptions"), ObjectKey(advanced, "post_options"),
                          ObjectKey(ObjectKey(detail, "settings"), "post_options")}) {
    out.update(src);
  }
  return out;
}

Json CtxStock(const Json& stock) {
  const double od = NumberKey(stock, "od", std::max(NumberKey(stock, "od_x", 0), NumberKey(stock, "od_y", 0)));
  return {{"profile", stock.value("profile", Json("")).is_string() ? stock.value("profile", "") : ""},
          {"outer_diameter_mm", od},
          {"od_x_mm", NumberKey(stock, "od_x", od)},
          {"od_y_mm", NumberKey(stock, "od_y", od)},
          {"wall_mm", NumberKey(stock, "thickness", 0)},
          {"length_mm", NumberKey(stock, "length", 0)}};
}

const Json* FindGCodeSolid(const Json& detail, const std::string& solid_id) {
  auto solids = detail.find("solids");
  if (solids == detail.end() || !solids->is_array()) {
    return nullptr;
  }
  for (const Json& s : *solids) {
    if (s.is_object() && s.value("id", "") == solid_id) {
      return &s;
    }
  }
  return nullptr;
}

// The engine's G-code error for a script that failed: its message and line.
void ReplyScriptFailure(httplib::Response& res, const std::string& post_id, const ScriptFailure& f) {
  const std::string where = f.line > 0 ? fmt::format("{}.lua line {}", post_id, f.line) : post_id + ".lua";
  const std::string message = fmt::format("post-processor {}: {}", where, f.message);
  ReplyJSON(res, 422, {{"error", message},
                       {"code", kPostProcessorErrorCode},
                       {"error_type", kPostProcessorErrorCode},
                       {"post_processor_id", post_id},
                       {"line", f.line},
                       {"validation_errors", {message}}});
}

void Generate(EngineState& st, const std::string& id, const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    ReplyEngineError(res, 400, "request body must be a JSON object", "INVALID_REQUEST");
    return;
  }
  auto detail = st.sessions.Detail(id);
  if (!detail) {
    ReplyUnlessLive(st, id, res);
    return;
  }
  const Json& opts = *body;
  const bool pack = opts.value("pack_mode", false);
  const std::string solid_id = opts.value("solid_id", "");
  const std::string units = ProgramUnits(opts, *detail);
  const bool omit_first = opts.value("omit_first_90_degree_cut", false);
  const std::string post_id = opts.value("custom_post_id", "");
  const std::string post_source = opts.value("custom_post_source", "");

  std::vector<const Json*> solids;
  for (const Json& s : (*detail)["solids"]) {
    if (pack || solid_id.empty() || s.value("id", "") == solid_id) {
      solids.push_back(&s);
    }
    if (!pack && solid_id.empty()) {
      break;
    }
  }
  if (solids.empty()) {
    ReplyEngineError(res, 404, "solid not found: " + solid_id, "SOLID_NOT_FOUND");
    return;
  }

  Json collisions = Json::array();
  for (const Json* s : solids) {
    for (Json& c : Collisions(*detail, *s)) {
      collisions.push_back(std::move(c));
    }
  }
  const bool override_block = opts.value("override_chuck_jaw_block", false);
  if (auto block = st.gcode.ChuckJawBlockOf(id); block && !override_block) {
    ReplyJSON(res, block->status, ChuckJawBlockBody(*block, *detail));
    return;
  }
  if (!collisions.empty() && !override_block) {
    ReplyJSON(res, 409, {{"error", "keep-out collision blocks generation"},
                         {"code", "KEEP_OUT_COLLISION"},
                         {"error_type", "KEEP_OUT_COLLISION_BLOCKED"},
                         {"keep_out_collisions", collisions}});
    return;
  }
  for (Json& c : collisions) {
    c["blocked"] = false;
    c["severity"] = "warning";
  }

  // A batch export names the preset its traveler shows for the profile
  // group; the programs cut with it.
  const Json group_preset = ObjectKey(ObjectKey(opts, "extra_options"), "cut_preset");
  const CutValues cut = group_preset.empty() ? ResolveCutValues(detail->value("settings", Json::object()))
                                             : CutValuesOfPreset(group_preset, detail->value("settings", Json::object()));
  const Json advanced = ObjectKey(ObjectKey(*detail, "machine_config"), "advanced");
  ProgramJob common;
  common.process_id = id;
  common.inch = units == "in";
  common.pack = pack;
  common.cut = cut;
  common.settings = CtxSettings(*detail, cut);
  common.post_options = PostOptionValues(*detail);
  common.arcs_enabled = FlagKey(advanced, "enableArcOutput", FlagKey(advanced, "enable_arc_output", true));
  common.chord_tolerance_mm =
      NumberKey(advanced, "chordToleranceMm", NumberKey(advanced, "chord_tolerance_mm", common.chord_tolerance_mm));
  if (const double search = NumberKey(advanced, "probeSearchDistanceMm", 0); search > 0) {
    common.probe_search_mm = search;
  }
  auto start = [&](const Json& solid) {
    ProgramJob job = common;
    const Json stock = solid.value("stock", Json::object());
    job.flat = IsFlatSolid(*detail, solid);
    job.stock = CtxStock(stock);
    job.mm_per_s = SurfaceMmPerS(stock, job.flat);
    return job;
  };

  struct Program {
    std::string name;
    ProgramJob job;
  };
  std::vector<Program> programs;
  // One program per stick (or sheet) of the pack with the pieces placed on
  // it; outside pack mode one program for the solid.
  if (pack) {
    const Json layout = st.packs.Pack(id, *detail, 0);
    const Json sticks = layout.value("sticks", Json::array());
    for (std::size_t n = 0; n < sticks.size(); ++n) {
      std::optional<ProgramJob> job;
      std::string first_solid;
      for (const Json& e : sticks[n].value("entries", Json::array())) {
        const Json* solid = FindGCodeSolid(*detail, e.value("solid_id", ""));
        if (solid == nullptr || e.value("needs_manual_placement", false)) {
          continue;
        }
        if (!job) {
          job = start(*solid);
          first_solid = solid->value("id", "");
        }
        job->pieces.push_back({solid->value("id", ""), e.value("name", ""),
                               SolidPaths(*solid, job->flat, cut.kerf_width, omit_first, NumberKey(e, "pack_start_x", 0),
                                          NumberKey(e, "pack_start_y", 0) / job->mm_per_s)});
      }
      if (!job) {
        continue;
      }
      if (!job->flat) {
        programs.push_back({fmt::format("Stick_{}", n + 1), std::move(*job)});
        continue;
      }
      // A sheet larger than the table: stitched tiles with their marks.
      const std::string sheet = sticks.size() == 1 ? first_solid : fmt::format("{}_Sheet{}", first_solid, n + 1);
      for (int tile = 1; tile <= kTiles; ++tile) {
        ProgramJob tiled = *job;
        tiled.header_comments = TileMarks(tile);
        programs.push_back({fmt::format("{}_Tile{}", sheet, tile), std::move(tiled)});
      }
    }
    if (programs.empty()) {
      ReplyEngineError(res, 422, "the pack has no pieces to cut", "EMPTY_PACK");
      return;
    }
  } else {
    const Json& s = *solids.front();
    ProgramJob job = start(s);
    job.pieces.push_back({s.value("id", ""), s.value("name", ""), SolidPaths(s, job.flat, cut.kerf_width, omit_first)});
    programs.push_back({s.value("id", ""), std::move(job)});
  }

  const PostSource chosen = ChoosePost(*detail, post_id, post_source);
  std::vector<std::string> names;
  std::vector<ProgramJob> jobs;
  for (Program& p : programs) {
    names.push_back(std::move(p.name));
    jobs.push_back(std::move(p.job));
  }
  auto run = RunPost(chosen.source, chosen.id, jobs, st.script_time_limit);
  if (!run) {
    ReplyScriptFailure(res, chosen.id, run.error());
    return;
  }
  const std::string ext = ProgramExtension(run->header);

  Json files = Json::array();
  std::string whole;
  for (std::size_t n = 0; n < jobs.size(); ++n) {
    std::string* text = &run->programs[n];
    // The record's program is the programs one after the other, each
    // exactly as its post wrote it (a line break only between two).
    if (!whole.empty() && whole.back() != '\n') {
      whole += '\n';
    }
    whole += *text;
    files.push_back({{"name", names[n] + "." + ext}, {"line_count", Lines(*text)}, {"gcode", std::move(*text)}});
  }
  // Same session and request, same id.
  const std::string gcode_id =
      fmt::format("gc-{:016x}", Fnv1a(id + "\n" + base::DumpJSON(opts) + "\n" + base::DumpJSON(*detail)));
  const std::int64_t lines = Lines(whole);

  Json settings_used = Json::object();
  if (const Json settings = detail->value("settings", Json::object()); settings.is_object()) {
    for (const auto& [k, v] : settings.items()) {
      settings_used[k] = v.is_string() ? v.get<std::string>() : base::DumpJSON(v);
    }
  }
  settings_used["units"] = units;
  std::int64_t features = 0;
  for (const ProgramJob& job : jobs) {
    for (const ProgramPiece& piece : job.pieces) {
      features += static_cast<std::int64_t>(piece.features.size());
    }
  }
  Json record = {{"id", gcode_id},
                 {"process_id", id},
                 {"file_id", detail->value("file_id", "")},
                 {"line_count", lines},
                 {"settings_used", settings_used},
                 {"features_count", features},
                 {"created_at", kCreatedAt},
                 {"gcode", whole}};
  // A single-part record carries its program alone; a pack record its files.
  if (pack) {
    record["files"] = files;
  }
  st.features.PutGCode(gcode_id, record);

  Json reply = {{"gcode_id", gcode_id},
                {"process_id", id},
                {"line_count", lines},
                {"estimated_time_seconds", static_cast<double>(lines) * 0.5},
                {"files_count", files.size()},
                {"files", files},
                {"created_at", kCreatedAt}};
  if (!collisions.empty()) {
    reply["keep_out_collisions"] = collisions;
  }
  ReplyJSON(res, 201, reply);
}

void GetGCode(EngineState& st, const std::string& gcode_id, const httplib::Request& req, httplib::Response& res) {
  auto record = st.features.GCode(gcode_id);
  if (!record) {
    ReplyEngineError(res, 404, "gcode not found: " + gcode_id, "GCODE_NOT_FOUND");
    return;
  }
  if (req.get_param_value("format") == "json") {
    ReplyJSON(res, 200, *record);
    return;
  }
  res.status = 200;
  res.set_content(record->at("gcode").get<std::string>(), "text/plain");
}

// The box of the four corners in pixels; the whole photo when they are not
// four pairs of numbers.
struct PixelBox {
  double x0, y0, x1, y1;
};

PixelBox CornerBox(const Json& corners, double w, double h) {
  if (!corners.is_array() || corners.size() != 8 ||
      !std::all_of(corners.begin(), corners.end(), [](const Json& v) { return v.is_number(); })) {
    return {0, 0, w, h};
  }
  PixelBox b{w, h, 0, 0};
  for (std::size_t i = 0; i < 8; i += 2) {
    const double x = std::clamp(corners[i].get<double>(), 0.0, w);
    const double y = std::clamp(corners[i + 1].get<double>(), 0.0, h);
    b.x0 = std::min(b.x0, x);
    b.y0 = std::min(b.y0, y);
    b.x1 = std::max(b.x1, x);
    b.y1 = std::max(b.y1, y);
  }
  if (b.x1 - b.x0 < 2 || b.y1 - b.y0 < 2) {
    return {0, 0, w, h};
  }
  return b;
}

// A canned trace, deterministic and simple: the remnant is the rectangle
// the corners span, less the edge margin; the one void is the box of the
// pixels that are not steel in the inner part of that rectangle, grown by
// the void margin, when it is at least the smallest void area.
void RemnantFromPhoto(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    ReplyEngineError(res, 400, "request body must be a JSON object", "INVALID_REQUEST");
    return;
  }
  const Json& b = *body;
  const double w = NumberKey(b, "width", 0);
  const double h = NumberKey(b, "height", 0);
  const Json& text = b.value("gray_base64", Json(""));
  if (w <= 0 || h <= 0 || !text.is_string() || text.get<std::string>().empty()) {
    ReplyJSON(res, 400, {{"error", "photo width, height and pixels are required"}, {"code", "INVALID_ARGUMENT"}});
    return;
  }
  // A photo short of pixels is traced without holes.
  auto decoded = base::Base64Decode(text.get<std::string>());
  const std::string grey = decoded && static_cast<double>(decoded->size()) >= w * h ? std::move(*decoded) : std::string();
  Json corners = b.value("manual_corners_px", Json::array());
  const PixelBox q = CornerBox(corners, w, h);
  if (!corners.is_array() || corners.size() != 8) {
    corners = {q.x0, q.y0, q.x1, q.y0, q.x1, q.y1, q.x0, q.y1};
  }
  const double sw = NumberKey(b, "span_width_mm", 0) > 0 ? NumberKey(b, "span_width_mm", 0) : 600;
  const double sh = NumberKey(b, "span_height_mm", 0) > 0 ? NumberKey(b, "span_height_mm", 0) : 400;
  const double edge = std::clamp(NumberKey(b, "edge_margin_mm", 0), 0.0, std::min(sw, sh) / 4);
  const double void_margin = std::max(0.0, NumberKey(b, "void_margin_mm", 0));
  const double min_void = std::max(0.0, NumberKey(b, "min_void_area_mm2", 100));
  const bool bright = b.value("steel_is_bright", Json(true)).is_boolean() ? b.value("steel_is_bright", true) : true;

  const auto px = [&](long x, long y) { return static_cast<unsigned char>(grey[static_cast<std::size_t>(y * static_cast<long>(w) + x)]); };
  const long qx0 = static_cast<long>(q.x0);
  const long qy0 = static_cast<long>(q.y0);
  long qx1 = std::min(static_cast<long>(w) - 1, static_cast<long>(q.x1));
  const long qy1 = std::min(static_cast<long>(h) - 1, static_cast<long>(q.y1));
  double threshold = NumberKey(b, "manual_threshold", -1);
  if (grey.empty()) {
    qx1 = qx0 - 1;
  }
  if (threshold < 0) {
    double sum = 0;
    double n = 0;
    for (long y = qy0; y <= qy1; ++y) {
      for (long x = qx0; x <= qx1; ++x) {
        sum += px(x, y);
        ++n;
      }
    }
    threshold = n > 0 ? sum / n : 128;
  }
  // Holes are looked for away from the rim, where the table shows.
  const long ix0 = qx0 + (qx1 - qx0) / 8;
  const long ix1 = qx1 - (qx1 - qx0) / 8;
  const long iy0 = qy0 + (qy1 - qy0) / 8;
  const long iy1 = qy1 - (qy1 - qy0) / 8;
  long hx0 = ix1 + 1;
  long hy0 = iy1 + 1;
  long hx1 = -1;
  long hy1 = -1;
  for (long y = iy0; y <= iy1; ++y) {
    for (long x = ix0; x <= ix1; ++x) {
      const bool steel = bright ? px(x, y) > threshold : px(x, y) < threshold;
      if (!steel) {
        hx0 = std::min(hx0, x);
        hy0 = std::min(hy0, y);
        hx1 = std::max(hx1, x);
        hy1 = std::max(hy1, y);
      }
    }
  }
  const double mm_x = sw / std::max(1.0, q.x1 - q.x0);
  const double mm_y = sh / std::max(1.0, q.y1 - q.y0);
  Json voids = Json::array();
  double void_area = 0;
  // A hole lies inside the steel: one that reaches the rim of the search
  // area is the table around an offcut, or no steel at all.
  if (hx1 >= hx0 && hy1 >= hy0 && hx0 > ix0 && hx1 < ix1 && hy0 > iy0 && hy1 < iy1) {
    // The photo's y runs down, the sheet's up.
    const double vx0 = std::max(edge, (static_cast<double>(hx0) - q.x0) * mm_x - void_margin);
    const double vx1 = std::min(sw - edge, (static_cast<double>(hx1 + 1) - q.x0) * mm_x + void_margin);
    const double vy0 = std::max(edge, (q.y1 - static_cast<double>(hy1 + 1)) * mm_y - void_margin);
    const double vy1 = std::min(sh - edge, (q.y1 - static_cast<double>(hy0)) * mm_y + void_margin);
    const double area = (vx1 - vx0) * (vy1 - vy0);
    if (vx1 > vx0 && vy1 > vy0 && area >= min_void) {
      voids.push_back(Json::array({{{"x", vx0}, {"y", vy0}}, {{"x", vx1}, {"y", vy0}}, {{"x", vx1}, {"y", vy1}}, {{"x", vx0}, {"y", vy1}}}));
      void_area = area;
    }
  }
  Json boundary = {{{"x", edge}, {"y", edge}}, {{"x", sw - edge}, {"y", edge}}, {{"x", sw - edge}, {"y", sh - edge}}, {{"x", edge}, {"y", sh - edge}}};
  const double bw = sw - 2 * edge;
  const double bh = sh - 2 * edge;
  ReplyJSON(res, 200, {{"detected_corners_px", corners},
                       {"sheet_boundary", boundary},
                       {"sheet_voids", voids},
                       {"usable_area_mm2", bw * bh - void_area},
                       {"width_mm", bw},
                       {"height_mm", bh}});
}

}  // namespace

bool ServeGCodeRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                      httplib::Response& res) {
  if (seg.size() == 4 && seg[1] == "process" && seg[3] == "gcode" && req.method == "POST") {
    // A held generation over HTTP waits while its client stays connected;
    // the gRPC front end's own calls (no remote port) hold on their side.
    if (req.remote_port > 0 && st.http_client_connected) {
      const int port = req.remote_port;
      if (st.gcode.WaitWhileHeld(
              seg[2], [&st, port] { return !st.http_client_connected(port); }, st.controls)) {
        ReplyEngineError(res, 499, "generation cancelled: the client has gone", "CANCELLED");
        return true;
      }
    }
    if (!ReplyUnlessLive(st, seg[2], res)) {
      Generate(st, seg[2], req, res);
    }
    return true;
  }
  if (seg.size() == 3 && seg[1] == "gcode" && req.method == "GET") {
    GetGCode(st, seg[2], req, res);
    return true;
  }
  if (seg.size() == 3 && seg[1] == "remnants" && seg[2] == "from-photo" && req.method == "POST") {
    RemnantFromPhoto(req, res);
    return true;
  }
  return false;
}

}  // namespace spindrake::standin
