/*
 * Tells the record codec how a session's detail answer maps to and from JSON, with one field table
 * per record type. The tables nest: a session lists solids, a solid has its stock, features and
 * cut preview, and a feature carries lead, tab, bevel and eccentric-cutting records. In the
 * tables, Aliases names other spellings accepted on reading, and OmitEmpty leaves an empty value
 * out on writing. The main decisions sit in the feature table, which chooses between two spellings
 * of a whole sub-record and then fills in defaults that depend on the feature's type.
 */
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {

using codec::Field;

// The unnamed pointer is a tag: overload resolution picks the table from its type, and nothing
// reads through it. The other overloads below work the same way.
const codec::RecordSpec<Point2D>& RecordSpecOf(const Point2D*) {
  // A function-local static is built on the first call, once even under concurrent calls, and
  // lives until the program ends. That is what allows a reference to be returned, here and in each
  // table below. Members are bound as template arguments, so renaming one without updating its
  // table fails to compile, while a changed key string compiles and silently alters the JSON.
  static const codec::RecordSpec<Point2D> spec{
      "Point2D",
      {Field<&Point2D::X>("x"), Field<&Point2D::A>("a")},
  };
  return spec;
}

const codec::RecordSpec<TabGapDetail>& RecordSpecOf(const TabGapDetail*) {
  static const codec::RecordSpec<TabGapDetail> spec{
      "TabGapDetail",
      {Field<&TabGapDetail::StartPoint>("start_point"), Field<&TabGapDetail::EndPoint>("end_point")},
  };
  return spec;
}

const codec::RecordSpec<CutPreviewFeature>& RecordSpecOf(const CutPreviewFeature*) {
  using P = CutPreviewFeature;
  // No field is marked OmitEmpty, so a feature without leads or tab gaps still writes all its
  // keys.
  static const codec::RecordSpec<P> spec{
      "CutPreviewFeature",
      {
          Field<&P::FeatureID>("feature_id"),
          Field<&P::LeadInPoints>("lead_in_points"),
          Field<&P::CutPoints>("cut_points"),
          Field<&P::CutSegments>("cut_segments"),
          Field<&P::LeadOutPoints>("lead_out_points"),
          Field<&P::TabGaps>("tab_gaps"),
      },
  };
  return spec;
}

const codec::RecordSpec<LeadInConfig>& RecordSpecOf(const LeadInConfig*) {
  using L = LeadInConfig;
  // Strategy is the one field written even when empty; the others appear only when they hold
  // something. The linear angle is accepted under four spellings: linear_angle_deg,
  // linearAngleDeg, angle_deg and angleDeg. The strategy text also matters to the feature table,
  // which takes an empty one to mean that no canonical lead-in was given.
  static const codec::RecordSpec<L> spec{
      "LeadInConfig",
      {
          Field<&L::Strategy>("strategy"),
          Field<&L::RotationalSweepMm>("rotational_sweep_mm").Aliases("rotationalSweepMm").OmitEmpty(),
          Field<&L::ScrapClearanceXMm>("scrap_clearance_x_mm").Aliases("scrapClearanceXMm").OmitEmpty(),
          Field<&L::ArcRadius>("arc_radius").Aliases("arcRadius").OmitEmpty(),
          Field<&L::ArcAngleDeg>("arc_angle_deg").Aliases("arcAngleDeg").OmitEmpty(),
          Field<&L::ApproachLength>("approach_length").Aliases("approachLength").OmitEmpty(),
          Field<&L::HookLength>("hook_length").Aliases("hookLength").OmitEmpty(),
          Field<&L::HookRadius>("hook_radius").Aliases("hookRadius").OmitEmpty(),
          Field<&L::LinearLength>("linear_length").Aliases("linearLength").OmitEmpty(),
          Field<&L::LinearAngleDeg>("linear_angle_deg").Aliases("linearAngleDeg", "angle_deg", "angleDeg").OmitEmpty(),
          Field<&L::CenterPierceSteps>("center_pierce_steps").Aliases("centerPierceSteps").OmitEmpty(),
          Field<&L::SpiralTurns>("spiral_turns").Aliases("spiralTurns").OmitEmpty(),
          Field<&L::SpiralSteps>("spiral_steps").Aliases("spiralSteps").OmitEmpty(),
          Field<&L::Enable3DRamp>("enable_3d_ramp").Aliases("enable3DRamp").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<LeadOutConfig>& RecordSpecOf(const LeadOutConfig*) {
  using L = LeadOutConfig;
  // As with the lead-in, only the strategy is written when empty, and the feature table tests it
  // to decide whether the camelCase record is used.
  static const codec::RecordSpec<L> spec{
      "LeadOutConfig",
      {
          Field<&L::Strategy>("strategy"),
          Field<&L::ExtensionMm>("extension_mm").Aliases("extensionMm").OmitEmpty(),
          Field<&L::ExtensionAngleDeg>("extension_angle_deg").Aliases("extensionAngleDeg").OmitEmpty(),
          Field<&L::CircularExtensionMm>("circular_extension_mm").Aliases("circularExtensionMm").OmitEmpty(),
          Field<&L::RotationalSweepMm>("rotational_sweep_mm").Aliases("rotationalSweepMm").OmitEmpty(),
          Field<&L::ScrapClearanceXMm>("scrap_clearance_x_mm").Aliases("scrapClearanceXMm").OmitEmpty(),
          Field<&L::EarlyTorchOutMm>("early_torch_out_mm").Aliases("earlyTorchOutMm").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<TabConfig>& RecordSpecOf(const TabConfig*) {
  using T = TabConfig;
  // The manual positions carry an explicit alias rule, so the camelCase list is consulted only
  // when the canonical key is missing or null. Given
  // {"manual_positions":[],"manualPositions":[10]}, the result is the empty list, which lets a
  // client clear the positions. That empty list is then left out when the record is written.
  static const codec::RecordSpec<T> spec{
      "TabConfig",
      {
          Field<&T::Enabled>("enabled"),
          Field<&T::Count>("count"),
          Field<&T::WidthMm>("width_mm").Aliases("widthMm"),
          // an empty list given under the canonical key stands
          Field<&T::ManualPositions>("manual_positions")
              .Aliases("manualPositions")
              .AliasIf(codec::AliasRule::kIfCanonicalAbsentOrNull)
              .OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<ZeroBevelDetail>& RecordSpecOf(const ZeroBevelDetail*) {
  using Z = ZeroBevelDetail;
  // All five keys are written even when the detail is disabled, so the stored settings stay
  // visible to a reader while it is off.
  static const codec::RecordSpec<Z> spec{
      "ZeroBevelDetail",
      {
          Field<&Z::Enabled>("enabled"),
          Field<&Z::Intensity>("intensity"),
          Field<&Z::FadeAngle>("fade_angle").Aliases("fadeAngle"),
          Field<&Z::SideGap>("side_gap").Aliases("sideGap"),
          Field<&Z::IsCopeOrFishmouth>("is_cope_or_fishmouth").Aliases("isCopeOrFishmouth"),
      },
  };
  return spec;
}

const codec::RecordSpec<EccentricCuttingDetail>& RecordSpecOf(const EccentricCuttingDetail*) {
  using E = EccentricCuttingDetail;
  // The feature table compares each of these four members with its default to tell whether the
  // record was given. A field added here has no part in that decision until the test there
  // includes it.
  static const codec::RecordSpec<E> spec{
      "EccentricCuttingDetail",
      {
          Field<&E::Enabled>("enabled"),
          Field<&E::IsOverridden>("is_overridden").Aliases("isOverridden"),
          Field<&E::MaxBevelAngle>("max_bevel_angle").Aliases("maxBevelAngle"),
          Field<&E::InvertDirection>("invert_direction").Aliases("invertDirection"),
      },
  };
  return spec;
}

namespace {

// Feature kinds that are always cut, whatever the engine reports.
bool AlwaysCut(const std::string& type) { return type == "startCut" || type == "endCut" || type == "sever"; }

}  // namespace

const codec::RecordSpec<FeatureDetail>& RecordSpecOf(const FeatureDetail*) {
  using F = FeatureDetail;
  // For lead_in and lead_out the test is an empty strategy. Given
  // {"lead_in":{"arc_radius":2},"leadIn":{"strategy":"arc"}}, the canonical record has no
  // strategy, so leadIn takes its place and the radius of 2 is not carried over. Once the
  // canonical record names a strategy, the camelCase one is ignored, even if it has more fields.
  static const codec::RecordSpec<F> spec{
      "FeatureDetail",
      {
          Field<&F::ID>("id"),
          Field<&F::Enabled>("enabled"),
          Field<&F::Type>("type"),
          Field<&F::Shape>("shape"),
          Field<&F::XCenter>("x_center"),
          Field<&F::ACenterDeg>("a_center_deg"),
          Field<&F::Confidence>("confidence"),
          Field<&F::Dimensions>("dimensions"),
          // the camelCase sub-records replace a canonical one as a whole
          Field<&F::LeadIn>("lead_in").Aliases("leadIn").AliasWhen([](const F& f) { return f.LeadIn.Strategy.empty(); }),
          Field<&F::LeadOut>("lead_out").Aliases("leadOut").AliasWhen([](const F& f) {
            return f.LeadOut.Strategy.empty();
          }),
          Field<&F::Tabs>("tabs"),
          Field<&F::ZeroBevel>("zero_bevel"),
          Field<&F::EccentricCutting>("eccentric_cutting").Aliases("eccentricCutting").AliasWhen([](const F& f) {
            // This record has no strategy text to test, so it counts as missing when all four
            // members are at their defaults. A canonical record of {"max_bevel_angle":30} is kept
            // even though it is not enabled. One that spells out false and 0 throughout looks the
            // same as a missing one and gives way to eccentricCutting.
            const EccentricCuttingDetail& e = f.EccentricCutting;
            return !e.Enabled && !e.IsOverridden && e.MaxBevelAngle == 0 && !e.InvertDirection;
          }),
          Field<&F::CornerLoop>("corner_loop").Aliases("cornerLoop").OmitEmpty(),
          Field<&F::RawPath>("raw_path").Aliases("rawPath").OmitEmpty(),
          Field<&F::ScribeMode>("scribe_mode").Aliases("scribeMode").OmitEmpty(),
          Field<&F::ScribeTarget>("scribe_target").Aliases("scribeTarget").OmitEmpty(),
          Field<&F::ScribeOrigin>("scribe_origin").Aliases("scribeOrigin").OmitEmpty(),
          Field<&F::LabelText>("label_text").Aliases("labelText").OmitEmpty(),
          Field<&F::MatingPartName>("mating_part_name").Aliases("matingPartName").OmitEmpty(),
          Field<&F::FeedRateOverride>("feed_rate_override").OmitEmpty(),
          Field<&F::OpenPathKerf>("open_path_kerf").Aliases("openPathKerf").OmitEmpty(),
          Field<&F::KerfControlMode>("kerf_control_mode").Aliases("kerfControlMode").OmitEmpty(),
          Field<&F::KerfSide>("kerf_side").Aliases("kerfSide").OmitEmpty(),
          Field<&F::IsCenterlineSlit>("is_centerline_slit").Aliases("isCenterlineSlit").OmitEmpty(),
          Field<&F::ManualPierceRatio>("manual_pierce_ratio").Aliases("manualPierceRatio").OmitEmpty(),
          Field<&F::TubeWrapOverlayID>("tube_wrap_overlay_id").Aliases("tubeWrapOverlayID").OmitEmpty(),
          Field<&F::RawCutLengthMm>("raw_cut_length_mm").Aliases("rawCutLengthMm").OmitEmpty(),
          Field<&F::PlannedCutLengthMm>("planned_cut_length_mm").Aliases("plannedCutLengthMm").OmitEmpty(),
      },
      [](F& f, const codec::ObjectView& obj) -> base::Status {
        // The raw object is asked because the decoded bool cannot tell an explicit false from a
        // missing key. Type must already be decoded at this point. So {"type":"hole"} ends up
        // enabled, {"type":"hole","enabled":false} stays off, and {"type":"sever","enabled":false}
        // is switched on.
        if (!obj.HasValue("enabled") || AlwaysCut(f.Type)) {
          f.Enabled = true;
        }
        // Only an empty mode is filled, so a given one stands whatever the type. The match on
        // "scribe" is exact and case-sensitive; any other type, including an empty one, gets
        // "cut".
        if (f.ScribeMode.empty()) {
          f.ScribeMode = f.Type == "scribe" ? "mark" : "cut";
        }
        // After this step neither scribe field is empty, so a decoded feature writes both keys
        // back even if its input had neither.
        if (f.ScribeTarget.empty()) {
          f.ScribeTarget = "contour";
        }
        // An empty status reports success; these defaults never reject a feature.
        return {};
      },
  };
  return spec;
}

const codec::RecordSpec<StockDetail>& RecordSpecOf(const StockDetail*) {
  using S = StockDetail;
  // Several keys differ from their member names, such as od for OuterDiameter, thickness for
  // WallThickness and length for TotalLength, so search for the key string when tracing JSON.
  // Profile, its source and the length are written unconditionally, while the rest depend on the
  // kind of stock and drop out when empty. No aliases are declared, so only the spellings shown
  // are read.
  static const codec::RecordSpec<S> spec{
      "StockDetail",
      {
          Field<&S::Profile>("profile"),
          Field<&S::ProfileSource>("profile_source"),
          Field<&S::OuterDiameter>("od").OmitEmpty(),
          Field<&S::OuterDiameterX>("od_x").OmitEmpty(),
          Field<&S::OuterDiameterY>("od_y").OmitEmpty(),
          Field<&S::InnerRadius>("inner_radius").OmitEmpty(),
          Field<&S::WallThickness>("thickness").OmitEmpty(),
          Field<&S::CornerRadius>("corner_radius").OmitEmpty(),
          Field<&S::TotalLength>("length"),
          Field<&S::Axis>("axis").OmitEmpty(),
          Field<&S::UAxis>("u_axis").OmitEmpty(),
          Field<&S::VAxis>("v_axis").OmitEmpty(),
          Field<&S::Origin>("origin").OmitEmpty(),
          Field<&S::UAxisDimension>("u_axis_dimension").OmitEmpty(),
          Field<&S::IsBentTube>("is_bent_tube").OmitEmpty(),
          Field<&S::BendSegments>("bend_segments").OmitEmpty(),
          Field<&S::SpineSegments>("spine_segments").OmitEmpty(),
          Field<&S::BendMode>("bend_mode").OmitEmpty(),
          Field<&S::SelectedDieID>("selected_die_id").OmitEmpty(),
          Field<&S::MarkStartTangent>("mark_start_tangent").OmitEmpty(),
          Field<&S::MarkCenterEnd>("mark_center_end").OmitEmpty(),
          Field<&S::MarkBendLabels>("mark_bend_labels").OmitEmpty(),
          Field<&S::ReverseSequence>("reverse_sequence").OmitEmpty(),
          Field<&S::MandrelLRACard>("mandrel_lra_card").OmitEmpty(),
          Field<&S::CrossSectionAreaMm2>("cross_section_area_mm2").OmitEmpty(),
          Field<&S::NetVolumeMm3>("net_volume_mm3").OmitEmpty(),
          Field<&S::SurfacePerimeterMm>("surface_perimeter_mm").OmitEmpty(),
          Field<&S::NetFlatAreaMm2>("net_flat_area_mm2").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<SolidDetail>& RecordSpecOf(const SolidDetail*) {
  using S = SolidDetail;
  // Only an empty name is dropped; the stock, features and cut preview keep their keys even when
  // there is nothing in them.
  static const codec::RecordSpec<S> spec{
      "SolidDetail",
      {
          Field<&S::ID>("id"),
          Field<&S::Name>("name").OmitEmpty(),
          Field<&S::Stock>("stock"),
          Field<&S::Features>("features"),
          Field<&S::CutPreview>("cut_preview"),
      },
  };
  return spec;
}

const codec::RecordSpec<TubeWrapState>& RecordSpecOf(const TubeWrapState*) {
  using T = TubeWrapState;
  // The corner radius is the only optional key here; the remaining measurements and modes are
  // written even at zero or empty.
  static const codec::RecordSpec<T> spec{
      "TubeWrapState",
      {
          Field<&T::Mode>("mode"),
          Field<&T::OuterDiameterMm>("outer_diameter_mm"),
          Field<&T::OdXMm>("od_x_mm"),
          Field<&T::OdYMm>("od_y_mm"),
          Field<&T::CornerRadiusMm>("corner_radius_mm").OmitEmpty(),
          Field<&T::WallThicknessMm>("wall_thickness_mm"),
          Field<&T::ScaleMode>("scale_mode"),
          Field<&T::SwapXY>("swap_xy"),
          Field<&T::PerimeterMm>("perimeter_mm"),
      },
  };
  return spec;
}

const codec::RecordSpec<SessionDetailResponse>& RecordSpecOf(const SessionDetailResponse*) {
  using D = SessionDetailResponse;
  // The identifiers, machine name, solids, settings, diagnostics and the three chuck and stock
  // lengths are written even when empty or zero. Status, units, the keep-out and collision data,
  // the vector flags and the tube wrap state appear only when set, so a reader has to treat a
  // missing key as empty or false.
  static const codec::RecordSpec<D> spec{
      "SessionDetailResponse",
      {
          Field<&D::ProcessID>("process_id"),
          Field<&D::Status>("status").OmitEmpty(),
          Field<&D::FileID>("file_id"),
          Field<&D::MachineID>("machine_id"),
          Field<&D::MachineName>("machine_name"),
          Field<&D::Solids>("solids"),
          Field<&D::Settings>("settings"),
          Field<&D::Diagnostics>("diagnostics"),
          Field<&D::ChuckJawDeadZoneMm>("chuck_jaw_dead_zone_mm"),
          Field<&D::MinChuckGripLengthMm>("min_chuck_grip_length_mm"),
          Field<&D::MinRequiredStockLengthMm>("min_required_stock_length_mm"),
          Field<&D::RollerKeepOutZonesMm>("roller_keep_out_zones_mm").OmitEmpty(),
          Field<&D::CollisionWarnings>("collision_warnings").OmitEmpty(),
          Field<&D::KeepOutCollisions>("keep_out_collisions").OmitEmpty(),
          Field<&D::Is2DVector>("is_2d_vector").OmitEmpty(),
          Field<&D::NeedsThicknessPrompt>("needs_thickness_prompt").OmitEmpty(),
          Field<&D::Units>("units").OmitEmpty(),
          Field<&D::TubeWrap>("tube_wrap").OmitEmpty(),
      },
  };
  return spec;
}

}  // namespace spindrake::vexoapi
