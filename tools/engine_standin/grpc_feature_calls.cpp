#include "engine_standin/grpc_feature_calls.h"

#include "base/base64.h"
#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/grpc_http_bridge.h"
#include "spindrake/v1/feature.grpc.pb.h"

namespace spindrake::standin {

namespace {

namespace pb = spindrake::v1;
using base::Json;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// Unparsable bytes and valid JSON of another kind, such as an array, both give the fallback, so
// callers can erase and assign keys without checking the type first.
Json ObjectOr(const std::string& bytes, Json fallback) {
  auto j = base::ParseJSON(bytes);
  return j && j->is_object() ? std::move(*j) : std::move(fallback);
}

class FeatureService final : public pb::FeatureService::Service {
 public:
  explicit FeatureService(EngineState& st) : st_(st), gate_(st) {}

  Status UpdateProfile(ServerContext* ctx, const pb::UpdateProfileRequest* req,
                       pb::UpdateProfileResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.FeatureService/UpdateProfile", *req, reply)) {
      return *st;
    }
    Json body = {{"profile", req->profile()}};
    // An unset solid id is left out of the body altogether, while one set to an empty string is
    // still sent.
    if (req->has_solid_id()) {
      body["solid_id"] = req->solid_id();
    }
    return Edit(req->session_id(), "PUT", {"profile"}, {}, body, reply->mutable_detail_json());
  }

  Status UpdateFeature(ServerContext* ctx, const pb::UpdateFeatureRequest* req,
                       pb::UpdateFeatureResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.FeatureService/UpdateFeature", *req, reply)) {
      return *st;
    }
    Json patch = ObjectOr(req->patch_json(), Json::object());
    // Both spellings are dropped, so the patch sent to the route holds no solid id in either form.
    patch.erase("solid_id");
    patch.erase("solidId");
    return Edit(req->session_id(), "PUT", {"feature", req->feature_id()}, {}, patch, reply->mutable_detail_json());
  }

