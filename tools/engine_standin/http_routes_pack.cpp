/*
 * Answers requests that change or read one session, plus a machine import and a file download that
 * need no session. ServePackRoutes matches path and method first, then checks that the session is
 * live, then fetches its shared detail. The pack handler only reads that detail and makes its
 * changes through `st.packs`. The other session handlers edit a copy of their own, store it with
 * `st.sessions.Update` and reply with the same JSON. They validate before that call, so a refused
 * request leaves the stored session as it was.
 */
#include "engine_standin/http_routes_pack.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text_space.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"

namespace spindrake::standin {

namespace {

using base::Json;

// On nullopt the 400 reply is already written, so the caller must return without answering again.
// An array such as [1] parses but is refused too, because the callers look values up by key.
std::optional<Json> PackObjectBody(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    ReplyEngineError(res, 400, "request body must be a JSON object", "INVALID_REQUEST");
    return std::nullopt;
  }
  // `*body` is an lvalue, so the explicit move hands the parsed tree over instead of copying it.
  return std::move(*body);
}

// A missing or empty parameter counts as 0. Nullopt means the text was no integer and the 400 is
// already written, which keeps "absent" and "wrong" apart for the caller.
std::optional<long long> StickIndex(const httplib::Request& req, httplib::Response& res) {
  std::string v = req.get_param_value("stick_index");
  if (v.empty()) {
    return 0;
  }
  long long out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars stops at the first character it cannot use without calling that an error: "3x"
  // yields 3 with `end` at the x. Comparing `end` with the end of the text refuses it, while `ec`
  // catches text with no leading number and values too large for long long.
  if (ec != std::errc() || end != v.data() + v.size()) {
    ReplyEngineError(res, 400, "stick_index must be an integer", "INVALID_REQUEST");
    return std::nullopt;
  }
  return out;
}

// The solid `solid_id` names (the first when empty); nullptr when none.
Json* FindPackSolid(Json& detail, const std::string& solid_id) {
  // Indexing a mutable object adds a null member when the key is missing, and the array test then
  // turns it away. The returned pointer aims into `detail`, so it holds only until the solids
  // array is resized or replaced.
  Json& solids = detail["solids"];
  if (!solids.is_array() || solids.empty()) {
    return nullptr;
  }
  if (solid_id.empty()) {
    return &solids[0];
  }
  for (Json& s : solids) {
    // When two solids share an id, the first in array order is the one returned.
    if (s.value("id", "") == solid_id) {
      return &s;
    }
  }
  return nullptr;
}

// `what` is empty for the plain GET and PUT, otherwise it names the action. Every path that
// succeeds ends in the one reply at the bottom; a GET matches no branch and goes straight there.
void Pack(EngineState& st, const std::string& id, const std::string& what, const Json& detail,
          const httplib::Request& req, httplib::Response& res) {
  // Parsed before any change, so a PUT with a bad stick_index is refused with the pack still
  // untouched.
  auto stick = StickIndex(req, res);
  if (!stick) {
    return;
  }
  if (what.empty() && req.method == "PUT") {
    auto body = PackObjectBody(req, res);
    if (!body) {
      return;
    }
    if (auto s = st.packs.Update(id, detail, *body); !s) {
      ReplyEngineError(res, 400, s.error().message(), "INVALID_PACK_UPDATE");
      return;
    }
  } else if (what == "select-matching") {
    auto body = PackObjectBody(req, res);
    if (!body) {
      return;
    }
    // Read as Json and not as a string, so that a number or object can be answered with a 400 of
    // its own. A missing key gives the empty text.
    const Json& sid = body->value("solid_id", Json(""));
    if (!sid.is_string()) {
      ReplyEngineError(res, 400, "solid_id must be text", "INVALID_REQUEST");
      return;
    }
    // Each failure of this call goes out as 404, whereas a failed Update above is a 400.
    if (auto s = st.packs.SelectMatching(id, detail, sid.get<std::string>()); !s) {
      ReplyEngineError(res, 404, s.error().message(), "SOLID_NOT_FOUND");
      return;
    }
  } else if (what == "clear") {
    // Clearing needs no input, so the request body is not looked at.
    st.packs.Clear(id, detail);
  }
  // Built after the change, so the reply to a PUT or an action shows the new state.
  ReplyJSON(res, 200, st.packs.Pack(id, detail, *stick));
}

// `detail` is taken by value: the edits below touch this request's copy alone, and the session
// sees them only once Update is called.
void TubeWrap(EngineState& st, const std::string& id, Json detail, const httplib::Request& req,
              httplib::Response& res) {
  auto body = PackObjectBody(req, res);
  if (!body) {
    return;
  }
  Json* solid = FindPackSolid(detail, body->value("solid_id", ""));
  if (solid == nullptr) {
    ReplyEngineError(res, 404, "solid not found", "SOLID_NOT_FOUND");
    return;
  }
  const Json& stock = (*solid)["stock"];
  const double od = stock.value("od", 0.0);
  const double odx = stock.value("od_x", 0.0);
  const double ody = stock.value("od_y", 0.0);
  // A positive `od` marks round tube, anything else is taken as rectangular. For od 50 this is
  // 157.0796..., sent as 157.08 after rounding to three decimals below; for 40 by 20 it is 2 * (40
  // + 20) = 120.
  const double perimeter = od > 0 ? std::numbers::pi * od : 2 * (odx + ody);
  // The whole object is replaced, so an option left out of this request falls back to its default
  // and not to the value an earlier wrap had set.
  detail["tube_wrap"] = {{"mode", body->value("mode", "wrap")},
                         {"outer_diameter_mm", od},
                         {"od_x_mm", odx},
                         {"od_y_mm", ody},
                         {"wall_thickness_mm", stock.value("thickness", 0.0)},
                         {"scale_mode", body->value("scale_mode", "literal_1_to_1")},
                         {"swap_xy", body->value("swap_xy", false)},
                         {"perimeter_mm", std::round(perimeter * 1000) / 1000}};
  st.sessions.Update(id, detail);
  ReplyJSON(res, 200, detail);
}

// Serves two methods: DELETE strips overlay features and takes its solid from the query, while
// POST adds one feature and takes its solid from the JSON body.
void Overlay(EngineState& st, const std::string& id, Json detail, const httplib::Request& req,
             httplib::Response& res) {
  if (req.method == "DELETE") {
    std::string solid_id = req.get_param_value("solid_id");
    // The lookup only proves that a named solid exists, before anything is removed. An empty id is
    // no error here: it means all solids, unlike in the POST below, where it means the first.
    if (!solid_id.empty() && FindPackSolid(detail, solid_id) == nullptr) {
      ReplyEngineError(res, 404, "solid not found", "SOLID_NOT_FOUND");
      return;
    }
    for (Json& s : detail["solids"]) {
      if (!solid_id.empty() && s.value("id", "") != solid_id) {
        continue;
      }
      // The features to keep are moved into a new array, which then replaces the old one, so
      // nothing is erased from the list while it is being walked. A feature stays when its overlay
      // id is missing or empty.
      Json kept = Json::array();
      for (Json& f : s["features"]) {
        if (f.value("tube_wrap_overlay_id", "").empty()) {
          kept.push_back(std::move(f));
        }
      }
      s["features"] = std::move(kept);
    }
    st.sessions.Update(id, detail);
    ReplyJSON(res, 200, detail);
    return;
  }
  auto body = PackObjectBody(req, res);
  if (!body) {
    return;
  }
  std::string filename = body->value("filename", "");
  // Lowered in a copy for the suffix test only, so "PART.DXF" passes as well.
  std::string lower = filename;
  for (char& c : lower) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast to unsigned char first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!lower.ends_with(".dxf") && !lower.ends_with(".svg")) {
    ReplyEngineError(res, 400, "overlay file must be a .dxf or .svg drawing", "INVALID_OVERLAY");
    return;
  }
  // The decoded bytes serve as a check alone: they must exist and not be empty, but the feature
  // added below does not depend on them.
  auto bytes = base::Base64Decode(body->value("file_data_base64", ""));
  if (!bytes || bytes->empty()) {
    ReplyEngineError(res, 400, "file_data_base64 must hold the drawing in base64", "INVALID_OVERLAY");
    return;
  }
  Json* solid = FindPackSolid(detail, body->value("solid_id", ""));
  if (solid == nullptr) {
    ReplyEngineError(res, 404, "solid not found", "SOLID_NOT_FOUND");
    return;
  }
  // A drawing wraps onto the surface of a tube only.
  const std::string profile = (*solid)["stock"].value("profile", "");
  // The profile names are compared with their case, so "round" is refused. The 2D flag refuses the
  // request whatever the profile says.
  if (detail.value("is_2d_vector", false) || (profile != "Round" && profile != "Rectangular")) {
    ReplyEngineError(res, 400, "overlays wrap onto round or rectangular tube only", "INVALID_OVERLAY");
    return;
  }
  // Starts at 1 and adds one for each overlay feature on this solid, so a solid with two gets
  // overlay-3. DELETE removes a solid's overlay features together, after which numbering begins at
  // 1 again. The count is per solid, so an id is unique only within its solid.
  int n = 1;
  for (const Json& f : (*solid)["features"]) {
    n += f.value("tube_wrap_overlay_id", "").empty() ? 0 : 1;
  }
  std::string overlay_id = fmt::format("overlay-{}", n);
  // Only "force_scribe" gives a scribe feature; "auto" and any other text give a cutout.
  const std::string mode = body->value("process_mode", "auto");
  (*solid)["features"].push_back({{"id", overlay_id + "-path"},
                                  {"enabled", true},
                                  {"type", mode == "force_scribe" ? "scribe" : "cutout"},
                                  {"tube_wrap_overlay_id", overlay_id}});
  st.sessions.Update(id, detail);
  ReplyJSON(res, 200, detail);
}

