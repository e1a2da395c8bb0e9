/*
 * Takes every HTTP request through one entry, Dispatch, and picks the answer from the method and
 * the split path. Control calls under "/__standin/" branch off first, with their own checks. The
 * rest are recorded, checked for the token and offered to an injected fault before HandleAPI tries
 * the routes in order. A route function that returns true has written the answer, so the first
 * match ends the search. Sessions, faults and recordings live in the shared EngineState, and the
 * functions here keep nothing between calls.
 */
#include "engine_standin/http_routes.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/http_routes_features.h"
#include "engine_standin/http_routes_events.h"
#include "engine_standin/http_routes_sessions.h"
#include "engine_standin/http_routes_pack.h"
#include "engine_standin/http_routes_signin.h"
#include "engine_standin/json_keys.h"
#include "engine_standin/standin.h"
#include "engine_standin/stock_metrics.h"

namespace spindrake::standin {

namespace {

using base::Json;

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::DumpJSON(body), "application/json");
}

// Optional parts that are empty leave no key: a message alone gives {"error": "..."}.
void ReplyError(httplib::Response& res, int status, std::string_view message, std::string_view code = {},
                std::string_view error_type = {}) {
  Json body = {{"error", message}};
  if (!code.empty()) {
    body["code"] = code;
  }
  if (!error_type.empty()) {
    body["error_type"] = error_type;
  }
  Reply(res, status, body);
}

// Works on the target as sent, not on req.path, which is already decoded and could have gained
// slashes. Without a '?' the whole target is the path.
std::string EscapedPath(const httplib::Request& req) {
  std::string_view target = req.target;
  return std::string(target.substr(0, target.find('?')));
}

std::string RawQuery(const httplib::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

// Path segments, each decoded once; nullopt on a bad escape.
std::optional<std::vector<std::string>> Segments(std::string_view escaped_path) {
  std::vector<std::string> out;
  // Starts after the leading slash. "/v1/process/a%2Fb" gives "v1", "process" and "a/b", since the
  // split comes before the decoding.
  size_t pos = 1;
  // The end position itself is allowed, so "/v1/" yields "v1" and an empty segment. Routes that
  // match on the segment count therefore treat a trailing slash as a different path.
  while (pos <= escaped_path.size()) {
    size_t next = escaped_path.find('/', pos);
    std::string_view seg = escaped_path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    auto decoded = base::PathUnescape(seg);
    if (!decoded) {
      return std::nullopt;
    }
    out.push_back(std::move(*decoded));
    if (next == std::string_view::npos) {
      break;
    }
    pos = next + 1;
  }
  return out;
}

bool IsLoopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr.starts_with("::ffff:127.") || addr.starts_with("127.");
}

Json HealthJSON() { return {{"status", "ok"}, {"service", kServiceName}, {"version", kStandinVersion}}; }

// Answers for a session that is not live; false when it is.
bool ReplyIfNotLive(EngineState& st, const std::string& id, httplib::Response& res) {
  switch (st.sessions.State(id)) {
    case SessionState::kLive:
      return false;
    case SessionState::kEvicted:
      ReplyError(res, 410, "session not cached", "SESSION_NOT_CACHED", "ENGINE_SESSION_NOT_CACHED");
      return true;
    case SessionState::kUnknown:
      break;
  }
  ReplyError(res, 404, "session not found", "SESSION_NOT_FOUND");
  return true;
}

