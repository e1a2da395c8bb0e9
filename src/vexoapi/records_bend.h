#pragma once

// Bent-tube records: the bends, the centre line and the mandrel bend card of
// a solid whose stock is a bent tube.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {

// One bend. Every key is written.
struct BendSegmentInfo {
  std::string ID;
  std::int64_t BendIndex = 0;
  double BendRadius = 0;
  double BendAngleDeg = 0;
  double ArcLength = 0;
  double StartX = 0;
  double EndX = 0;
  double CenterX = 0;
  double IntradosAngleDeg = 0;
  double ExtradosHingeAngleDeg = 0;
  std::int64_t SlotCount = 0;
  double BridgeWidthMm = 0;
  double InnerClearanceMm = 0;
  // True when the engine says nothing.
  bool IncludeInnerClearance = false;
  NullableList<std::string> FeatureIDs;
};

// One piece of the tube's centre line in model space.
struct SpineSegment3DInfo {
  bool IsBend = false;
  double SStart = 0;
  double SEnd = 0;
  NullableList<float> StartPoint;
  NullableList<float> EndPoint;
  NullableList<float> StartTangent;
  NullableList<float> EndTangent;
  NullableList<float> UStart;
  NullableList<float> VStart;
  NullableList<float> UEnd;
  NullableList<float> VEnd;
  std::vector<float> BendCenter;  // left out when empty
  std::vector<float> BendAxis;    // left out when empty
  std::optional<double> BendRadius;
  std::optional<double> BendAngleRad;
};

// One bend of the mandrel bend card. Every key is written.
struct MandrelLRABendRow {
  std::int64_t BendIndex = 0;
  std::string Label;
  double StartXMm = 0;
  double CenterXMm = 0;
  double EndXMm = 0;
  double FeedDistanceMm = 0;
  double RotationDeg = 0;
  double AbsoluteIntradosDeg = 0;
  double TargetAngleDeg = 0;
  double OverbendAngleDeg = 0;
  double BendRadiusMm = 0;
  double DevelopedArcMm = 0;
};

// The bend card an operator follows on a mandrel bender. Every key but
// `die_id` is written.
struct MandrelLRACard {
  std::string DieName;
  std::optional<std::string> DieID;
  std::string ProfileSummary;
  double WallThicknessMm = 0;
  std::string MaterialGrade;
  double NominalCLRMm = 0;
  double AchievedCLRMm = 0;
  double ElongationFactor = 0;
  bool IsUncalibratedElongation = false;
  double SpringbackConstDeg = 0;
  double SpringbackDegPer90 = 0;
  double MinClampGripMm = 0;
  bool ReverseSequence = false;
  double InitialClockingDeg = 0;
  double TotalDevelopedLengthMm = 0;
  double LeadingStraightMm = 0;
  double TrailingStraightMm = 0;
  double DFactor = 0;
  double WallFactor = 0;
  std::string MandrelType;
  double MandrelNoseProjectionMm = 0;
  bool WiperDieRequired = false;
  double WiperRakeAngleDeg = 0;
  std::string WeldSeamOrientation;
  std::string PDABoostMode;
  NullableList<std::string> ClampWarnings;
  NullableList<MandrelLRABendRow> Rows;
};

const codec::RecordSpec<BendSegmentInfo>& RecordSpecOf(const BendSegmentInfo*);
const codec::RecordSpec<SpineSegment3DInfo>& RecordSpecOf(const SpineSegment3DInfo*);
const codec::RecordSpec<MandrelLRABendRow>& RecordSpecOf(const MandrelLRABendRow*);
const codec::RecordSpec<MandrelLRACard>& RecordSpecOf(const MandrelLRACard*);

}  // namespace spindrake::vexoapi
