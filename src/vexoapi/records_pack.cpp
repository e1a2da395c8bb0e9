/*
 * Defines the JSON shape of tube and sheet packing: the layout sent out, with its sticks, entries,
 * parts and summary, and the requests that change it. Each record has one static table, selected
 * by the type of an unused pointer and shared by all callers after the first. Answers keep their
 * core keys even at zero and drop optional details when empty. Update requests can drop nearly
 * everything, so that they carry little beyond what is to change. Two outline fields need a finer
 * rule, supplied by OmitAbsent.
 */
#include "vexoapi/records_pack.h"

namespace spindrake::vexoapi {

namespace {

using codec::Field;

// Left out only when absent: a present but empty outline list means "clear".
template <auto M, class R>
codec::FieldSpec<R> OmitAbsent(codec::FieldSpec<R> f) {
  // The row arrives by value, so this changes a copy that must be returned and placed in the
  // table. The flag has to be set along with the test below, as it is what marks the field as one
  // that may be left out.
  f.omit_empty = true;
  // Replaces the emptiness test with one on presence alone. An absent outline yields no key, while
  // a present list of zero points has a value and is written as an empty list. M is a template
  // argument, so the lambda captures nothing; it must name a member that has has_value(), such as
  // an optional.
  f.is_empty = [](const R& r) { return !(r.*M).has_value(); };
  return f;
}

}  // namespace

// Both coordinates are written even at zero, so a point at the origin is {"x":0,"y":0} and not an
// empty object.
const codec::RecordSpec<PackPoint2D>& RecordSpecOf(const PackPoint2D*) {
  static const codec::RecordSpec<PackPoint2D> spec{
      "PackPoint2D", {Field<&PackPoint2D::X>("x"), Field<&PackPoint2D::Y>("y")}};
  return spec;
}

// The area is carried as given, not computed from width and height, so code that resizes the
// rectangle must also set AreaMm2.
const codec::RecordSpec<PackRemnantRectDetail>& RecordSpecOf(const PackRemnantRectDetail*) {
  using R = PackRemnantRectDetail;
  static const codec::RecordSpec<R> spec{
      "PackRemnantRectDetail",
      {
          Field<&R::X>("x"),
          Field<&R::Y>("y"),
          Field<&R::Width>("width"),
          Field<&R::Height>("height"),
          Field<&R::AreaMm2>("area_mm2"),
      },
  };
  return spec;
}

// Nothing is omitted, because zero is a real position: a cut that begins at the sheet's origin has
// to say so. The axis and coordinate are stored beside the end points and are not checked against
// them.
const codec::RecordSpec<PackGuillotineCutDetail>& RecordSpecOf(const PackGuillotineCutDetail*) {
  using G = PackGuillotineCutDetail;
  static const codec::RecordSpec<G> spec{
      "PackGuillotineCutDetail",
      {
          Field<&G::Axis>("axis"),
          Field<&G::CoordinateMm>("coordinate_mm"),
          Field<&G::StartX>("start_x"),
          Field<&G::StartY>("start_y"),
          Field<&G::EndX>("end_x"),
          Field<&G::EndY>("end_y"),
      },
  };
  return spec;
}

// Indexes and positions stay in the output at zero, so a link from entry 0 remains explicit. Only
// an empty bridge width disappears, and a reader must cope with a link that has none.
const codec::RecordSpec<PackChainBridgeLinkDetail>& RecordSpecOf(const PackChainBridgeLinkDetail*) {
  using L = PackChainBridgeLinkDetail;
  static const codec::RecordSpec<L> spec{
      "PackChainBridgeLinkDetail",
      {
          Field<&L::FromEntryIndex>("from_entry_index"),
          Field<&L::ToEntryIndex>("to_entry_index"),
          Field<&L::Mode>("mode"),
          Field<&L::StartX>("start_x"),
          Field<&L::StartY>("start_y"),
          Field<&L::EndX>("end_x"),
          Field<&L::EndY>("end_y"),
          Field<&L::DistanceMm>("distance_mm"),
          Field<&L::BridgeWidthMm>("bridge_width_mm").OmitEmpty(),
      },
  };
  return spec;
}

// is_active is written for inactive groups too, so a reader can rely on the key and need not treat
// its absence as false.
const codec::RecordSpec<PackProfileGroup>& RecordSpecOf(const PackProfileGroup*) {
  using P = PackProfileGroup;
  static const codec::RecordSpec<P> spec{
      "PackProfileGroup",
      {
          Field<&P::SolidID>("solid_id"),
          Field<&P::Profile>("profile"),
          Field<&P::Dimensions>("dimensions"),
          Field<&P::Label>("label"),
          Field<&P::PartCount>("part_count"),
          Field<&P::IsActive>("is_active"),
      },
  };
  return spec;
}

// Six keys are certain to be there: the index, solid, name, length and the start and end along X.
// The others vanish when empty, which keeps long layouts small. A reader must take a missing key
// as the empty value and not as an error; an entry that starts at Y zero, for instance, may carry
// no pack_start_y. Adding OmitEmpty to one of the six would break readers that count on it.
const codec::RecordSpec<PackEntryDetail>& RecordSpecOf(const PackEntryDetail*) {
  using E = PackEntryDetail;
  static const codec::RecordSpec<E> spec{
      "PackEntryDetail",
      {
          Field<&E::EntryIndex>("entry_index"),
          Field<&E::SolidID>("solid_id"),
          Field<&E::Name>("name"),
          Field<&E::Length>("length"),
          Field<&E::Width>("width").OmitEmpty(),
          Field<&E::PackStartX>("pack_start_x"),
          Field<&E::PackEndX>("pack_end_x"),
          Field<&E::PackStartY>("pack_start_y").OmitEmpty(),
          Field<&E::PackRotation>("pack_rotation").OmitEmpty(),
          Field<&E::IsFlippedX>("is_flipped_x").OmitEmpty(),
          Field<&E::IsFlippedY>("is_flipped_y").OmitEmpty(),
          Field<&E::IsManuallyPlaced>("is_manually_placed").OmitEmpty(),
          Field<&E::NeedsManualPlacement>("needs_manual_placement").OmitEmpty(),
          Field<&E::RollOffsetDeg>("roll_offset_deg").OmitEmpty(),
          Field<&E::InterPartGapMm>("inter_part_gap_mm").OmitEmpty(),
          Field<&E::HasCollision>("has_collision").OmitEmpty(),
          Field<&E::IsOutOfBounds>("is_out_of_bounds").OmitEmpty(),
          Field<&E::InterlockSavingsMm>("interlock_savings_mm").OmitEmpty(),
          Field<&E::SharesCommonStartCut>("shares_common_start_cut").OmitEmpty(),
          Field<&E::SharesCommonEndCut>("shares_common_end_cut").OmitEmpty(),
          Field<&E::BboxMinX>("bbox_min_x").OmitEmpty(),
          Field<&E::BboxMinY>("bbox_min_y").OmitEmpty(),
          Field<&E::BboxWidth>("bbox_width").OmitEmpty(),
          Field<&E::BboxHeight>("bbox_height").OmitEmpty(),
          Field<&E::OutlinePoints>("outline_points").OmitEmpty(),
          Field<&E::HolePaths>("hole_paths").OmitEmpty(),
          Field<&E::TrailingWaste>("trailing_waste").OmitEmpty(),
          Field<&E::NextPartName>("next_part_name").OmitEmpty(),
      },
  };
  return spec;
}

// Lengths are written unconditionally, whereas the matching widths go only when they are not
// empty, so a stick without width data carries length keys alone. The entries key stays even for a
// stick that holds none. The waste and cut totals are separate members, not sums made here, and
// must be filled before encoding.
const codec::RecordSpec<PackStickDetail>& RecordSpecOf(const PackStickDetail*) {
  using S = PackStickDetail;
  static const codec::RecordSpec<S> spec{
      "PackStickDetail",
      {
          Field<&S::StickIndex>("stick_index"),
          Field<&S::TubeLength>("tube_length"),
          Field<&S::SheetWidth>("sheet_width").OmitEmpty(),
          Field<&S::UsedLength>("used_length"),
          Field<&S::UsedWidth>("used_width").OmitEmpty(),
          Field<&S::RemnantLength>("remnant_length"),
          Field<&S::RemnantWidth>("remnant_width").OmitEmpty(),
          Field<&S::EfficiencyPercent>("efficiency_percent"),
          Field<&S::Entries>("entries"),
          Field<&S::HasManualOverrides>("has_manual_overrides").OmitEmpty(),
          Field<&S::CollisionCount>("collision_count").OmitEmpty(),
          Field<&S::LeadingWaste>("leading_waste").OmitEmpty(),
          Field<&S::TotalCutLength>("total_cut_length").OmitEmpty(),
          Field<&S::TotalWasteLength>("total_waste_length").OmitEmpty(),
          Field<&S::WastePercent>("waste_percent").OmitEmpty(),
          Field<&S::ChuckDeadZoneMm>("chuck_dead_zone_mm"),
          Field<&S::AvailableCutLength>("available_cut_length"),
          Field<&S::MinRequiredStockLength>("min_required_stock_length"),
          Field<&S::GuillotineCuts>("guillotine_cuts").OmitEmpty(),
          Field<&S::UsableRemnantRect>("usable_remnant_rect").OmitEmpty(),
          Field<&S::ChainBridgeLinks>("chain_bridge_links").OmitEmpty(),
      },
  };
  return spec;
}

// A disabled part or one with quantity 0 still states both facts. The same keys may be left out in
// PackPartOverrideRequest, so the two records are not interchangeable although they share those
// names. TotalLength is likewise stored, not multiplied from length and quantity.
const codec::RecordSpec<PackPartDetail>& RecordSpecOf(const PackPartDetail*) {
  using P = PackPartDetail;
  static const codec::RecordSpec<P> spec{
      "PackPartDetail",
      {
          Field<&P::SolidID>("solid_id"),
          Field<&P::Name>("name"),
          Field<&P::Profile>("profile"),
          Field<&P::Dimensions>("dimensions"),
          Field<&P::Length>("length"),
          Field<&P::Width>("width").OmitEmpty(),
          Field<&P::Thickness>("thickness").OmitEmpty(),
          Field<&P::Enabled>("enabled"),
          Field<&P::Quantity>("quantity"),
          Field<&P::MatchesActive>("matches_active"),
          Field<&P::TotalLength>("total_length"),
      },
  };
  return spec;
}

// Readers should decide by is_valid, which is always written; validation_error appears only when
// there is text. The two collision lists differ as well: collision_warnings keeps its key when
// empty, keep_out_collisions does not.
const codec::RecordSpec<PackSummary>& RecordSpecOf(const PackSummary*) {
  using S = PackSummary;
  static const codec::RecordSpec<S> spec{
      "PackSummary",
      {
          Field<&S::TotalPieces>("total_pieces"),
          Field<&S::TotalCutLength>("total_cut_length"),
          Field<&S::TotalSticks>("total_sticks"),
          Field<&S::IsValid>("is_valid"),
          Field<&S::ValidationError>("validation_error").OmitEmpty(),
          Field<&S::TotalStockLength>("total_stock_length").OmitEmpty(),
          Field<&S::TotalWasteLength>("total_waste_length").OmitEmpty(),
          Field<&S::WastePercent>("waste_percent").OmitEmpty(),
          Field<&S::TotalRemainderLength>("total_remainder_length").OmitEmpty(),
          Field<&S::ChuckDeadZoneMm>("chuck_dead_zone_mm"),
          Field<&S::MinChuckGripLengthMm>("min_chuck_grip_length_mm"),
          Field<&S::AvailableCutLength>("available_cut_length"),
          Field<&S::MinRequiredStockLength>("min_required_stock_length"),
          Field<&S::CollisionWarnings>("collision_warnings"),
          Field<&S::KeepOutCollisions>("keep_out_collisions").OmitEmpty(),
          Field<&S::StagedOverflowCount>("staged_overflow_count").OmitEmpty(),
      },
  };
  return spec;
}

// Several keys occur here and again inside summary, among them total_sticks, chuck_dead_zone_mm
// and collision_warnings. They come from separate members that this table does not link, so code
// that sets one copy must set the other or the answer contradicts itself. Sheet width is written
// unconditionally here but may be missing from a single stick. The outline keys use the ordinary
// OmitEmpty rule, since presence carries the meaning "clear" only in an update request.
const codec::RecordSpec<PackResponse>& RecordSpecOf(const PackResponse*) {
  using P = PackResponse;
  static const codec::RecordSpec<P> spec{
      "PackResponse",
      {
          Field<&P::ProcessID>("process_id"),
          Field<&P::ActiveSolidID>("active_solid_id").OmitEmpty(),
          Field<&P::IsFlat>("is_flat"),
          Field<&P::AutoTabSeams>("auto_tab_seams"),
          Field<&P::EnableCommonLineSever>("enable_common_line_sever"),
          Field<&P::AutoScribePartLabels>("auto_scribe_part_labels").OmitEmpty(),
          Field<&P::PartSpacing>("part_spacing"),
          Field<&P::StockTubeLength>("stock_tube_length"),
          Field<&P::SheetWidth>("sheet_width"),
          Field<&P::TotalSticks>("total_sticks"),
          Field<&P::ActiveStickIndex>("active_stick_index"),
          Field<&P::Sticks>("sticks"),
          Field<&P::Parts>("parts"),
          Field<&P::Summary>("summary"),
          Field<&P::Profiles>("profiles").OmitEmpty(),
          Field<&P::ChuckDeadZoneMm>("chuck_dead_zone_mm"),
          Field<&P::MinChuckGripLengthMm>("min_chuck_grip_length_mm"),
          Field<&P::AvailableCutLength>("available_cut_length"),
          Field<&P::MinRequiredStockLength>("min_required_stock_length"),
          Field<&P::CollisionWarnings>("collision_warnings"),
          Field<&P::KeepOutCollisions>("keep_out_collisions").OmitEmpty(),
          Field<&P::GuillotineCropMode>("guillotine_crop_mode").OmitEmpty(),
          Field<&P::GuillotineMarginMm>("guillotine_margin_mm").OmitEmpty(),
          Field<&P::GuillotineOverrunMm>("guillotine_overrun_mm").OmitEmpty(),
          Field<&P::ChainBridgeMode>("chain_bridge_mode").OmitEmpty(),
          Field<&P::ChainBridgeWidthMm>("chain_bridge_width_mm").OmitEmpty(),
          Field<&P::ChainBridgeMaxLinkDistMm>("chain_bridge_max_link_dist_mm").OmitEmpty(),
          Field<&P::SheetBoundary>("sheet_boundary").OmitEmpty(),
          Field<&P::SheetVoids>("sheet_voids").OmitEmpty(),
          Field<&P::AvoidRoundWeldSeam>("avoid_round_weld_seam").OmitEmpty(),
          Field<&P::WeldSeamAngleDeg>("weld_seam_angle_deg").OmitEmpty(),
          Field<&P::NestRotationMode>("nest_rotation_mode").OmitEmpty(),
          Field<&P::NestRotationStepDeg>("nest_rotation_step_deg").OmitEmpty(),
          Field<&P::NestCompactionBudgetMs>("nest_compaction_budget_ms").OmitEmpty(),
          Field<&P::NestSlatPitchMm>("nest_slat_pitch_mm").OmitEmpty(),
          Field<&P::NestThermalDispersalWeight>("nest_thermal_dispersal_weight").OmitEmpty(),
          Field<&P::HasOversizedFlatPart>("has_oversized_flat_part").OmitEmpty(),
          Field<&P::OversizedPartSummary>("oversized_part_summary").OmitEmpty(),
          Field<&P::SheetIndexEnabled>("sheet_index_enabled").OmitEmpty(),
          Field<&P::SheetIndexAxis>("sheet_index_axis").OmitEmpty(),
          Field<&P::SheetIndexOverlapMm>("sheet_index_overlap_mm").OmitEmpty(),
          Field<&P::SheetIndexRegMode>("sheet_index_reg_mode").OmitEmpty(),
          Field<&P::SheetIndexPinDiameterMm>("sheet_index_pin_diameter_mm").OmitEmpty(),
          Field<&P::SheetIndexTileCount>("sheet_index_tile_count").OmitEmpty(),
      },
  };
  return spec;
}

// The solid is the one key that is certain, as it says which part the override is for. An override
// that sets neither of the other two is written as just {"solid_id":"s1"}.
const codec::RecordSpec<PackPartOverrideRequest>& RecordSpecOf(const PackPartOverrideRequest*) {
  using P = PackPartOverrideRequest;
  static const codec::RecordSpec<P> spec{
      "PackPartOverrideRequest",
      {
          Field<&P::SolidID>("solid_id"),
          Field<&P::Enabled>("enabled").OmitEmpty(),
          Field<&P::Quantity>("quantity").OmitEmpty(),
      },
  };
  return spec;
}

// entry_index is the only row without OmitEmpty, so an override for entry 0 still names its target
// as {"entry_index":0}. The stick index can be left out, unlike in PackStickDetail, where it is
// always written.
const codec::RecordSpec<PackEntryPlacementOverride>& RecordSpecOf(const PackEntryPlacementOverride*) {
  using O = PackEntryPlacementOverride;
  static const codec::RecordSpec<O> spec{
      "PackEntryPlacementOverride",
      {
          Field<&O::StickIndex>("stick_index").OmitEmpty(),
          Field<&O::EntryIndex>("entry_index"),
          Field<&O::SolidID>("solid_id").OmitEmpty(),
          Field<&O::ManualX>("manual_x").OmitEmpty(),
          Field<&O::ManualY>("manual_y").OmitEmpty(),
          Field<&O::ManualRotation>("manual_rotation").OmitEmpty(),
          Field<&O::IsFlippedX>("is_flipped_x").OmitEmpty(),
          Field<&O::IsFlippedY>("is_flipped_y").OmitEmpty(),
          Field<&O::StickOrderIndex>("stick_order_index").OmitEmpty(),
          Field<&O::RollOffsetDeg>("roll_offset_deg").OmitEmpty(),
          Field<&O::InterPartGapMm>("inter_part_gap_mm").OmitEmpty(),
      },
  };
  return spec;
}

// Every row can be left out, so a request with nothing set is an empty object and a partial change
// sends only its own keys. A new row without OmitEmpty or OmitAbsent would put its default value
// into every update.
const codec::RecordSpec<PackUpdateRequest>& RecordSpecOf(const PackUpdateRequest*) {
  using U = PackUpdateRequest;
  // The two outline rows name their member twice, once for Field and once for OmitAbsent, and the
  // names must agree. Otherwise the presence of one member would decide whether another is
  // written. With SheetBoundary absent and SheetVoids present but empty, the output has an empty
  // sheet_voids list and no sheet_boundary key.
  static const codec::RecordSpec<U> spec{
      "PackUpdateRequest",
      {
          Field<&U::AutoTabSeams>("auto_tab_seams").OmitEmpty(),
          Field<&U::EnableCommonLineSever>("enable_common_line_sever").OmitEmpty(),
          Field<&U::AutoScribePartLabels>("auto_scribe_part_labels").OmitEmpty(),
          Field<&U::PartSpacing>("part_spacing").OmitEmpty(),
          Field<&U::StockTubeLength>("stock_tube_length").OmitEmpty(),
          Field<&U::SheetWidth>("sheet_width").OmitEmpty(),
          Field<&U::GuillotineCropMode>("guillotine_crop_mode").OmitEmpty(),
          Field<&U::GuillotineMarginMm>("guillotine_margin_mm").OmitEmpty(),
          Field<&U::GuillotineOverrunMm>("guillotine_overrun_mm").OmitEmpty(),
          Field<&U::ChainBridgeMode>("chain_bridge_mode").OmitEmpty(),
          Field<&U::ChainBridgeWidthMm>("chain_bridge_width_mm").OmitEmpty(),
          Field<&U::ChainBridgeMaxLinkDistMm>("chain_bridge_max_link_dist_mm").OmitEmpty(),
          Field<&U::Parts>("parts").OmitEmpty(),
          Field<&U::EntryOverrides>("entry_overrides").OmitEmpty(),
          Field<&U::ResetLayout>("reset_layout").OmitEmpty(),
          Field<&U::SplitChuckCollision>("split_chuck_collision").OmitEmpty(),
          Field<&U::ChuckSplitMarginDeltaMm>("chuck_split_margin_delta_mm").OmitEmpty(),
          OmitAbsent<&U::SheetBoundary>(Field<&U::SheetBoundary>("sheet_boundary")),
          OmitAbsent<&U::SheetVoids>(Field<&U::SheetVoids>("sheet_voids")),
          Field<&U::NestRotationMode>("nest_rotation_mode").OmitEmpty(),
          Field<&U::NestRotationStepDeg>("nest_rotation_step_deg").OmitEmpty(),
          Field<&U::NestCompactionBudgetMs>("nest_compaction_budget_ms").OmitEmpty(),
          Field<&U::NestSlatPitchMm>("nest_slat_pitch_mm").OmitEmpty(),
          Field<&U::NestThermalDispersalWeight>("nest_thermal_dispersal_weight").OmitEmpty(),
          Field<&U::SheetIndexEnabled>("sheet_index_enabled").OmitEmpty(),
          Field<&U::SheetIndexAxis>("sheet_index_axis").OmitEmpty(),
          Field<&U::SheetIndexOverlapMm>("sheet_index_overlap_mm").OmitEmpty(),
          Field<&U::SheetIndexRegMode>("sheet_index_reg_mode").OmitEmpty(),
          Field<&U::SheetIndexPinDiameterMm>("sheet_index_pin_diameter_mm").OmitEmpty(),
      },
  };
  return spec;
}

}  // namespace spindrake::vexoapi