// Multiplies the stored sizes in place, so requests add up: a factor of 2 sent twice leaves four
// times the first length.
void Scale(EngineState& st, const std::string& id, Json detail, const httplib::Request& req,
           httplib::Response& res) {
  auto body = PackObjectBody(req, res);
  if (!body) {
    return;
  }
  // Read as Json so that a missing factor (null) and a text one fail the number test and share the
  // 422 with zero and negative numbers.
  const Json& factor = body->value("scale_factor", Json());
  if (!factor.is_number() || factor.get<double>() <= 0) {
    Json err = {{"error", "scale_factor must be greater than 0"},
                {"code", "INVALID_SCALE_FACTOR"},
                {"validation_errors", {"scale_factor must be greater than 0"}}};
    ReplyJSON(res, 422, err);
    return;
  }
  const double f = factor.get<double>();
  const bool all = body->value("apply_to_all", false);
  // With apply_to_all the solid_id is ignored and no lookup is made, so null here is an error only
  // when `all` is false.
  Json* one = all ? nullptr : FindPackSolid(detail, body->value("solid_id", ""));
  if (!all && one == nullptr) {
    ReplyEngineError(res, 404, "solid not found", "SOLID_NOT_FOUND");
    return;
  }
  for (Json& s : detail["solids"]) {
    // Compared by address, which works because `one` points into the very array being walked. If
    // ids repeat, just the solid that was found is scaled.
    if (!all && &s != one) {
      continue;
    }
    Json& stock = s["stock"];
    // Wall thickness is not in this list and keeps its value. A size that is missing or not a
    // number is skipped, not created.
    for (const char* k : {"length", "od", "od_x", "od_y", "u_axis_dimension"}) {
      if (stock.contains(k) && stock[k].is_number()) {
        stock[k] = stock[k].get<double>() * f;
      }
    }
  }
  st.sessions.Update(id, detail);
  ReplyJSON(res, 200, detail);
}

