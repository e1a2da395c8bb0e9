// Smart CAM over HTTP: the plan of a live session, settings patches and
// per-feature overrides, each answered with the fixed plan and an echo of
// the query or body received.

#include <httplib.h>

#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"
#include "engine_standin/http_routes_signin.h"
#include "engine_standin/smartcam_plan.h"

namespace spindrake::standin {

bool ServeSmartCamRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                         httplib::Response& res) {
  if (seg.size() < 4 || seg.size() > 5 || seg[0] != "v1" || seg[1] != "process" || seg[3] != "smart-cam") {
    return false;
  }
  const std::string& id = seg[2];
  if (seg.size() == 4 && req.method == "GET") {
    if (ReplyUnlessLive(st, id, res)) {
      return true;
    }
    size_t q = req.target.find('?');
    ReplyJSON(res, 200,
              SmartCamPlan(id, {{"query", q == std::string::npos ? std::string() : req.target.substr(q + 1)},
                                {"accept", req.get_header_value("Accept")}}));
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
    ReplyJSON(res, 200, SmartCamPlan(id, {{"action", seg[4]}, {"body", std::move(*body)}}));
    return true;
  }
  ReplyEngineError(res, 404, "not found", "NOT_FOUND");
  return true;
}

}  // namespace spindrake::standin
