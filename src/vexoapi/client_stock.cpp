// Geometry metrics of stock items, in protocol JSON.

#include <fmt/format.h>

#include "spindrake/v1/telemetry.pb.h"
#include "vexoapi/client.h"
#include "vexoapi/records_stock_metrics.h"

namespace spindrake::vexoapi {

base::Result<std::vector<StockGeometryTelemetry>> EvaluateStockMetrics(
    const VexoClient* client, const std::vector<StockMetricsRequestItem>& items) {
  if (items.empty()) {
    return std::vector<StockGeometryTelemetry>{};
  }
  if (client == nullptr) {
    return base::Fail("vexoapi client is nil");
  }
  if (client->IsGRPC()) {
    return client->grpcEvaluateStockMetrics(base::Ctx::Background(), items);
  }
  spindrake::v1::StockMetricsBatchRequest req;
  for (const StockMetricsRequestItem& item : items) {
    *req.add_items() = ToProto(item);
  }
  spindrake::v1::StockMetricsBatchResponse reply;
  if (auto s = client->doProtoJSON("POST", client->BaseURL + "/v1/geometry/stock-metrics", &req, &reply, {200}); !s) {
    return base::Fail(s.error());
  }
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

base::Result<std::vector<StockGeometryTelemetry>> VexoClient::EvaluateStockMetrics(
    const std::vector<StockMetricsRequestItem>& items) const {
  return vexoapi::EvaluateStockMetrics(this, items);
}

}  // namespace spindrake::vexoapi