// Settles the id first, then the name, and only then writes to `detail`. A machine_id in the body
// wins over the id inside machine_config.
void Machine(EngineState& st, const std::string& id, Json detail, const httplib::Request& req,
             httplib::Response& res) {
  auto body = PackObjectBody(req, res);
  if (!body) {
    return;
  }
  std::string machine_id = body->value("machine_id", "");
  const Json& cfg = body->value("machine_config", Json());
  // An absent config and an explicit null are treated alike: the request then picks a machine by
  // id alone.
  if (!cfg.is_null() && !cfg.is_object()) {
    ReplyEngineError(res, 400, "machine_config must be an object", "INVALID_REQUEST");
    return;
  }
  // Without an id the inline profile names the machine.
  if (machine_id.empty() && cfg.is_object()) {
    machine_id = cfg.value("id", "");
  }
  if (machine_id.empty()) {
    ReplyEngineError(res, 400, "machine_id is required", "INVALID_REQUEST");
    return;
  }
  std::string name = cfg.is_object() ? cfg.value("name", "") : "";
  if (name.empty()) {
    // Sending the current machine again without a name keeps its known name, while a new id serves
    // as its own name. With "m1" named "Big table", sending m1 keeps "Big table" and sending m2
    // gives "m2". This must run before machine_id is overwritten below, or the ids would always
    // match.
    name = detail.value("machine_id", "") == machine_id ? detail.value("machine_name", machine_id) : machine_id;
  }
  if (cfg.is_object()) {
    RememberMachine(detail, cfg);
  }
  detail["machine_id"] = machine_id;
  detail["machine_name"] = name;
  st.sessions.Update(id, detail);
  ReplyJSON(res, 200, detail);
}

