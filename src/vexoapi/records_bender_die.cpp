/*
 * Gives the JSON tables for bender dies and for the requests and responses that carry them, and
 * converts a die to its protobuf message. The tables are static objects reached through
 * RecordSpecOf, where the pointer's type selects the record. ToProto does not use them: it copies
 * member by member. A new BenderDie member therefore has to be added both to the table and to
 * ToProto, or one of the two forms will lack it.
 */
#include "vexoapi/records_bender_die.h"

#include "spindrake/v1/bender_die.pb.h"

namespace spindrake::vexoapi {

using codec::Field;

// The first eleven keys are written whatever their value. The last five, from `mandrel_type` on,
// may be missing, and they are the same five that ToProto copies conditionally, so both forms
// agree on which settings can be absent.
const codec::RecordSpec<BenderDie>& RecordSpecOf(const BenderDie*) {
  using D = BenderDie;
  static const codec::RecordSpec<D> spec{
      "BenderDie",
      {
          Field<&D::ID>("id"),
          Field<&D::Name>("name"),
          Field<&D::ProfileType>("profile_type"),
          Field<&D::TubeSizeMm>("tube_size_mm"),
          Field<&D::NominalCLRMm>("nominal_clr_mm"),
          Field<&D::AchievedCLRMm>("achieved_clr_mm"),
          Field<&D::ElongationFactor>("elongation_factor"),
          Field<&D::SpringbackConstDeg>("springback_const_deg"),
          Field<&D::SpringbackDegPer90>("springback_deg_per_90"),
          Field<&D::MinClampGripMm>("min_clamp_grip_mm"),
          Field<&D::IsBuiltIn>("is_built_in"),
          Field<&D::MandrelType>("mandrel_type").OmitEmpty(),
          Field<&D::MandrelNoseProjectionMm>("mandrel_nose_projection_mm").OmitEmpty(),
          Field<&D::WiperDieRequired>("wiper_die_required").OmitEmpty(),
          Field<&D::WiperRakeAngleDeg>("wiper_rake_angle_deg").OmitEmpty(),
          Field<&D::PDABoostMode>("pda_boost_mode").OmitEmpty(),
      },
  };
  return spec;
}

// OmitEmpty stands on every row, so a request carries just the settings that were filled in: with
// Name alone filled, the object holds only `name`. Compared with BenderDie, `id` and `is_built_in`
// have no row here, so this request cannot send either of them.
const codec::RecordSpec<BenderDieUpsertRequest>& RecordSpecOf(const BenderDieUpsertRequest*) {
  using U = BenderDieUpsertRequest;
  static const codec::RecordSpec<U> spec{
      "BenderDieUpsertRequest",
      {
          Field<&U::Name>("name").OmitEmpty(),
          Field<&U::ProfileType>("profile_type").OmitEmpty(),
          Field<&U::TubeSizeMm>("tube_size_mm").OmitEmpty(),
          Field<&U::NominalCLRMm>("nominal_clr_mm").OmitEmpty(),
          Field<&U::AchievedCLRMm>("achieved_clr_mm").OmitEmpty(),
          Field<&U::ElongationFactor>("elongation_factor").OmitEmpty(),
          Field<&U::SpringbackConstDeg>("springback_const_deg").OmitEmpty(),
          Field<&U::SpringbackDegPer90>("springback_deg_per_90").OmitEmpty(),
          Field<&U::MinClampGripMm>("min_clamp_grip_mm").OmitEmpty(),
          Field<&U::MandrelType>("mandrel_type").OmitEmpty(),
          Field<&U::MandrelNoseProjectionMm>("mandrel_nose_projection_mm").OmitEmpty(),
          Field<&U::WiperDieRequired>("wiper_die_required").OmitEmpty(),
          Field<&U::WiperRakeAngleDeg>("wiper_rake_angle_deg").OmitEmpty(),
          Field<&U::PDABoostMode>("pda_boost_mode").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<BenderDieListResponse>& RecordSpecOf(const BenderDieListResponse*) {
  static const codec::RecordSpec<BenderDieListResponse> spec{
      "BenderDieListResponse", {Field<&BenderDieListResponse::Dies>("dies")}};
  return spec;
}

const codec::RecordSpec<BenderDieSingleResponse>& RecordSpecOf(const BenderDieSingleResponse*) {
  static const codec::RecordSpec<BenderDieSingleResponse> spec{
      "BenderDieSingleResponse", {Field<&BenderDieSingleResponse::Die>("die")}};
  return spec;
}

const codec::RecordSpec<BenderDieDeleteResponse>& RecordSpecOf(const BenderDieDeleteResponse*) {
  static const codec::RecordSpec<BenderDieDeleteResponse> spec{
      "BenderDieDeleteResponse", {Field<&BenderDieDeleteResponse::Deleted>("deleted")}};
  return spec;
}

// As in the upsert request, every key is dropped when its member is empty. In the `bender_die`
// row, B::BenderDie names the member of this request and not the record type of the same name.
const codec::RecordSpec<BendModeUpdateRequest>& RecordSpecOf(const BendModeUpdateRequest*) {
  using B = BendModeUpdateRequest;
  static const codec::RecordSpec<B> spec{
      "BendModeUpdateRequest",
      {
          Field<&B::SolidID>("solid_id").OmitEmpty(),
          Field<&B::BendMode>("bend_mode").OmitEmpty(),
          Field<&B::DieID>("die_id").OmitEmpty(),
          Field<&B::BenderDie>("bender_die").OmitEmpty(),
          Field<&B::MarkStartTangent>("mark_start_tangent").OmitEmpty(),
          Field<&B::MarkCenterEnd>("mark_center_end").OmitEmpty(),
          Field<&B::MarkBendLabels>("mark_bend_labels").OmitEmpty(),
          Field<&B::ReverseSequence>("reverse_sequence").OmitEmpty(),
      },
  };
  return spec;
}

// Takes the die by reference, leaves it unchanged and returns a new message that owns its own copy
// of the values. Nothing is checked or converted on the way: millimetres and degrees go across as
// they are.
spindrake::v1::BenderDieConfig ToProto(const BenderDie& die) {
  spindrake::v1::BenderDieConfig pb;
  pb.set_id(die.ID);
  pb.set_name(die.Name);
  pb.set_profile_type(die.ProfileType);
  pb.set_tube_size_mm(die.TubeSizeMm);
  pb.set_nominal_clr_mm(die.NominalCLRMm);
  pb.set_achieved_clr_mm(die.AchievedCLRMm);
  pb.set_elongation_factor(die.ElongationFactor);
  pb.set_springback_const_deg(die.SpringbackConstDeg);
  pb.set_springback_deg_per_90(die.SpringbackDegPer90);
  pb.set_min_clamp_grip_mm(die.MinClampGripMm);
  pb.set_is_built_in(die.IsBuiltIn);
  // Each setting from here on is dereferenced only after the test shows it is there. When it is
  // absent the setter is not called, and the message's getter then gives the field's default.
  if (die.MandrelType) {
    pb.set_mandrel_type(*die.MandrelType);
  }
  // The test asks whether a value is held, not whether it is non-zero, so a projection of 0 is
  // still passed to the setter.
  if (die.MandrelNoseProjectionMm) {
    pb.set_mandrel_nose_projection_mm(*die.MandrelNoseProjectionMm);
  }
  // Two truth values are in play here: the condition is about presence, the dereference gives the
  // flag itself. A held false enters the branch and is set as false; testing the flag instead
  // would lose that explicit answer.
  if (die.WiperDieRequired) {
    pb.set_wiper_die_required(*die.WiperDieRequired);
  }
  if (die.WiperRakeAngleDeg) {
    pb.set_wiper_rake_angle_deg(*die.WiperRakeAngleDeg);
  }
  if (die.PDABoostMode) {
    pb.set_pda_boost_mode(*die.PDABoostMode);
  }
  return pb;
}

}  // namespace spindrake::vexoapi
