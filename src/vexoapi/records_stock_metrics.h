#pragma once

// Stock items to measure and their geometry metrics.

#include <optional>
#include <string>

#include "vexoapi/record_codec.h"

namespace spindrake::v1 {
class StockMetricsRequestItem;
}  // namespace spindrake::v1

namespace spindrake::vexoapi {

// One stock item, in millimetres.
struct StockMetricsRequestItem {
  std::string Profile;
  double OuterDiameterMm = 0;
  double WidthMm = 0;
  double HeightMm = 0;
  double FlangeWidthMm = 0;
  double WallThicknessMm = 0;
  double CornerRadiusMm = 0;
  double LengthMm = 0;
  std::optional<double> NetAreaMm2;  // when the caller knows it
};

// The metrics of one item; every key is left out when zero.
struct StockGeometryTelemetry {
  double CrossSectionAreaMm2 = 0;
  double NetVolumeMm3 = 0;
  double SurfacePerimeterMm = 0;
  double NetFlatAreaMm2 = 0;
};

// `net_area_mm2` is set exactly when the record's net area is.
spindrake::v1::StockMetricsRequestItem ToProto(const StockMetricsRequestItem& item);

const codec::RecordSpec<StockMetricsRequestItem>& RecordSpecOf(const StockMetricsRequestItem*);
const codec::RecordSpec<StockGeometryTelemetry>& RecordSpecOf(const StockGeometryTelemetry*);

}  // namespace spindrake::vexoapi
