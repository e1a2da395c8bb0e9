// G-code generation and remnant tracing. The program is a small listing
// derived from the session's features: the same session and request always
// give the same bytes, and the same G-code id.

#include <httplib.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/gcode_controls.h"
#include "engine_standin/http_json.h"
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

std::string Num(double v) { return base::FormatFloat(v, 'f', 3); }

double NumberOr(const Json& j, const char* key, double fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : fallback;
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
    const double x = NumberOr(f, "x_center", 0);
    for (const Json& z : zones) {
      const double start = NumberOr(z, "startXMm", NumberOr(z, "start_x_mm", 0));
      const double end = NumberOr(z, "endXMm", NumberOr(z, "end_x_mm", 0));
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

// One program for one solid (and stick, in pack mode).
std::string Program(const std::string& process_id, const Json& solid, const std::string& units, bool omit_first,
                    const std::string& post_id, int stick) {
  const bool inch = units == "in";
  const double scale = inch ? 1 / 25.4 : 1;
  std::string out;
  auto line = [&](std::string s) {
    out += s;
    out += '\n';
  };
  line("; spin-drake stand-in program");
  line(fmt::format("; process {} solid {}", process_id, solid.value("id", "")));
  if (stick > 0) {
    line(fmt::format("; stick {}", stick));
  }
  if (!post_id.empty()) {
    line("; post " + post_id);
  }
  line(inch ? "G20" : "G21");
  line("G90");
  bool first = true;
  for (const Json& f : solid.value("features", Json::array())) {
    if (!f.value("enabled", true)) {
      continue;
    }
    const bool skip = first && omit_first && f.value("type", "") == "startCut";
    first = false;
    if (skip) {
      continue;
    }
    const double x = NumberOr(f, "x_center", 0) * scale;
    const double a = NumberOr(f, "a_center_deg", 0);
    line(fmt::format("; feature {} {}", f.value("id", ""), f.value("type", "")));
    line(fmt::format("G0 X{} A{}", Num(x), Num(a)));
    line("M3");
    line(fmt::format("G1 X{} A{}", Num(x), Num(a + 360)));
    line("M5");
  }
  line("M30");
  return out;
}

constexpr int kTiles = 3;

bool IsFlatSession(const Json& detail) {
  if (detail.value("is_2d_vector", Json(false)).is_boolean() && detail.value("is_2d_vector", false)) {
    return true;
  }
  for (const Json& s : detail.value("solids", Json::array())) {
    const Json stock = s.value("stock", Json::object());
    if (stock.is_object() && stock.value("profile", Json("")).is_string() && stock.value("profile", "") == "Flat") {
      return true;
    }
  }
  return false;
}

// Tile k of a row of tiles, one 480 mm slide apart: it aligns on the two
// marks the tile before fired and fires two for the next one.
std::string TileProgram(const std::string& program, int tile) {
  std::string head = fmt::format("; tile {} of {}\n", tile, kTiles);
  if (tile > 1) {
    const int a = 2 * tile - 3;
    head += fmt::format("(INDEX_ALIGN_REF REG{} X=20.000 Y=140.000 TILE {})\n", a, tile - 1);
    head += fmt::format("(INDEX_ALIGN_REF REG{} X=20.000 Y=20.000 TILE {})\n", a + 1, tile - 1);
  }
  if (tile < kTiles) {
    const int r = 2 * tile - 1;
    head += fmt::format("(INDEX_REG REG{} X=500.000 Y=20.000)\n", r + 1);
    head += fmt::format("(INDEX_REG REG{} X=500.000 Y=140.000)\n", r);
  }
  return head + program;
}

std::int64_t Lines(const std::string& program) {
  return static_cast<std::int64_t>(std::count(program.begin(), program.end(), '\n'));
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
  const std::string units = opts.value("units", detail->value("units", "mm"));
  const bool omit_first = opts.value("omit_first_90_degree_cut", false);
  const std::string post_id = opts.value("custom_post_id", "");
  const std::string post_source = opts.value("custom_post_source", "");
  if (!post_source.empty() && post_source.find("post") == std::string::npos) {
    ReplyJSON(res, 422, {{"error", "custom post-processor has no post table"}, {"code", "INVALID_POST_PROCESSOR"}});
    return;
  }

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

  const std::string ext = units == "in" ? "tap" : "nc";
  Json files = Json::array();
  std::string whole;
  if (pack && IsFlatSession(*detail)) {
    // A flat pack too large for the table: stitched tiles with their
    // registration marks.
    const Json& s = *solids.front();
    for (int tile = 1; tile <= kTiles; ++tile) {
      std::string program = TileProgram(Program(id, s, units, omit_first, post_id, 0), tile);
      files.push_back({{"name", fmt::format("{}_Tile{}.{}", s.value("id", ""), tile, ext)},
                       {"line_count", Lines(program)},
                       {"gcode", program}});
      whole += program;
    }
  }
  for (const Json* s : solids) {
    if (pack && IsFlatSession(*detail)) {
      break;
    }
    for (int stick = 1; stick <= (pack ? 2 : 1); ++stick) {
      std::string program = Program(id, *s, units, omit_first, post_id, pack ? stick : 0);
      std::string name = pack ? fmt::format("{}_stick{}.{}", s->value("id", ""), stick, ext)
                              : fmt::format("{}.{}", s->value("id", ""), ext);
      files.push_back({{"name", name}, {"line_count", Lines(program)}, {"gcode", program}});
      whole += program;
    }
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
  for (const Json* s : solids) {
    features += static_cast<std::int64_t>(s->value("features", Json::array()).size());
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
  res.set_content((*record)["gcode"].get<std::string>(), "text/plain");
}

void RemnantFromPhoto(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    ReplyEngineError(res, 400, "request body must be a JSON object", "INVALID_REQUEST");
    return;
  }
  const Json& b = *body;
  const double w = NumberOr(b, "width", 0);
  const double h = NumberOr(b, "height", 0);
  if (w <= 0 || h <= 0 || b.value("gray_base64", Json("")).get<std::string>().empty()) {
    ReplyJSON(res, 400, {{"error", "photo width, height and pixels are required"}, {"code", "INVALID_ARGUMENT"}});
    return;
  }
  Json corners = b.value("manual_corners_px", Json::array());
  if (!corners.is_array() || corners.size() != 8) {
    corners = {0, 0, w - 1, 0, w - 1, h - 1, 0, h - 1};
  }
  const double sw = NumberOr(b, "span_width_mm", 1000);
  const double sh = NumberOr(b, "span_height_mm", 500);
  Json boundary = {{{"x", 0}, {"y", 0}}, {{"x", sw}, {"y", 0}}, {{"x", sw}, {"y", sh}}, {{"x", 0}, {"y", sh}}};
  ReplyJSON(res, 200, {{"detected_corners_px", corners},
                       {"sheet_boundary", boundary},
                       {"sheet_voids", Json::array()},
                       {"usable_area_mm2", sw * sh},
                       {"width_mm", sw},
                       {"height_mm", sh}});
}

}  // namespace

bool ServeGCodeRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                      httplib::Response& res) {
  if (seg.size() == 4 && seg[1] == "process" && seg[3] == "gcode" && req.method == "POST") {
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
