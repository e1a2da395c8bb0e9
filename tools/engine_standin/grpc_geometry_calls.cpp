#include "engine_standin/grpc_geometry_calls.h"

#include <google/protobuf/util/json_util.h>

#include "base/base64.h"
#include "base/json.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/grpc_http_bridge.h"
#include "spindrake/v1/telemetry.grpc.pb.h"

namespace spindrake::standin {

namespace {

namespace pb = spindrake::v1;
using base::Json;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// The photo route's body from the gRPC request: the placed corners and the
// spans when the caller sent them, else spans from the scale over the whole
// photo (a caller that sends only px_per_mm).
Json RemnantRouteBody(const pb::ExtractRemnantFromPhotoRequest& req) {
  Json body = {{"gray_base64", base::Base64Encode(req.grayscale_pixels())},
               {"width", req.width()},
               {"height", req.height()}};
  // Any count other than 8 leaves the corners out without an error, and the route then sees a
  // request that has none.
  if (req.manual_corners_px_size() == 8) {
    body["manual_corners_px"] = Json(std::vector<double>(req.manual_corners_px().begin(), req.manual_corners_px().end()));
  }
  // The caller's spans win only as a pair. With just one of them set, the scale decides both, and
  // without a usable scale neither span is sent.
  if (req.has_span_width_mm() && req.has_span_height_mm()) {
    body["span_width_mm"] = req.span_width_mm();
    body["span_height_mm"] = req.span_height_mm();
  } else if (req.has_px_per_mm() && req.px_per_mm() > 0) {
    // A photo 2000 pixels wide at 4 px_per_mm spans 500 mm. The test for a scale above zero keeps
    // 0 out of this division.
    body["span_width_mm"] = req.width() / req.px_per_mm();
    body["span_height_mm"] = req.height() / req.px_per_mm();
  }
  // From here on presence decides, not value: an explicit 0 or false still reaches the route,
  // while an unset field leaves its key out.
  if (req.has_manual_threshold()) {
    body["manual_threshold"] = req.manual_threshold();
  }
  if (req.has_steel_is_bright()) {
    body["steel_is_bright"] = req.steel_is_bright();
  }
  if (req.has_edge_margin_mm()) {
    body["edge_margin_mm"] = req.edge_margin_mm();
  }
  if (req.has_void_margin_mm()) {
    body["void_margin_mm"] = req.void_margin_mm();
  }
  if (req.has_min_void_area_mm2()) {
    body["min_void_area_mm2"] = req.min_void_area_mm2();
  }
  return body;
}

class GeometryService final : public pb::GeometryService::Service {
 public:
  explicit GeometryService(EngineState& st) : st_(st), gate_(st) {}

  Status EvaluateStockMetrics(ServerContext* ctx, const pb::EvaluateStockMetricsRequest* req,
                              pb::EvaluateStockMetricsResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.GeometryService/EvaluateStockMetrics", *req, reply)) {
      return *st;
    }
    // The items are moved into the route's own message type and printed with protobuf's default
    // JSON names, which are camel case, unlike those from MessageJSON.
    pb::StockMetricsBatchRequest batch;
    *batch.mutable_items() = req->items();
    std::string body;
    (void)google::protobuf::util::MessageToJsonString(batch, &body);
    RouteReply r = CallRoute(st_, "POST", {"geometry", "stock-metrics"}, {}, body);
    if (auto s = StatusOfRoute(r); !s.ok()) {
      return s;
    }
    google::protobuf::util::JsonParseOptions opts;
    // Without this, one key in the route's reply that the message does not have would turn a good
    // answer into an INTERNAL error.
    opts.ignore_unknown_fields = true;
    if (!google::protobuf::util::JsonStringToMessage(r.body, reply, opts).ok()) {
      return EngineError(StatusCode::INTERNAL, pb::ENGINE_ERROR_CODE_INTERNAL, "stock metrics reply did not decode");
    }
    return Status::OK;
  }

  Status ExtractRemnantFromPhoto(ServerContext* ctx, const pb::ExtractRemnantFromPhotoRequest* req,
                                 pb::ExtractRemnantFromPhotoResponse* reply) override {
    if (auto st = gate_.Enter(ctx, "/spindrake.v1.GeometryService/ExtractRemnantFromPhoto", *req, reply)) {
      return *st;
    }
    RouteReply r = CallRoute(st_, "POST", {"remnants", "from-photo"}, {}, base::DumpJSON(RemnantRouteBody(*req)));
    if (auto s = StatusOfRoute(r); !s.ok()) {
      return s;
    }
    reply->set_result_json(r.body);
    return Status::OK;
  }

 private:
  EngineState& st_;
  Gate gate_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewGeometryService(EngineState& st) { return std::make_unique<GeometryService>(st); }

}  // namespace spindrake::standin