// Applies one patch to all listed features and answers with the solid that holds the first match.
// Nothing is stored unless at least one feature was found.
void HandleBatchFeatures(EngineState& st, const std::string& id, const httplib::Request& req,
                         httplib::Response& res) {
  auto patch = base::ParseJSON(req.body);
  if (!patch || !patch->is_object()) {
    ReplyError(res, 400, "request body must be a JSON object", "INVALID_REQUEST");
    return;
  }
  std::vector<std::string> ids;
  if (auto it = patch->find("feature_ids"); it != patch->end() && it->is_array()) {
    for (const Json& v : *it) {
      // Entries that are not strings are skipped; if none remain, the call is answered with 422
      // below.
      if (v.is_string()) {
        ids.push_back(v.get<std::string>());
      }
    }
  }
  if (ids.empty()) {
    Reply(res, 422, {{"error", "feature_ids is required"}, {"code", "VALIDATION_FAILED"},
                     {"validation_errors", {"feature_ids must list at least one feature"}}});
    return;
  }
  auto detail = st.sessions.Detail(id);
  // The session was live when the route was chosen but may have been evicted since, so the state
  // is asked again for the right answer.
  if (!detail) {
    ReplyIfNotLive(st, id, res);
    return;
  }
  std::string want_solid = patch->value("solid_id", "");
  Json* solid = nullptr;
  Json updated = Json::array();
  for (Json& s : (*detail)["solids"]) {
    // Without a solid_id all solids are searched; with one, the others are skipped even if they
    // hold a listed feature.
    if (!want_solid.empty() && s.value("id", "") != want_solid) {
      continue;
    }
    for (Json& f : s["features"]) {
      std::string fid = f.value("id", "");
      if (std::find(ids.begin(), ids.end(), fid) == ids.end()) {
        continue;
      }
      for (const auto& [k, v] : patch->items()) {
        // These two keys say where the patch goes. All others are copied as they are:
        // {"feature_ids":["f1","f2"],"x":1} sets x to 1 on both features.
        if (k != "feature_ids" && k != "solid_id") {
          f[k] = v;
        }
      }
      updated.push_back(fid);
      // Keeps the first solid with a match. Features in later solids are still changed and listed
      // as updated, but the reply shows this solid alone.
      if (solid == nullptr) {
        solid = &s;
      }
    }
  }
  if (solid == nullptr) {
    ReplyError(res, 404, "no listed feature was found", "FEATURE_NOT_FOUND");
    return;
  }
  // Built before detail is moved into the store, because solid points into it. Listed ids that
  // matched nothing are simply absent from updated_feature_ids.
  Json reply = {{"solid_id", (*solid)["id"]},
                {"stock", (*solid)["stock"]},
                {"features", (*solid)["features"]},
                {"cut_preview", solid->value("cut_preview", Json())},
                {"updated_feature_ids", updated},
                {"visualizer_html", ""}};
  st.sessions.Update(id, std::move(*detail));
  Reply(res, 200, reply);
}

// The engine's own preference store is not modelled: every answer starts
// from the same canned defaults, and a PUT echoes its patch as the user's
// values, so the client's encoding can be checked from the reply.
Json PreferencesAnswer(const Json& preferences) {
  return {{"preferences", preferences},
          {"factory_defaults",
           {{"material", "Mild Steel"},
            {"amperage", 45},
            {"consumable_type", "Standard"},
            {"pack", {{"part_spacing", 3}, {"rotary_tube_length_mm", 6096}}},
            {"features", {{"lead_in_by_type", {{"hole", {{"strategy", "arc"}, {"arc_radius", 2}}}}}}}}},
          {"active_machine_defaults", {{"amperage", 45}, {"consumable_type", "Standard"}}},
          {"active_machine_id", "mach_simcnc_default"},
          {"active_machine_name", "SimCNC Rotary Plasma"},
          {"active_machine_supports_dynamic_amperage", false},
          {"active_machine_units", "mm"}};
}

// Nothing is kept between calls: a GET after a PUT shows empty preferences again, and DELETE
// answers just as GET does.
void HandlePreferences(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" || req.method == "DELETE") {
    Reply(res, 200, PreferencesAnswer(Json::object()));
    return;
  }
  if (req.method == "PUT") {
    auto patch = base::ParseJSON(req.body);
    if (!patch || !patch->is_object()) {
      ReplyError(res, 400, "preferences patch must be a JSON object", "INVALID_REQUEST");
      return;
    }
    Reply(res, 200, PreferencesAnswer(*patch));
    return;
  }
  ReplyError(res, 405, "method not allowed", "METHOD_NOT_ALLOWED");
}

// Canned metrics, one entry per requested item; the extra keys stand for
// fields a newer engine may add.
void HandleStockMetrics(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  // A body without "items" is accepted and gives an empty list; "items" of another type is
  // refused.
  if (!body || !body->is_object() || (body->contains("items") && !(*body)["items"].is_array())) {
    ReplyError(res, 400, "expected {\"items\":[...]}", "INVALID_REQUEST");
    return;
  }
  Json items = Json::array();
  for (const Json& item : body->value("items", Json::array())) {
    const Section section = SectionOfRequest(item);
    const double area = SectionArea(section);
    // No usable area can be worked out. The entry is still added, so that the reply keeps one
    // result for each item, in the order asked.
    if (area <= 0) {
      // An item that names no size (a shop's manual line with a profile
      // and a wall) gets the stand-in's nominal figures.
      items.push_back({{"cross_section_area_mm2", 150.5},
                       {"net_volume_mm3", 903000},
                       {"surface_perimeter_mm", 188.5},
                       {"net_flat_area_mm2", 0},
                       {"standin_item_note", "nominal"}});
      continue;
    }
    // Missing or negative figures count as zero, so a volume cannot come out negative.
    const double length = std::max(NumberKey(item, "length_mm", 0), 0.0);
    const double net_area = std::max(NumberKey(item, "net_area_mm2", 0), 0.0);
    // A flat item with a net area is measured as a cut plate: 1000 mm2 with a wall of 6 gives 6000
    // mm3. Others use section times length, so 200 mm2 over 1000 mm gives 200000 mm3.
    const bool plate = section.profile == "flat" && net_area > 0;
    items.push_back({{"cross_section_area_mm2", area},
                     {"net_volume_mm3", plate ? net_area * section.wall : area * length},
                     {"surface_perimeter_mm", SectionPerimeter(section)},
                     {"net_flat_area_mm2", plate ? net_area : 0.0}});
  }
  Reply(res, 200, {{"items", items}, {"standin_engine", kStandinVersion}});
}