  Status BatchUpdateFeatures(ServerContext* ctx, const pb::BatchUpdateFeaturesRequest* req,
                             pb::BatchUpdateFeaturesResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.FeatureService/BatchUpdateFeatures", *req, reply)) {
      return *st;
    }
    // The message's fields decide; their key forms in the patch are no
    // feature properties.
    Json patch = ObjectOr(req->patch_json(), Json::object());
    // Erasing has to come before the assignments below; the other way round it would delete the
    // ids just taken from the message.
    for (const char* k : {"feature_ids", "featureIds", "solid_id", "solidId"}) {
      patch.erase(k);
    }
    // The key is present even when the message lists no features, so the route then receives an
    // empty array, not a missing key.
    patch["feature_ids"] = Json::array();
    for (const std::string& f : req->feature_ids()) {
      patch["feature_ids"].push_back(f);
    }
    if (req->has_solid_id()) {
      patch["solid_id"] = req->solid_id();
    }
    Json route_reply;
    // The extra argument keeps the route's own answer, because the detail bytes alone do not say
    // which features were updated.
    if (auto s = Edit(req->session_id(), "PUT", {"features", "batch"}, {}, patch, reply->mutable_detail_json(),
                      &route_reply);
        !s.ok()) {
      return s;
    }
    // The first spelling that holds an array wins, and the break keeps ids from being added twice
    // when the answer carries both. Elements that are not strings are skipped: ["f1", 7] under the
    // first key adds just "f1".
    for (const char* k : {"updated_feature_ids", "updatedFeatureIds"}) {
      if (auto it = route_reply.find(k); it != route_reply.end() && it->is_array()) {
        for (const Json& v : *it) {
          if (v.is_string()) {
            reply->add_updated_feature_ids(v.get<std::string>());
          }
        }
        break;
      }
    }
    return Status::OK;
  }

  Status ScalePart(ServerContext* ctx, const pb::ScalePartRequest* req, pb::ScalePartResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.FeatureService/ScalePart", *req, reply)) {
      return *st;
    }
    // Scale factor and apply-to-all go out even at their default values, unlike the optional solid
    // id.
    Json body = {{"scale_factor", req->scale_factor()}, {"apply_to_all", req->apply_to_all()}};
    if (req->has_solid_id()) {
      body["solid_id"] = req->solid_id();
    }
    return Edit(req->session_id(), "POST", {"scale"}, {}, body, reply->mutable_detail_json());
  }

  Status UpdateBend(ServerContext* ctx, const pb::UpdateBendRequest* req, pb::UpdateBendResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.FeatureService/UpdateBend", *req, reply)) {
      return *st;
    }
    // Presence decides what is sent, not the value: a slot count set to 0 reaches the route as 0,
    // while an unset one leaves no key. A request with no options sends an empty object.
    Json body = Json::object();
    if (req->has_solid_id()) {
      body["solid_id"] = req->solid_id();
    }
    if (req->has_slot_count()) {
      body["slot_count"] = req->slot_count();
    }
    if (req->has_bridge_width_mm()) {
      body["bridge_width_mm"] = req->bridge_width_mm();
    }
    if (req->has_inner_clearance_mm()) {
      body["inner_clearance_mm"] = req->inner_clearance_mm();
    }
    if (req->has_include_inner_clearance()) {
      body["include_inner_clearance"] = req->include_inner_clearance();
    }
    // The bend index goes into the path and not the body, so bend 3 of session s1 becomes PUT on
    // process, s1, bend, 3.
    return Edit(req->session_id(), "PUT", {"bend", std::to_string(req->bend_index())}, {}, body,
                reply->mutable_detail_json());
  }

  Status UpdateBendMode(ServerContext* ctx, const pb::UpdateBendModeRequest* req,
                        pb::UpdateBendModeResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.FeatureService/UpdateBendMode", *req, reply)) {
      return *st;
    }
    // As in UpdateBend, unset options leave no key, so a flag explicitly set to false stays
    // distinct from one the caller did not mention.
    Json body = Json::object();
    if (req->has_solid_id()) {
      body["solid_id"] = req->solid_id();
    }
    if (req->has_bend_mode()) {
      body["bend_mode"] = req->bend_mode();
    }
    if (req->has_die_id()) {
      body["die_id"] = req->die_id();
    }
    if (req->has_bender_die()) {
      body["bender_die"] = MessageJSON(req->bender_die());
    }
    if (req->has_mark_start_tangent()) {
      body["mark_start_tangent"] = req->mark_start_tangent();
    }
    if (req->has_mark_center_end()) {
      body["mark_center_end"] = req->mark_center_end();
    }
    if (req->has_mark_bend_labels()) {
      body["mark_bend_labels"] = req->mark_bend_labels();
    }
    if (req->has_reverse_sequence()) {
      body["reverse_sequence"] = req->reverse_sequence();
    }
    return Edit(req->session_id(), "PUT", {"bend-mode"}, {}, body, reply->mutable_detail_json());
  }

  Status WrapSessionToTube(ServerContext* ctx, const pb::WrapSessionToTubeRequest* req,
                           pb::WrapSessionToTubeResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.FeatureService/WrapSessionToTube", *req, reply)) {
      return *st;
    }
    // A wrap request that is not a JSON object is not refused here; it reaches the route as an
    // empty object, and the route's answer decides the outcome.
    return Edit(req->session_id(), "POST", {"tube-wrap"}, {}, ObjectOr(req->wrap_request_json(), Json::object()),
                reply->mutable_detail_json());
  }

  Status ApplyTubeOverlay(ServerContext* ctx, const pb::ApplyTubeOverlayRequest* req,
                          pb::ApplyTubeOverlayResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.FeatureService/ApplyTubeOverlay", *req, reply)) {
      return *st;
    }
    Json body = ObjectOr(req->overlay_config_json(), Json::object());
    // Set after the config is parsed, so the message's filename and data replace keys of the same
    // name in the config. A solid id in the config stays unless the message carries its own.
    body["filename"] = req->filename();
    // JSON strings cannot hold arbitrary bytes, so the file content is encoded as Base64 text.
    body["file_data_base64"] = base::Base64Encode(req->file_data());
    if (req->has_solid_id()) {
      body["solid_id"] = req->solid_id();
    }
    return Edit(req->session_id(), "POST", {"wrap-overlay"}, {}, body, reply->mutable_detail_json());
  }

  Status ClearTubeOverlay(ServerContext* ctx, const pb::ClearTubeOverlayRequest* req,
                          pb::ClearTubeOverlayResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.FeatureService/ClearTubeOverlay", *req, reply)) {
      return *st;
    }
    // This call sends no body, so the solid id travels as a query parameter.
    std::map<std::string, std::string> query;
    if (req->has_solid_id()) {
      query["solid_id"] = req->solid_id();
    }
    return Edit(req->session_id(), "DELETE", {"wrap-overlay"}, query, std::nullopt, reply->mutable_detail_json());
  }

 private:
  // The route under /v1/process/<id>/..., then the whole detail it left.
  Status Edit(const std::string& raw_id, const std::string& method, std::vector<std::string> rest,
              const std::map<std::string, std::string>& query, const std::optional<Json>& body, std::string* detail,
              Json* route_reply = nullptr) {
    // The trimmed id is used from here on, in the path, in errors and for the detail, so " s1 "
    // and "s1" name the same session. An id of blanks alone is refused before any route runs.
    std::string id = TrimBlanks(raw_id);
    if (id.empty()) {
      return EngineError(StatusCode::INVALID_ARGUMENT, pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT,
                         "session_id is required");
    }
    std::vector<std::string> segs = {"process", id};
    segs.insert(segs.end(), rest.begin(), rest.end());
    // An absent body becomes an empty string, which differs from the "{}" sent for an empty
    // object.
    RouteReply r = CallRoute(st_, method, segs, query, body ? base::DumpJSON(*body) : std::string());
    // A failed route returns here, before either output is written by this method.
    if (auto s = StatusOfRoute(r, id); !s.ok()) {
      return s;
    }
    // Written only if the route answered with JSON; otherwise the caller's value keeps its initial
    // state.
    if (route_reply != nullptr && r.json) {
      *route_reply = *r.json;
    }
    // Read after the route has succeeded, so the detail reflects the edit. If this read fails the
    // call fails too, although the edit has already been made.
    return DetailBytes(st_, id, detail);
  }

  // A reference, as is the one inside the gate, so the state must outlive the service.
  EngineState& st_;
  Gate gate_;
};

}  // namespace

// The caller owns the service and must keep the state alive for as long as it is served.
std::unique_ptr<grpc::Service> NewFeatureService(EngineState& st) { return std::make_unique<FeatureService>(st); }

}  // namespace spindrake::standin
