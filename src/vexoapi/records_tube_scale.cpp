/*
 * Gives the codec one table per request body, pairing struct members with their keys; the pointer
 * parameter serves only to select the overload, and each table is a function-local static, so
 * references to it stay valid.
 */
#include "vexoapi/records_tube_scale.h"

namespace spindrake::vexoapi {

using codec::Field;

const codec::RecordSpec<ScalePartRequest>& RecordSpecOf(const ScalePartRequest*) {
  using S = ScalePartRequest;
  static const codec::RecordSpec<S> spec{
      "ScalePartRequest",
      {
          Field<&S::SolidID>("solid_id"),
          Field<&S::ScaleFactor>("scale_factor"),
          Field<&S::ApplyToAll>("apply_to_all"),
      },
  };
  return spec;
}

const codec::RecordSpec<TubeOverlayRequest>& RecordSpecOf(const TubeOverlayRequest*) {
  using T = TubeOverlayRequest;
  // OmitEmpty stands on three texts only. The offset, the angle and the two flags lack it, so 0
  // and false are written out as real values.
  static const codec::RecordSpec<T> spec{
      "TubeOverlayRequest",
      {
          Field<&T::SolidID>("solid_id").OmitEmpty(),
          Field<&T::Filename>("filename"),
          Field<&T::FileDataBase64>("file_data_base64"),
          Field<&T::ScaleMode>("scale_mode").OmitEmpty(),
          Field<&T::OffsetXMm>("offset_x_mm"),
          Field<&T::CenterAxial>("center_axial"),
          Field<&T::AngleADeg>("angle_a_deg"),
          Field<&T::SwapXY>("swap_xy"),
          Field<&T::ProcessMode>("process_mode").OmitEmpty(),
      },
  };
  return spec;
}

}  // namespace spindrake::vexoapi
