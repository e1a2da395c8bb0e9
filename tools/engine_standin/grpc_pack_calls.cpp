/*
 * Serves the pack of a session over gRPC by calling the HTTP routes under /v1/process/<id>/pack.
 * Each call passes the gate, shapes its query and body, and ends in the shared helper Call, which
 * checks the session id, runs the route and copies the reply text into pack_json. Nothing about a
 * pack is kept here; the state lives behind the routes. The only rules applied on this side are
 * the check of the id and the shape of the update body.
 */
#include "engine_standin/grpc_pack_calls.h"

#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/grpc_http_bridge.h"
#include "spindrake/v1/pack.grpc.pb.h"

namespace spindrake::standin {

namespace {

namespace pb = spindrake::v1;
using base::Json;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// Keeps the points in their given order. Starting from an array makes a polygon without points
// come out as [] and not as null.
Json Points(const pb::Polygon2D& poly) {
  Json out = Json::array();
  for (const auto& p : poly.points()) {
    out.push_back({{"x", p.x()}, {"y", p.y()}});
  }
  return out;
}

class PackService final : public pb::PackService::Service {
 public:
  explicit PackService(EngineState& st) : st_(st), gate_(st) {}

  Status GetPack(ServerContext* ctx, const pb::GetPackRequest* req, pb::GetPackResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.PackService/GetPack", *req, reply)) {
      return *st;
    }
    return Call(req->session_id(), "GET", {}, Stick(req), std::nullopt, reply->mutable_pack_json());
  }

  Status UpdatePack(ServerContext* ctx, const pb::UpdatePackRequest* req, pb::UpdatePackResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.PackService/UpdatePack", *req, reply)) {
      return *st;
    }
    // An empty string counts as {}, so a request may carry only patches. Other text must parse to
    // an object, since keys are set on it below.
    auto parsed = base::ParseJSON(req->pack_update_json().empty() ? "{}" : req->pack_update_json());
    if (!parsed || !parsed->is_object()) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         "pack_update_json must be a JSON object");
    }
    Json body = std::move(*parsed);
    // Outlines arrive only as their patches.
    body.erase("sheet_boundary");
    body.erase("sheet_voids");
    // Presence decides, not size: a patch with no points sends "sheet_boundary": [], while an
    // absent patch leaves the key out. The route can therefore tell an emptied outline from an
    // untouched one.
    if (req->has_sheet_boundary_patch()) {
      body["sheet_boundary"] = Points(req->sheet_boundary_patch());
    }
    if (req->has_sheet_voids_patch()) {
      // Set before the loop so that a patch with no polygons still sends an empty list.
      body["sheet_voids"] = Json::array();
      for (const auto& poly : req->sheet_voids_patch().polygons()) {
        body["sheet_voids"].push_back(Points(poly));
      }
    }
    return Call(req->session_id(), "PUT", {}, Stick(req), body, reply->mutable_pack_json());
  }

  Status SelectMatchingPack(ServerContext* ctx, const pb::SelectMatchingPackRequest* req,
                            pb::SelectMatchingPackResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.PackService/SelectMatchingPack", *req, reply)) {
      return *st;
    }
    // Without a solid id the route still gets a body, namely {}.
    Json body = Json::object();
    if (req->has_solid_id()) {
      body["solid_id"] = req->solid_id();
    }
    return Call(req->session_id(), "POST", {"select-matching"}, Stick(req), body, reply->mutable_pack_json());
  }

  Status ClearPack(ServerContext* ctx, const pb::ClearPackRequest* req, pb::ClearPackResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.PackService/ClearPack", *req, reply)) {
      return *st;
    }
    return Call(req->session_id(), "POST", {"clear"}, {}, std::nullopt, reply->mutable_pack_json());
  }

 private:
  // A template because the request types share the stick_index accessors but no base class that
  // declares them. Index 0 is sent as "0", since only an unset field gives an empty query.
  template <class Req>
  static std::map<std::string, std::string> Stick(const Req* req) {
    if (!req->has_stick_index()) {
      return {};
    }
    return {{"stick_index", std::to_string(req->stick_index())}};
  }

  // Runs one pack route. An id of " s1 " with rest {"clear"} ends up as /v1/process/s1/pack/clear.
  // A blank id is refused before any route runs, and `out` is written only on success.
  Status Call(const std::string& raw_id, const std::string& method, std::vector<std::string> rest,
              const std::map<std::string, std::string>& query, const std::optional<Json>& body, std::string* out) {
    std::string id = TrimBlanks(raw_id);
    if (id.empty()) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         "session_id is required");
    }
    std::vector<std::string> segs = {"process", id, "pack"};
    segs.insert(segs.end(), rest.begin(), rest.end());
    // No body at all goes out as empty text, which differs from an empty object, sent as "{}".
    RouteReply r = CallRoute(st_, method, segs, query, body ? base::DumpJSON(*body) : std::string());
    if (auto s = StatusOfRoute(r, id); !s.ok()) {
      return s;
    }
    *out = r.body;
    return Status::OK;
  }

  EngineState& st_;
  Gate gate_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewPackService(EngineState& st) { return std::make_unique<PackService>(st); }

}  // namespace spindrake::standin