// Needs at least three segments, with the session id in the third; HandleAPI checks this before
// the call.
void HandleSessionRoute(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                        httplib::Response& res) {
  const std::string& id = seg[2];
  if (ReplyIfNotLive(st, id, res)) {
    return;
  }
  if (seg.size() == 3) {
    if (req.method == "GET") {
      // The preview is left out only for the exact value "false"; a missing parameter or another
      // value includes it.
      auto text = st.sessions.DetailText(id, req.get_param_value("include_preview") != "false");
      // The session can go between the check above and this read, so the state decides the answer
      // once more.
      if (!text) {
        ReplyIfNotLive(st, id, res);
        return;
      }
      res.status = 200;
      res.set_content(*text, "application/json");
      return;
    }
    if (req.method == "DELETE") {
      st.Evict(id);
      Reply(res, 200, {{"process_id", id}, {"evicted", true}});
      return;
    }
  } else if (seg.size() == 4 && seg[3] == "status" && req.method == "GET") {
    // The figures are fixed: a live session is reported as completed here, and only the
    // diagnostics come from its detail.
    auto detail = st.sessions.Detail(id).value_or(Json::object());
    Reply(res, 200, {{"process_id", id}, {"status", "completed"}, {"progress", 100},
                     {"current_stage", "complete"}, {"stage_description", "Processing complete"},
                     {"diagnostics", detail.value("diagnostics", Json::array())}});
    return;
  } else if (seg.size() == 4 && seg[3] == "snapshot" && req.method == "GET") {
    auto snap = st.Snapshot(id);
    if (!snap) {
      ReplyIfNotLive(st, id, res);
      return;
    }
    Reply(res, 200, *snap);
    return;
  } else if (seg.size() == 5 && seg[3] == "features" && seg[4] == "batch" &&
             (req.method == "PUT" || req.method == "POST")) {
    HandleBatchFeatures(st, id, req, res);
    return;
  }
  // A known path with another method ends up here too, so it gets 404 and not 405.
  ReplyError(res, 404, "not found", "NOT_FOUND");
}

// The order of the tests matters: exact paths come first, the route groups next, and the general
// session route last.
void HandleAPI(EngineState& st, const httplib::Request& req, httplib::Response& res) {
  auto seg = Segments(EscapedPath(req));
  if (!seg) {
    ReplyError(res, 400, "malformed path escape", "INVALID_REQUEST");
    return;
  }
  const auto& s = *seg;
  if (s.size() == 2 && s[0] == "v1" && s[1] == "ping" && req.method == "GET") {
    Reply(res, 200, {{"status", "ok"}, {"service", kServiceName}});
    return;
  }
  // Has to come before the general session route, which would take "hydrate" for a session id.
  if (s.size() == 3 && s[0] == "v1" && s[1] == "process" && s[2] == "hydrate" && req.method == "POST") {
    auto snapshot = base::ParseJSON(req.body);
    if (!snapshot) {
      ReplyError(res, 400, "snapshot is not valid JSON", "INVALID_SNAPSHOT");
      return;
    }
    auto detail = st.Hydrate(*snapshot);
    if (!detail) {
      ReplyError(res, 400, detail.error().message(), "INVALID_SNAPSHOT");
      return;
    }
    Reply(res, 200, *detail);
    return;
  }
  if (s.size() == 2 && s[0] == "v1" && s[1] == "preferences") {
    HandlePreferences(req, res);
    return;
  }
  if (s.size() == 3 && s[0] == "v1" && s[1] == "geometry" && s[2] == "stock-metrics" && req.method == "POST") {
    HandleStockMetrics(req, res);
    return;
  }
  // The operators stop at the first group that returns true, so no later group can write over its
  // answer.
  if (ServeEventRoutes(st, s, req, res) || ServeSessionRoutes(st, s, req, res)) {
    return;
  }
  if (ServeFeatureRoutes(st, s, req, res)) {
    return;
  }
  if (ServePackRoutes(st, s, req, res)) {
    return;
  }
  if (ServeAuthRoutes(st, s, req, res) || ServeDiagnosticsRoutes(st, s, req, res) ||
      ServeSmartCamRoutes(st, s, req, res) || ServeParametricRoutes(st, s, req, res)) {
    return;
  }
  // An empty third segment, as in "/v1/process/", is not an id and falls through to 404.
  if (s.size() >= 3 && s[0] == "v1" && s[1] == "process" && !s[2].empty()) {
    HandleSessionRoute(st, s, req, res);
    return;
  }
  ReplyError(res, 404, "not found", "NOT_FOUND");
}

