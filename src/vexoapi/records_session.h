#pragma once

// The engine's detail of a session: solids with their stock, cut features
// and torch path preview, settings and diagnostics, chuck and keep-out
// limits, and the tube wrap state. Plain values, copied, never shared.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_bend.h"
#include "vexoapi/records_keepout.h"

namespace spindrake::vexoapi {

// A point on the unrolled surface: axial position and rotary angle in
// degrees (on flat stock, the position across the width in mm).
struct Point2D {
  double X = 0;
  double A = 0;
};

// One uncut tab gap.
struct TabGapDetail {
  Point2D StartPoint;
  Point2D EndPoint;
};

// The torch path of one feature. No key is omitted.
struct CutPreviewFeature {
  std::string FeatureID;
  NullableList<Point2D> LeadInPoints;
  NullableList<Point2D> CutPoints;
  NullableList<std::vector<Point2D>> CutSegments;
  NullableList<Point2D> LeadOutPoints;
  NullableList<TabGapDetail> TabGaps;
};

// Lead-in settings; the values are set only where the strategy uses them.
struct LeadInConfig {
  std::string Strategy;
  std::optional<double> RotationalSweepMm;
  std::optional<double> ScrapClearanceXMm;
  std::optional<double> ArcRadius;
  std::optional<double> ArcAngleDeg;
  std::optional<double> ApproachLength;
  std::optional<double> HookLength;
  std::optional<double> HookRadius;
  std::optional<double> LinearLength;
  std::optional<double> LinearAngleDeg;
  std::optional<std::int64_t> CenterPierceSteps;
  std::optional<double> SpiralTurns;
  std::optional<std::int64_t> SpiralSteps;
  std::optional<bool> Enable3DRamp;
};

struct LeadOutConfig {
  std::string Strategy;
  std::optional<double> ExtensionMm;
  std::optional<double> ExtensionAngleDeg;
  std::optional<double> CircularExtensionMm;
  std::optional<double> RotationalSweepMm;
  std::optional<double> ScrapClearanceXMm;
  std::optional<double> EarlyTorchOutMm;
};

// Tab (micro-joint) settings.
struct TabConfig {
  bool Enabled = false;
  std::int64_t Count = 0;
  double WidthMm = 0;
  std::vector<double> ManualPositions;  // left out when empty
};

struct ZeroBevelDetail {
  bool Enabled = false;
  double Intensity = 0;
  double FadeAngle = 0;
  double SideGap = 0;
  bool IsCopeOrFishmouth = false;
};

struct EccentricCuttingDetail {
  bool Enabled = false;
  bool IsOverridden = false;
  double MaxBevelAngle = 0;
  bool InvertDirection = false;
};

// One cut feature of a solid.
struct FeatureDetail {
  std::string ID;
  bool Enabled = false;
  std::string Type;
  std::string Shape;
  double XCenter = 0;
  double ACenterDeg = 0;
  float Confidence = 0;
  NullableMap<double> Dimensions;
  LeadInConfig LeadIn;
  LeadOutConfig LeadOut;
  TabConfig Tabs;
  ZeroBevelDetail ZeroBevel;
  EccentricCuttingDetail EccentricCutting;
  std::optional<bool> CornerLoop;
  std::vector<Point2D> RawPath;
  std::string ScribeMode;
  std::string ScribeTarget;
  std::string ScribeOrigin;
  std::string LabelText;
  std::string MatingPartName;
  std::optional<double> FeedRateOverride;
  std::optional<std::string> OpenPathKerf;
  std::string KerfControlMode;
  std::string KerfSide;
  std::optional<bool> IsCenterlineSlit;
  std::optional<double> ManualPierceRatio;
  std::string TubeWrapOverlayID;
  double RawCutLengthMm = 0;
  std::optional<double> PlannedCutLengthMm;
};

// The stock profile and dimensions of a solid.
struct StockDetail {
  std::string Profile;
  std::string ProfileSource;
  std::optional<double> OuterDiameter;
  std::optional<double> OuterDiameterX;
  std::optional<double> OuterDiameterY;
  std::optional<double> InnerRadius;
  std::optional<double> WallThickness;
  std::optional<double> CornerRadius;
  double TotalLength = 0;
  std::vector<float> Axis;
  std::vector<float> UAxis;
  std::vector<float> VAxis;
  std::vector<float> Origin;
  std::optional<double> UAxisDimension;
  bool IsBentTube = false;
  std::vector<BendSegmentInfo> BendSegments;
  std::vector<SpineSegment3DInfo> SpineSegments;
  std::string BendMode;
  std::string SelectedDieID;
  std::optional<bool> MarkStartTangent;
  std::optional<bool> MarkCenterEnd;
  std::optional<bool> MarkBendLabels;
  std::optional<bool> ReverseSequence;
  std::optional<vexoapi::MandrelLRACard> MandrelLRACard;
  double CrossSectionAreaMm2 = 0;
  double NetVolumeMm3 = 0;
  double SurfacePerimeterMm = 0;
  double NetFlatAreaMm2 = 0;
};

// One solid of a session.
struct SolidDetail {
  std::string ID;
  std::string Name;
  StockDetail Stock;
  NullableList<FeatureDetail> Features;
  // Absent when the detail was asked for without preview.
  NullableList<CutPreviewFeature> CutPreview;
};

// A flat drawing wrapped onto a tube.
struct TubeWrapState {
  std::string Mode;
  double OuterDiameterMm = 0;
  double OdXMm = 0;
  double OdYMm = 0;
  double CornerRadiusMm = 0;
  double WallThicknessMm = 0;
  std::string ScaleMode;
  bool SwapXY = false;
  double PerimeterMm = 0;
};

// The engine's full detail of one session.
struct SessionDetailResponse {
  std::string ProcessID;
  std::string Status;
  std::string FileID;
  std::string MachineID;
  std::string MachineName;
  NullableList<SolidDetail> Solids;
  // The settings as the engine holds them (an object when present).
  base::Json Settings;
  NullableList<std::string> Diagnostics;
  double ChuckJawDeadZoneMm = 0;
  double MinChuckGripLengthMm = 0;
  double MinRequiredStockLengthMm = 0;
  std::vector<KeepOutZone> RollerKeepOutZonesMm;
  std::vector<std::string> CollisionWarnings;
  std::vector<KeepOutCollisionDiagnostic> KeepOutCollisions;
  bool Is2DVector = false;
  bool NeedsThicknessPrompt = false;
  std::string Units;
  std::optional<TubeWrapState> TubeWrap;
};

const codec::RecordSpec<Point2D>& RecordSpecOf(const Point2D*);
const codec::RecordSpec<TabGapDetail>& RecordSpecOf(const TabGapDetail*);
const codec::RecordSpec<CutPreviewFeature>& RecordSpecOf(const CutPreviewFeature*);
const codec::RecordSpec<LeadInConfig>& RecordSpecOf(const LeadInConfig*);
const codec::RecordSpec<LeadOutConfig>& RecordSpecOf(const LeadOutConfig*);
const codec::RecordSpec<TabConfig>& RecordSpecOf(const TabConfig*);
const codec::RecordSpec<ZeroBevelDetail>& RecordSpecOf(const ZeroBevelDetail*);
const codec::RecordSpec<EccentricCuttingDetail>& RecordSpecOf(const EccentricCuttingDetail*);
const codec::RecordSpec<FeatureDetail>& RecordSpecOf(const FeatureDetail*);
const codec::RecordSpec<StockDetail>& RecordSpecOf(const StockDetail*);
const codec::RecordSpec<SolidDetail>& RecordSpecOf(const SolidDetail*);
const codec::RecordSpec<TubeWrapState>& RecordSpecOf(const TubeWrapState*);
const codec::RecordSpec<SessionDetailResponse>& RecordSpecOf(const SessionDetailResponse*);

}  // namespace spindrake::vexoapi
