#pragma once

// The nesting pack of a session (sticks or sheets, placed entries, part
// kinds, remnants, crop cuts, chain and bridge links) and the one change to
// it that UpdatePack sends.
//
// Reading takes the canonical keys only. Writing follows the field order;
// fields marked "left out when empty" are omitted when false, 0, empty or
// absent, except optional values, which are omitted only when absent (a
// present "" or 0x0 rectangle is written back). Lists that are always
// written are NullableList: an absent one is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexoapi/api_error.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_keepout.h"

namespace spindrake::vexoapi {

struct PackPoint2D {
  double X = 0;
  double Y = 0;
};

struct PackRemnantRectDetail {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  double AreaMm2 = 0;
};

struct PackGuillotineCutDetail {
  std::string Axis;
  double CoordinateMm = 0;
  double StartX = 0;
  double StartY = 0;
  double EndX = 0;
  double EndY = 0;
};

struct PackChainBridgeLinkDetail {
  std::int64_t FromEntryIndex = 0;
  std::int64_t ToEntryIndex = 0;
  std::string Mode;  // "chain" or "bridge"
  double StartX = 0;
  double StartY = 0;
  double EndX = 0;
  double EndY = 0;
  double DistanceMm = 0;
  std::optional<double> BridgeWidthMm;
};

// One part group by stock profile and dimensions; filled by the web side.
struct PackProfileGroup {
  std::string SolidID;
  std::string Profile;
  std::string Dimensions;
  std::string Label;
  std::int64_t PartCount = 0;
  bool IsActive = false;
};

// One placed piece.
struct PackEntryDetail {
  std::int64_t EntryIndex = 0;
  std::string SolidID;
  std::string Name;
  double Length = 0;
  double Width = 0;
  double PackStartX = 0;
  double PackEndX = 0;
  double PackStartY = 0;
  double PackRotation = 0;
  bool IsFlippedX = false;
  bool IsFlippedY = false;
  bool IsManuallyPlaced = false;
  bool NeedsManualPlacement = false;
  double RollOffsetDeg = 0;
  std::optional<double> InterPartGapMm;
  bool HasCollision = false;
  bool IsOutOfBounds = false;
  double InterlockSavingsMm = 0;
  bool SharesCommonStartCut = false;
  bool SharesCommonEndCut = false;
  double BboxMinX = 0;
  double BboxMinY = 0;
  double BboxWidth = 0;  // 0: no box; the start, length and width stand for it
  double BboxHeight = 0;
  std::vector<PackPoint2D> OutlinePoints;
  std::vector<std::vector<PackPoint2D>> HolePaths;
  double TrailingWaste = 0;  // derived by the web side
  std::string NextPartName;  // derived by the web side
};

// One stick or sheet.
struct PackStickDetail {
  std::int64_t StickIndex = 0;
  double TubeLength = 0;
  double SheetWidth = 0;
  double UsedLength = 0;
  double UsedWidth = 0;
  double RemnantLength = 0;
  double RemnantWidth = 0;
  double EfficiencyPercent = 0;
  NullableList<PackEntryDetail> Entries;
  bool HasManualOverrides = false;
  std::int64_t CollisionCount = 0;
  double LeadingWaste = 0;      // derived by the web side
  double TotalCutLength = 0;    // derived by the web side
  double TotalWasteLength = 0;  // derived by the web side
  double WastePercent = 0;      // derived by the web side
  double ChuckDeadZoneMm = 0;
  double AvailableCutLength = 0;
  double MinRequiredStockLength = 0;
  std::vector<PackGuillotineCutDetail> GuillotineCuts;
  std::optional<PackRemnantRectDetail> UsableRemnantRect;
  std::vector<PackChainBridgeLinkDetail> ChainBridgeLinks;
};

// One part kind (solid).
struct PackPartDetail {
  std::string SolidID;
  std::string Name;
  std::string Profile;
  std::string Dimensions;
  double Length = 0;
  double Width = 0;
  double Thickness = 0;
  bool Enabled = false;
  std::int64_t Quantity = 0;
  bool MatchesActive = false;
  double TotalLength = 0;
};

struct PackSummary {
  std::int64_t TotalPieces = 0;
  double TotalCutLength = 0;
  std::int64_t TotalSticks = 0;
  bool IsValid = false;
  std::optional<std::string> ValidationError;
  double TotalStockLength = 0;      // derived by the web side
  double TotalWasteLength = 0;      // derived by the web side
  double WastePercent = 0;          // derived by the web side
  double TotalRemainderLength = 0;  // derived by the web side
  double ChuckDeadZoneMm = 0;
  double MinChuckGripLengthMm = 0;
  double AvailableCutLength = 0;
  double MinRequiredStockLength = 0;
  NullableList<std::string> CollisionWarnings;
  std::vector<KeepOutCollisionDiagnostic> KeepOutCollisions;
  std::int64_t StagedOverflowCount = 0;
};

// The whole pack of one session.
struct PackResponse {
  std::string ProcessID;
  std::optional<std::string> ActiveSolidID;
  bool IsFlat = false;
  bool AutoTabSeams = false;
  bool EnableCommonLineSever = false;
  bool AutoScribePartLabels = false;
  double PartSpacing = 0;
  double StockTubeLength = 0;
  double SheetWidth = 0;
  std::int64_t TotalSticks = 0;
  std::int64_t ActiveStickIndex = 0;
  NullableList<PackStickDetail> Sticks;
  NullableList<PackPartDetail> Parts;
  PackSummary Summary;
  std::vector<PackProfileGroup> Profiles;  // filled by the web side
  double ChuckDeadZoneMm = 0;
  double MinChuckGripLengthMm = 0;
  double AvailableCutLength = 0;
  double MinRequiredStockLength = 0;
  NullableList<std::string> CollisionWarnings;
  std::vector<KeepOutCollisionDiagnostic> KeepOutCollisions;
  std::string GuillotineCropMode;
  double GuillotineMarginMm = 0;
  double GuillotineOverrunMm = 0;
  std::string ChainBridgeMode;
  double ChainBridgeWidthMm = 0;
  double ChainBridgeMaxLinkDistMm = 0;
  std::vector<RemnantPointDTO> SheetBoundary;
  std::vector<std::vector<RemnantPointDTO>> SheetVoids;
  bool AvoidRoundWeldSeam = false;
  double WeldSeamAngleDeg = 0;
  std::string NestRotationMode;
  double NestRotationStepDeg = 0;
  std::int64_t NestCompactionBudgetMs = 0;
  double NestSlatPitchMm = 0;
  double NestThermalDispersalWeight = 0;
  bool HasOversizedFlatPart = false;
  std::string OversizedPartSummary;
  bool SheetIndexEnabled = false;
  std::string SheetIndexAxis;
  double SheetIndexOverlapMm = 0;
  std::string SheetIndexRegMode;
  double SheetIndexPinDiameterMm = 0;
  std::int64_t SheetIndexTileCount = 0;
};

// Inclusion and quantity of one part kind; `solid_id` is always written.
struct PackPartOverrideRequest {
  std::string SolidID;
  std::optional<bool> Enabled;
  std::optional<std::int64_t> Quantity;
};

// A manual placement of one entry; `entry_index` is always written.
struct PackEntryPlacementOverride {
  std::optional<std::int64_t> StickIndex;
  std::int64_t EntryIndex = 0;
  std::optional<std::string> SolidID;
  std::optional<double> ManualX;
  std::optional<double> ManualY;
  std::optional<double> ManualRotation;
  std::optional<bool> IsFlippedX;
  std::optional<bool> IsFlippedY;
  std::optional<std::int64_t> StickOrderIndex;
  std::optional<double> RollOffsetDeg;
  std::optional<double> InterPartGapMm;
};

// One change to the pack: an absent field leaves its setting unchanged and
// is not written. `parts` and `entry_overrides` are written only when they
// hold something. The outline lists have three states: absent (no change),
// present and empty (clear, back to the full sheet), or the new outline; a
// present list is written even when empty, so that a clear reaches the
// engine over HTTP instead of being dropped.
struct PackUpdateRequest {
  std::optional<bool> AutoTabSeams;
  std::optional<bool> EnableCommonLineSever;
  std::optional<bool> AutoScribePartLabels;
  std::optional<double> PartSpacing;
  std::optional<double> StockTubeLength;
  std::optional<double> SheetWidth;
  std::optional<std::string> GuillotineCropMode;
  std::optional<double> GuillotineMarginMm;
  std::optional<double> GuillotineOverrunMm;
  std::optional<std::string> ChainBridgeMode;
  std::optional<double> ChainBridgeWidthMm;
  std::optional<double> ChainBridgeMaxLinkDistMm;
  std::vector<PackPartOverrideRequest> Parts;
  std::vector<PackEntryPlacementOverride> EntryOverrides;
  std::optional<bool> ResetLayout;
  std::optional<bool> SplitChuckCollision;
  std::optional<double> ChuckSplitMarginDeltaMm;
  NullableList<RemnantPointDTO> SheetBoundary;
  NullableList<std::vector<RemnantPointDTO>> SheetVoids;
  std::optional<std::string> NestRotationMode;
  std::optional<double> NestRotationStepDeg;
  std::optional<std::int64_t> NestCompactionBudgetMs;
  std::optional<double> NestSlatPitchMm;
  std::optional<double> NestThermalDispersalWeight;
  std::optional<bool> SheetIndexEnabled;
  std::optional<std::string> SheetIndexAxis;
  std::optional<double> SheetIndexOverlapMm;
  std::optional<std::string> SheetIndexRegMode;
  std::optional<double> SheetIndexPinDiameterMm;
};

const codec::RecordSpec<PackPoint2D>& RecordSpecOf(const PackPoint2D*);
const codec::RecordSpec<PackRemnantRectDetail>& RecordSpecOf(const PackRemnantRectDetail*);
const codec::RecordSpec<PackGuillotineCutDetail>& RecordSpecOf(const PackGuillotineCutDetail*);
const codec::RecordSpec<PackChainBridgeLinkDetail>& RecordSpecOf(const PackChainBridgeLinkDetail*);
const codec::RecordSpec<PackProfileGroup>& RecordSpecOf(const PackProfileGroup*);
const codec::RecordSpec<PackEntryDetail>& RecordSpecOf(const PackEntryDetail*);
const codec::RecordSpec<PackStickDetail>& RecordSpecOf(const PackStickDetail*);
const codec::RecordSpec<PackPartDetail>& RecordSpecOf(const PackPartDetail*);
const codec::RecordSpec<PackSummary>& RecordSpecOf(const PackSummary*);
const codec::RecordSpec<PackResponse>& RecordSpecOf(const PackResponse*);
const codec::RecordSpec<PackPartOverrideRequest>& RecordSpecOf(const PackPartOverrideRequest*);
const codec::RecordSpec<PackEntryPlacementOverride>& RecordSpecOf(const PackEntryPlacementOverride*);
const codec::RecordSpec<PackUpdateRequest>& RecordSpecOf(const PackUpdateRequest*);

}  // namespace spindrake::vexoapi
