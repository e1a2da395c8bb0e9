// Geometry metrics of stock items, in protocol JSON.

#include <fmt/format.h>

#include "spindrake/v1/telemetry.pb.h"
#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/records_stock_metrics.h"

namespace spindrake::vexoapi {

// Sends all items in one POST and returns one metrics record per item, matched by position alone:
// result i belongs to items[i].
base::Result<std::vector<StockGeometryTelemetry>> HTTPEngineTransport::EvaluateStockMetrics(
    const VexoClient& c, const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items) const {
  // No items means an empty success without a call to the engine.
  if (items.empty()) {
    return std::vector<StockGeometryTelemetry>{};
  }
  spindrake::v1::StockMetricsBatchRequest req;
  for (const StockMetricsRequestItem& item : items) {
    *req.add_items() = ToProto(item);
  }
  spindrake::v1::StockMetricsBatchResponse reply;
  if (auto s = c.doProtoJSON(ctx, "POST", c.BaseURL + "/v1/geometry/stock-metrics", &req, &reply, {200}); !s) {
    return base::Fail(s.error());
  }
  // The pairing by position holds only if the counts agree, so two metrics for three items fail
  // the whole call instead of giving a short list. The cast is there because protobuf counts in
  // int.
  if (static_cast<size_t>(reply.items_size()) != items.size()) {
    return base::Fail(fmt::format("stock metrics response count mismatch: got {}, want {}", reply.items_size(),
                                  items.size()));
  }
  std::vector<StockGeometryTelemetry> out;
  out.reserve(items.size());
  for (const auto& m : reply.items()) {
    out.push_back({.CrossSectionAreaMm2 = m.cross_section_area_mm2(),
                   .NetVolumeMm3 = m.net_volume_mm3(),
                   .SurfacePerimeterMm = m.surface_perimeter_mm(),
                   .NetFlatAreaMm2 = m.net_flat_area_mm2()});
  }
  return out;
}

}  // namespace spindrake::vexoapi