// Turns a recording into what a test reads back. If a header name repeats, the value visited last
// is the one shown.
Json RequestToJSON(const RecordedRequest& r, const EngineState& st) {
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) {
    std::string value = v;
    // Secrets are not echoed: the caller learns only whether the token matched.
    if (k == "Authorization" || k == "authorization") {
      value = st.Authorized(v) ? "Bearer <engine-token>" : "<redacted>";
    } else if (k == "X-Session-Token" || k == "x-session-token") {
      value = "<redacted>";
    }
    headers[k] = value;
  }
  return {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers}, {"body", r.body}};
}

void HandleControl(EngineState& st, const httplib::Request& req, httplib::Response& res) {
  auto seg = Segments(EscapedPath(req));
  // The first segment is the control prefix, so at least one more is needed to name the action.
  if (!seg || seg->size() < 2) {
    ReplyError(res, 404, "not found");
    return;
  }
  const auto& s = *seg;
  const std::string& what = s[1];
  if (what == "evict" && s.size() == 3 && req.method == "POST") {
    if (!st.Evict(s[2])) {
      ReplyError(res, 404, "session not live");
      return;
    }
    Reply(res, 200, {{"evicted", s[2]}});
    return;
  }
  if ((what == "fail" || what == "delay") && s.size() == 2 && req.method == "POST") {
    auto j = base::ParseJSON(req.body);
    // A body that does not parse and one that describes no fault both end as an empty optional and
    // get the same 400.
    std::optional<Fault> f = j ? FaultFromJSON(*j) : std::nullopt;
    if (!f) {
      ReplyError(res, 400, "expected {\"path\":...} with an optional method, status, body, headers, delay_ms, count");
      return;
    }
    if (what == "delay") {
      // Without a status, Dispatch waits for the delay and then lets the normal answer through, so
      // "delay" slows a call without replacing its reply.
      f->status.reset();
    }
    st.controls.AddFault(std::move(*f));
    Reply(res, 200, {{"ok", true}});
    return;
  }
  if ((what == "last-request" || what == "calls") && s.size() == 2 && req.method == "GET") {
    // A filter that is not given reaches the lookup as an empty string.
    std::string method = req.get_param_value("method");
    std::string path = req.get_param_value("path");
    if (what == "calls") {
      Reply(res, 200, {{"count", st.controls.CallCount(method, path)}});
      return;
    }
    auto r = st.controls.LastRequest(method, path);
    if (!r) {
      ReplyError(res, 404, "no such request recorded");
      return;
    }
    Reply(res, 200, RequestToJSON(*r, st));
    return;
  }
  if (what == "sessions" && s.size() == 2 && req.method == "POST") {
    auto j = base::ParseJSON(req.body);
    // The string test also covers a missing "fixture", so the read below finds a string. The "id"
    // is optional and is passed on empty if absent.
    if (!j || !j->is_object() || !(*j)["fixture"].is_string()) {
      ReplyError(res, 400, "expected {\"fixture\":..., \"id\":...}");
      return;
    }
    auto id = st.sessions.AddFromFixture((*j)["fixture"].get<std::string>(), j->value("id", ""));
    if (!id) {
      ReplyError(res, 404, id.error().message());
      return;
    }
    Reply(res, 200, {{"process_id", *id}});
    return;
  }
  // How long an upload's analysis takes, so that a test can watch its progress.
  if (what == "processing-time" && s.size() == 2 && req.method == "POST") {
    auto j = base::ParseJSON(req.body);
    // The checks run left to right, so the number is read only after it is known to be an integer.
    // 600000 ms, ten minutes, is still accepted.
    if (!j || !j->is_object() || !(*j)["ms"].is_number_integer() || (*j)["ms"].get<long long>() < 0 ||
        (*j)["ms"].get<long long>() > 600000) {
      ReplyError(res, 400, "expected {\"ms\": 0..600000}");
      return;
    }
    st.sessions.SetProcessingTime(std::chrono::milliseconds((*j)["ms"].get<long long>()));
    Reply(res, 200, {{"ok", true}});
    return;
  }
  // Holds the next generations of a session until their caller goes, and
  // tells how many were so cancelled.
  if (what == "gcode-hold" && s.size() == 3 && req.method == "POST") {
    // An empty body stands for {}, so a bare POST holds one generation. A body that does not
    // parse, or a count that is not an integer, also means one.
    auto j = base::ParseJSON(req.body.empty() ? "{}" : req.body);
    const int count = j && j->is_object() && (*j)["count"].is_number_integer() ? (*j)["count"].get<int>() : 1;
    if (count < 1 || count > 100) {
      ReplyError(res, 400, "expected {\"count\": 1..100}");
      return;
    }
    st.gcode.Hold(s[2], count);
    Reply(res, 200, {{"ok", true}});
    return;
  }
  if (what == "gcode-hold" && s.size() == 3 && req.method == "GET") {
    // Reads the two counters without changing the hold, so a test can poll this until its
    // cancellation shows.
    Reply(res, 200, {{"waiting", st.gcode.WaitingCount(s[2])}, {"cancelled", st.gcode.CancelledCount(s[2])}});
    return;
  }
  if (what == "reset" && s.size() == 2 && req.method == "POST") {
    st.controls.Reset();
    Reply(res, 200, {{"ok", true}});
    return;
  }
  ReplyError(res, 404, "not found");
}

