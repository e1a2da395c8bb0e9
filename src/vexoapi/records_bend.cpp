/*
 * Describes how the bent-tube records map to JSON: the bends, the centre line, and the mandrel
 * card with its rows. Callers pick a table through the pointer type given to RecordSpecOf and get
 * a reference to a static built on first use. The bend and centre-line tables accept a camelCase
 * alias for their multi-word keys, while the two card tables list snake_case names alone.
 * BendSegmentInfo also carries a hook, since one of its flags has a default that a field row
 * cannot express.
 */
#include "vexoapi/records_bend.h"

namespace spindrake::vexoapi {

using codec::AliasRule;
using codec::Field;

// Three parts settle IncludeInnerClearance together: the member starts false, the alias rule picks
// which key counts, and the hook at the end turns it true when neither key has a value. Changing
// one of them means checking the other two. A BendSegmentInfo made directly in code does not pass
// through the hook and so starts out false.
const codec::RecordSpec<BendSegmentInfo>& RecordSpecOf(const BendSegmentInfo*) {
  using B = BendSegmentInfo;
  static const codec::RecordSpec<B> spec{
      "BendSegmentInfo",
      {
          Field<&B::ID>("id"),
          Field<&B::BendIndex>("bend_index").Aliases("bendIndex"),
          Field<&B::BendRadius>("bend_radius").Aliases("bendRadius"),
          Field<&B::BendAngleDeg>("bend_angle_deg").Aliases("bendAngleDeg"),
          Field<&B::ArcLength>("arc_length").Aliases("arcLength"),
          Field<&B::StartX>("start_x").Aliases("startX"),
          Field<&B::EndX>("end_x").Aliases("endX"),
          Field<&B::CenterX>("center_x").Aliases("centerX"),
          Field<&B::IntradosAngleDeg>("intrados_angle_deg").Aliases("intradosAngleDeg"),
          Field<&B::ExtradosHingeAngleDeg>("extrados_hinge_angle_deg").Aliases("extradosHingeAngleDeg"),
          Field<&B::SlotCount>("slot_count").Aliases("slotCount"),
          Field<&B::BridgeWidthMm>("bridge_width_mm").Aliases("bridgeWidthMm"),
          Field<&B::InnerClearanceMm>("inner_clearance_mm").Aliases("innerClearanceMm"),
          // a canonical false stands; only a missing value falls through
          Field<&B::IncludeInnerClearance>("include_inner_clearance")
              .Aliases("includeInnerClearance")
              .AliasIf(AliasRule::kIfCanonicalAbsentOrNull),
          Field<&B::FeatureIDs>("feature_ids").Aliases("featureIds"),
      },
      [](B& b, const codec::ObjectView& obj) -> base::Status {
        // Both spellings have to be tested, or an explicit false sent under the camelCase key
        // would be overwritten. An object with neither key ends as true. With
        // `include_inner_clearance` false and `includeInnerClearance` true, the alias rule keeps
        // the false and the hook leaves it alone. With just `includeInnerClearance` false, the
        // second test fails and the result is false as well.
        if (!obj.HasValue("include_inner_clearance") && !obj.HasValue("includeInnerClearance")) {
          b.IncludeInnerClearance = true;
        }
        // The hook merely fills in a default, so it returns this same status on both paths and
        // rejects no input.
        return {};
      },
  };
  return spec;
}

// The last four fields describe a bend and are left out when empty, so a straight piece can be
// written without them. BendRadius and BendAngleRad are optionals here, which keeps "not given"
// apart from 0, whereas BendSegmentInfo holds its radius as a plain double. `is_bend` follows the
// default alias rule: false there with `isBend` true gives true.
const codec::RecordSpec<SpineSegment3DInfo>& RecordSpecOf(const SpineSegment3DInfo*) {
  using S = SpineSegment3DInfo;
  static const codec::RecordSpec<S> spec{
      "SpineSegment3DInfo",
      {
          Field<&S::IsBend>("is_bend").Aliases("isBend"),
          Field<&S::SStart>("s_start").Aliases("sStart"),
          Field<&S::SEnd>("s_end").Aliases("sEnd"),
          Field<&S::StartPoint>("start_point").Aliases("startPoint"),
          Field<&S::EndPoint>("end_point").Aliases("endPoint"),
          Field<&S::StartTangent>("start_tangent").Aliases("startTangent"),
          Field<&S::EndTangent>("end_tangent").Aliases("endTangent"),
          Field<&S::UStart>("u_start").Aliases("uStart"),
          Field<&S::VStart>("v_start").Aliases("vStart"),
          Field<&S::UEnd>("u_end").Aliases("uEnd"),
          Field<&S::VEnd>("v_end").Aliases("vEnd"),
          Field<&S::BendCenter>("bend_center").Aliases("bendCenter").OmitEmpty(),
          Field<&S::BendAxis>("bend_axis").Aliases("bendAxis").OmitEmpty(),
          Field<&S::BendRadius>("bend_radius").Aliases("bendRadius").OmitEmpty(),
          Field<&S::BendAngleRad>("bend_angle_rad").Aliases("bendAngleRad").OmitEmpty(),
      },
  };
  return spec;
}

// None of these rows has an alias, so a camelCase spelling such as `startXMm` is not mapped to a
// member, unlike in the two tables above.
const codec::RecordSpec<MandrelLRABendRow>& RecordSpecOf(const MandrelLRABendRow*) {
  using R = MandrelLRABendRow;
  static const codec::RecordSpec<R> spec{
      "MandrelLRABendRow",
      {
          Field<&R::BendIndex>("bend_index"),
          Field<&R::Label>("label"),
          Field<&R::StartXMm>("start_x_mm"),
          Field<&R::CenterXMm>("center_x_mm"),
          Field<&R::EndXMm>("end_x_mm"),
          Field<&R::FeedDistanceMm>("feed_distance_mm"),
          Field<&R::RotationDeg>("rotation_deg"),
          Field<&R::AbsoluteIntradosDeg>("absolute_intrados_deg"),
          Field<&R::TargetAngleDeg>("target_angle_deg"),
          Field<&R::OverbendAngleDeg>("overbend_angle_deg"),
          Field<&R::BendRadiusMm>("bend_radius_mm"),
          Field<&R::DevelopedArcMm>("developed_arc_mm"),
      },
  };
  return spec;
}

// `die_id` is the one key with OmitEmpty, since DieID is optional; a card without a die id still
// carries `die_name`. The entries of `rows` are MandrelLRABendRow records, so their keys are set
// by the overload above.
const codec::RecordSpec<MandrelLRACard>& RecordSpecOf(const MandrelLRACard*) {
  using C = MandrelLRACard;
  static const codec::RecordSpec<C> spec{
      "MandrelLRACard",
      {
          Field<&C::DieName>("die_name"),
          Field<&C::DieID>("die_id").OmitEmpty(),
          Field<&C::ProfileSummary>("profile_summary"),
          Field<&C::WallThicknessMm>("wall_thickness_mm"),
          Field<&C::MaterialGrade>("material_grade"),
          Field<&C::NominalCLRMm>("nominal_clr_mm"),
          Field<&C::AchievedCLRMm>("achieved_clr_mm"),
          Field<&C::ElongationFactor>("elongation_factor"),
          Field<&C::IsUncalibratedElongation>("is_uncalibrated_elongation"),
          Field<&C::SpringbackConstDeg>("springback_const_deg"),
          Field<&C::SpringbackDegPer90>("springback_deg_per_90"),
          Field<&C::MinClampGripMm>("min_clamp_grip_mm"),
          Field<&C::ReverseSequence>("reverse_sequence"),
          Field<&C::InitialClockingDeg>("initial_clocking_deg"),
          Field<&C::TotalDevelopedLengthMm>("total_developed_length_mm"),
          Field<&C::LeadingStraightMm>("leading_straight_mm"),
          Field<&C::TrailingStraightMm>("trailing_straight_mm"),
          Field<&C::DFactor>("d_factor"),
          Field<&C::WallFactor>("wall_factor"),
          Field<&C::MandrelType>("mandrel_type"),
          Field<&C::MandrelNoseProjectionMm>("mandrel_nose_projection_mm"),
          Field<&C::WiperDieRequired>("wiper_die_required"),
          Field<&C::WiperRakeAngleDeg>("wiper_rake_angle_deg"),
          Field<&C::WeldSeamOrientation>("weld_seam_orientation"),
          Field<&C::PDABoostMode>("pda_boost_mode"),
          Field<&C::ClampWarnings>("clamp_warnings"),
          Field<&C::Rows>("rows"),
      },
  };
  return spec;
}

}  // namespace spindrake::vexoapi