// Builds its reply from the controller parameter and a text search of the upload. It takes no
// engine state, so the imported machine is returned but not stored.
void ImportMachine(const httplib::Request& req, httplib::Response& res) {
  std::string controller = req.get_param_value("controller");
  if (controller != "mach3" && controller != "simcnc" && controller != "flashcut") {
    ReplyEngineError(res, 400, "controller must be mach3, simcnc or flashcut", "UNSUPPORTED_CONTROLLER");
    return;
  }
  if (req.body.empty()) {
    ReplyEngineError(res, 400, "machine profile file is empty", "EMPTY_FILE");
    return;
  }
  Json machine = {{"id", "imported-" + controller},
                  {"name", "Imported " + controller + " profile"},
                  {"controller", controller}};
  if (req.has_param("head_id")) {
    machine["head_id"] = req.get_param_value("head_id");
  }
  Json reply = {{"machine", machine}, {"bytes_read", req.body.size()}};
  // The setup as the dialog applies it: canned per controller; a file that
  // mentions inches is an inch setup, and each "standin:warn <text>" line
  // becomes a warning.
  std::string lower = req.body;
  // Only the search for inches uses the lowered copy. The warning markers are looked for in the
  // original body, so their text keeps its case.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool inches = lower.find("inch") != std::string::npos;
  Json advanced = Json::object();
  if (controller == "mach3") {
    advanced = {{"mach3THCMode", "candcnc_dthc_dcc"}, {"mach3THCPin", 2}, {"maxVelX", 9000}};
  } else if (controller == "simcnc") {
    advanced = {{"maxVelX", 15000}, {"maxVelY", 15000}, {"maxAccelX", 2500}};
  } else {
    advanced = {{"maxVelZ", 4000}};
    reply["heads"] = Json::array({{{"id", 1}, {"name", "Plasma head 1"}, {"arc_transfer_input", 5},
                                   {"torch_on_mcode", 50}, {"torch_off_mcode", 51}, {"zero_lift_after_touch_off", false}},
                                  {{"id", 2}, {"name", "Plasma head 2"}, {"arc_transfer_input", 6},
                                   {"torch_on_mcode", 60}, {"torch_off_mcode", 61}, {"zero_lift_after_touch_off", true}}});
    // The selection is text, as a query parameter is, while the ids of the heads above are
    // numbers.
    reply["selected_head"] = req.has_param("head_id") ? req.get_param_value("head_id") : "2";
  }
  reply["advanced"] = advanced;
  reply["system_units"] = inches ? "in" : "mm";
  reply["rotary_tube_axis"] = "x";
  // The last arm can only be flashcut, since the check at the top let no fourth controller
  // through.
  reply["feedrate_mode"] = controller == "simcnc" ? "simCNC" : (controller == "mach3" ? "inverseTimeG93" : "modalG94");
  reply["machine_name"] = controller == "mach3" ? "Mach3 XML profile" : (controller == "simcnc" ? "SimCNC setup" : "FlashCut setup");
  Json warnings = Json::array();
  Json items = Json::array();
  for (size_t at = req.body.find("standin:warn "); at != std::string::npos; at = req.body.find("standin:warn ", at + 1)) {
    // A line break or "<" ends the text, so "<note>standin:warn low feed</note>" gives "low feed".
    // The 13 below is the length of the marker with its space. No marker character is in the
    // search set, so `end` is at least `at` + 13 and the subtraction cannot wrap.
    size_t end = req.body.find_first_of("\r\n<", at);
    std::string text = req.body.substr(at + 13, end == std::string::npos ? std::string::npos : end - at - 13);
    // A warning written in an XML comment ends where the comment does.
    if (size_t close = text.find("-->"); close != std::string::npos) {
      text.resize(close);
    }
    // Trimmed after the cut, because cutting at "-->" leaves the space that stood before it.
    text = std::string(base::TrimSpace(text));
    // Both lists grow together, so entry i of one belongs to entry i of the other.
    warnings.push_back(text);
    items.push_back({{"message", text}, {"action", "Check the setting on the controller."}, {"code", "standin_warning"},
                     {"faq_url", "https://spindrake.example/docs/controller-import#standin"}});
  }
  reply["warnings"] = warnings;
  reply["warning_items"] = items;
  ReplyJSON(res, 200, reply);
}

