/*
 * Describes the stock-measuring records to the codec as tables that pair a struct member with its
 * key, and copies a request item into its protobuf message. The tables are found by overload: the
 * unnamed pointer argument is never read and only its type picks the record. The generated
 * protobuf header is needed here because the records' own header merely forward-declares the
 * message.
 */
#include "vexoapi/records_stock_metrics.h"

#include "spindrake/v1/telemetry.pb.h"

namespace spindrake::vexoapi {

using codec::Field;

const codec::RecordSpec<StockMetricsRequestItem>& RecordSpecOf(const StockMetricsRequestItem*) {
  using S = StockMetricsRequestItem;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ runs this initialisation once even under concurrent calls.
  static const codec::RecordSpec<S> spec{
      "StockMetricsRequestItem",
      {
          Field<&S::Profile>("profile"),
          Field<&S::OuterDiameterMm>("outer_diameter_mm"),
          Field<&S::WidthMm>("width_mm"),
          Field<&S::HeightMm>("height_mm"),
          Field<&S::FlangeWidthMm>("flange_width_mm"),
          Field<&S::WallThicknessMm>("wall_thickness_mm"),
          Field<&S::CornerRadiusMm>("corner_radius_mm"),
          Field<&S::LengthMm>("length_mm"),
          Field<&S::NetAreaMm2>("net_area_mm2").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<StockGeometryTelemetry>& RecordSpecOf(const StockGeometryTelemetry*) {
  using T = StockGeometryTelemetry;
  static const codec::RecordSpec<T> spec{
      "StockGeometryTelemetry",
      {
          Field<&T::CrossSectionAreaMm2>("cross_section_area_mm2").OmitEmpty(),
          Field<&T::NetVolumeMm3>("net_volume_mm3").OmitEmpty(),
          Field<&T::SurfacePerimeterMm>("surface_perimeter_mm").OmitEmpty(),
          Field<&T::NetFlatAreaMm2>("net_flat_area_mm2").OmitEmpty(),
      },
  };
  return spec;
}

spindrake::v1::StockMetricsRequestItem ToProto(const StockMetricsRequestItem& item) {
  spindrake::v1::StockMetricsRequestItem pb;
  pb.set_profile(item.Profile);
  pb.set_outer_diameter_mm(item.OuterDiameterMm);
  pb.set_width_mm(item.WidthMm);
  pb.set_height_mm(item.HeightMm);
  pb.set_flange_width_mm(item.FlangeWidthMm);
  pb.set_wall_thickness_mm(item.WallThicknessMm);
  pb.set_corner_radius_mm(item.CornerRadiusMm);
  pb.set_length_mm(item.LengthMm);
  // Tests presence, not value: an optional holding 0.0 still sets the field, while an empty one
  // must not be dereferenced.
  if (item.NetAreaMm2) {
    pb.set_net_area_mm2(*item.NetAreaMm2);
  }
  return pb;
}

}  // namespace spindrake::vexoapi
