/*
 * Maps roller keep-out zones and the collision reports about them to JSON keys, through static
 * tables chosen by pointer type. Zones are lenient on reading, with several key spellings and a
 * default label, while the collision records accept a single spelling.
 */
#include "vexoapi/records_keepout.h"

namespace spindrake::vexoapi {

using codec::Field;

// Aliases serve reading only: a start given as "start_x_mm" or "startX" is written back as
// "startXMm".
const codec::RecordSpec<KeepOutZone>& RecordSpecOf(const KeepOutZone*) {
  using Z = KeepOutZone;
  static const codec::RecordSpec<Z> spec{
      "KeepOutZone",
      {
          Field<&Z::StartXMm>("startXMm").Aliases("start_x_mm", "startX"),
          Field<&Z::EndXMm>("endXMm").Aliases("end_x_mm", "endX"),
          Field<&Z::Label>("label"),
      },
      [](Z& z, const codec::ObjectView&) -> base::Status {
        // Tests the filled member, not the object view, so a missing label and an explicit "" both
        // become "Roller". The hook always succeeds; it supplies a default and does not check that
        // the start lies before the end.
        if (z.Label.empty()) {
          z.Label = "Roller";
        }
        return {};
      },
  };
  return spec;
}

const codec::RecordSpec<KeepOutResolutionSuggestion>& RecordSpecOf(const KeepOutResolutionSuggestion*) {
  using S = KeepOutResolutionSuggestion;
  static const codec::RecordSpec<S> spec{
      "KeepOutResolutionSuggestion",
      {
          Field<&S::Action>("action"),
          Field<&S::Label>("label"),
          Field<&S::Detail>("detail"),
          Field<&S::DeltaMm>("delta_mm").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<KeepOutCollisionDiagnostic>& RecordSpecOf(const KeepOutCollisionDiagnostic*) {
  using D = KeepOutCollisionDiagnostic;
  static const codec::RecordSpec<D> spec{
      "KeepOutCollisionDiagnostic",
      {
          Field<&D::ID>("id"),
          Field<&D::Kind>("kind"),
          Field<&D::Severity>("severity"),
          Field<&D::ZoneLabel>("zone_label"),
          Field<&D::ZoneStartXMm>("zone_start_x_mm"),
          Field<&D::ZoneEndXMm>("zone_end_x_mm"),
          Field<&D::OverlapStartXMm>("overlap_start_x_mm"),
          Field<&D::OverlapEndXMm>("overlap_end_x_mm"),
          Field<&D::FeatureLabel>("feature_label"),
          Field<&D::Blocked>("blocked"),
          Field<&D::M0PauseInjected>("m0_pause_injected"),
          Field<&D::Message>("message"),
          Field<&D::Suggestions>("suggestions"),
      },
  };
  return spec;
}

}  // namespace spindrake::vexoapi