// The prefix is the whole test, with no lookup of known files: "file-7" gets a small STEP text
// naming file-7.step.
void File(const std::string& file_id, httplib::Response& res) {
  // Stored model files of the fixtures; their bytes are canned.
  if (!file_id.starts_with("file-")) {
    ReplyEngineError(res, 404, "file not found", "FILE_NOT_FOUND");
    return;
  }
  res.status = 200;
  res.set_content(fmt::format("ISO-10303-21;\nHEADER;\nFILE_NAME('{}.step');\nENDSEC;\nEND-ISO-10303-21;\n", file_id),
                  "application/octet-stream");
}

}  // namespace

// True means the response has been written, be it with an error. The routes without a session are
// matched first, as they must work without a live one.
bool ServePackRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                     httplib::Response& res) {
  // Three segments at least, so that seg[1] and seg[2] can be indexed below.
  if (seg.size() < 3 || seg[0] != "v1") {
    return false;
  }
  if (seg.size() == 3 && seg[1] == "machines" && seg[2] == "import" && req.method == "POST") {
    ImportMachine(req, res);
    return true;
  }
  if (seg.size() == 3 && seg[1] == "file" && req.method == "GET") {
    File(seg[2], res);
    return true;
  }
  if (seg[1] != "process" || seg.size() < 4) {
    return false;
  }
  const std::string& id = seg[2];
  const std::string& what = seg[3];
  // Stays empty unless there are exactly five segments. Longer paths match none of the flags
  // below, since each asks for four or five.
  const std::string sub = seg.size() == 5 ? seg[4] : std::string();
  const bool pack = what == "pack" && ((seg.size() == 4 && (req.method == "GET" || req.method == "PUT")) ||
                                       (seg.size() == 5 && req.method == "POST" &&
                                        (sub == "select-matching" || sub == "clear")));
  const bool single = seg.size() == 4;
  const bool tube = single && what == "tube-wrap" && req.method == "POST";
  const bool overlay = single && what == "wrap-overlay" && (req.method == "POST" || req.method == "DELETE");
  const bool scale = single && what == "scale" && req.method == "POST";
  const bool machine = single && what == "machine" && req.method == "PUT";
  // The method is part of each match, so a GET on the scale path returns false and is not answered
  // with 405 here. This comes before the session check, so foreign paths are left alone even when
  // the session is gone.
  if (!pack && !tube && !overlay && !scale && !machine) {
    return false;
  }
  if (ReplyUnlessLive(st, id, res)) {
    return true;
  }
  auto shared = st.sessions.SharedDetail(id);
  // The session may go away between the check and the fetch, so a null detail sends the request
  // through ReplyUnlessLive once more for its answer.
  if (!shared) {
    ReplyUnlessLive(st, id, res);
    return true;
  }
  if (pack) {
    Pack(st, id, sub, *shared, req, res);
    return true;
  }
  // The shared detail may have other readers, so the handlers that edit get a copy. It is then
  // moved on to avoid copying the tree twice.
  Json detail = *shared;
  if (tube) {
    TubeWrap(st, id, std::move(detail), req, res);
  } else if (overlay) {
    Overlay(st, id, std::move(detail), req, res);
  } else if (scale) {
    Scale(st, id, std::move(detail), req, res);
  } else {
    Machine(st, id, std::move(detail), req, res);
  }
  return true;
}

}  // namespace spindrake::standin