// One entry for every call: the routes work on the escaped path themselves.
// (A pre-routing handler would run before the body is read.)
void Dispatch(EngineState& state, const httplib::Request& req, httplib::Response& res) {
  [&] {
    const std::string path = EscapedPath(req);
    // Control calls leave before recording and faults, so they do not show up in the call counts
    // and an injected fault cannot block them.
    if (path.starts_with("/__standin/")) {
      // The address is checked before the token, so a caller from another host gets 403 even with
      // a valid token.
      if (!IsLoopback(req.remote_addr)) {
        ReplyError(res, 403, "forbidden");
      } else if (!state.Authorized(req.get_header_value("Authorization"))) {
        ReplyError(res, 401, "unauthorized");
      } else {
        HandleControl(state, req, res);
      }
      return;
    }

    // Recorded before the token check, so a test can also see calls that are about to be refused.
    RecordedRequest rec{req.method, path, RawQuery(req), {}, req.body, req.remote_addr};
    for (const auto& [k, v] : req.headers) {
      // These four were added by the connection code and did not come from the client, so they
      // stay out of the recording.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        rec.headers.emplace(k, v);
      }
    }
    state.controls.Record(std::move(rec));

    // Health needs no token, but it is recorded and can be given a fault like other calls.
    const bool health = req.method == "GET" && path == "/health";
    if (!health && !state.Authorized(req.get_header_value("Authorization"))) {
      ReplyError(res, 401, "unauthorized");
      return;
    }
    // Comes after the token check, so a call refused with 401 does not take up a fault meant for a
    // later one.
    if (auto fault = state.controls.TakeFault(req.method, path)) {
      // A delay cut short means the engine is stopping, so the call is answered with 503 at once.
      if (fault->delay.count() > 0 && !state.controls.Sleep(fault->delay)) {
        ReplyError(res, 503, "engine shutting down");
        return;
      }
      // A fault with a status replaces the whole answer and the route does not run, so no session
      // is changed. One without a status goes on to the normal answer.
      if (fault->status) {
        res.status = *fault->status;
        for (const auto& [k, v] : fault->headers) {
          res.set_header(k, v);
        }
        res.set_content(fault->body, fault->content_type);
        return;
      }
    }
    if (health) {
      Reply(res, 200, HealthJSON());
    } else {
      HandleAPI(state, req, res);
    }
  }();
}

}  // namespace

// Goes straight to the routes, without the recording, token check and faults that Dispatch
// applies. A caller that needs those has to do them before this call.
void ServeEngineAPI(EngineState& state, const httplib::Request& req, httplib::Response& res) {
  HandleAPI(state, req, res);
}

// The full path for a request from the network, with all the steps of Dispatch.
void HandleHTTPRequest(EngineState& state, const httplib::Request& req, httplib::Response& res) {
  Dispatch(state, req, res);
}

}  // namespace spindrake::standin
