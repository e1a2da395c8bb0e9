// Smart CAM over HTTP: the plan of a live session, settings patches and
// per-feature overrides, each answered with the session's plan and an echo
// of the query or body received.

#include <httplib.h>

#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"
#include "engine_standin/http_routes_signin.h"
#include "engine_standin/smartcam_plan.h"

namespace spindrake::standin {

namespace {

void ReplyPlan(EngineState& st, const std::string& id, const httplib::Request& req, httplib::Response& res) {
  if (ReplyUnlessLive(st, id, res)) {
    return;
  }
  size_t q = req.target.find('?');
  const std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  ReplyJSON(res, 200, SmartCamPlanOf(st, id, SmartCamScopeFromQuery(query),
                                     {{"query", query}, {"accept", req.get_header_value("Accept")}}));
}

}  // namespace

bool ServeSmartCamRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                         httplib::Response& res) {
  // The plan as the session API names it, which the application's
  // pass-through reaches.
  if (seg.size() == 4 && seg[0] == "api" && seg[1] == "sessions" && seg[3] == "smart-cam") {
    if (req.method == "GET" || req.method == "HEAD") {
      ReplyPlan(st, seg[2], req, res);
    } else {
      ReplyEngineError(res, 405, "method not allowed", "METHOD_NOT_ALLOWED");
    }
    return true;
  }
  if (seg.size() < 4 || seg.size() > 5 || seg[0] != "v1" || seg[1] != "process" || seg[3] != "smart-cam") {
    return false;
  }
  const std::string& id = seg[2];
  if (seg.size() == 4 && req.method == "GET") {
    ReplyPlan(st, id, req, res);
    return true;
  }
  if (seg.size() == 5 && (seg[4] == "settings" || seg[4] == "override") && req.method == "POST") {
    if (ReplyUnlessLive(st, id, res)) {
      return true;
    }
    auto body = base::ParseJSON(req.body);
    if (!body || !body->is_object()) {
      ReplyEngineError(res, 400, "request body must be a JSON object", "INVALID_REQUEST");
      return true;
    }
    const SmartCamScope scope = SmartCamScopeFromJSON(*body);
    if (seg[4] == "settings") {
      st.smartcam.PatchSettings(id, *body);
    } else {
      st.smartcam.ApplyOverride(id, *body, SmartCamDefaultSolid(st, id));
    }
    ReplyJSON(res, 200, SmartCamPlanOf(st, id, scope, {{"action", seg[4]}, {"body", std::move(*body)}}));
    return true;
  }
  ReplyEngineError(res, 404, "not found", "NOT_FOUND");
  return true;
}

}  // namespace spindrake::standin
