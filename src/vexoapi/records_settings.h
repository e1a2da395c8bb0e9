/*
 * Holds the session settings as one plain struct in which a setting that was never given stays
 * distinct from one set to zero, false or empty text. The struct checks nothing: ranges, units and
 * combinations of fields are up to the code that fills or reads it. RecordSpecOf links it to the
 * record codec, so a new field needs an entry in that spec as well as a member here.
 */
#pragma once

// The typed form of a session's cut and machining settings. Every field is
// optional; absent fields and empty lists or maps are left out of the JSON,
// a present false or 0 is written. The keys are the engine's settings keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_keepout.h"

namespace spindrake::vexoapi {

// A default-constructed value has nothing set. Test a field, or use value_or, before reading it,
// since dereferencing an empty optional is undefined behaviour.
struct SessionSettings {
  std::optional<std::string> PresetID;
  std::optional<std::string> PresetName;
  std::optional<std::string> PresetSource;
  std::optional<double> PresetThickness;
  std::optional<std::string> MachineID;
  std::optional<std::string> Material;
  std::optional<double> Amperage;
  std::optional<std::string> ConsumableType;
  std::optional<double> CutVoltage;
  std::optional<double> GasPressure;
  std::optional<bool> CutSettingsOverridden;
  std::optional<double> FeedRate;
  std::optional<double> RapidRate;
  std::optional<double> KerfWidth;
  std::optional<double> CutHeight;
  std::optional<double> PierceHeight;
  std::optional<double> PierceTimeSeconds;
  std::optional<std::string> Unit;
  // For this and the other optional flags, a bare `if (field)` asks whether the flag is present,
  // not whether it is true; a present false passes that test.
  std::optional<bool> OmitFirst90DegreeCut;
  std::optional<bool> EnableKerfComp;
  std::optional<bool> EnableSingularityDamping;
  std::optional<bool> EnableDynamicTHC;
  std::optional<double> SafeHeight;
  std::optional<bool> AutoZeroBevelParams;
  std::optional<double> ZeroBevelSideGap;
  std::optional<double> ZeroBevelIntensity;
  std::optional<double> ZeroBevelFadeAngle;
  std::optional<bool> EccentricCuttingEnabled;
  std::optional<double> MaxBevelAngle;
  std::optional<bool> InvertBevelDirection;
  std::optional<bool> AvoidRoundWeldSeam;
  // Nothing here ties the angle to AvoidRoundWeldSeam; either can be set without the other.
  std::optional<double> WeldSeamAngleDeg;
  std::optional<bool> EnableThermalHedging;
  std::optional<bool> AutoScribePartLabels;
  std::optional<std::string> PartLabelScribeMode;
  std::optional<double> PartLabelHeightMM;
  std::optional<std::string> CustomPartLabel;
  std::optional<bool> EnableAssemblyWitnessMarks;
  std::optional<bool> SupportsDynamicAmperage;
  std::optional<std::string> PlasmaTorchFamily;
  std::optional<double> MaxAmperage;
  std::optional<std::string> CutChartWarning;
  std::optional<double> RecommendedAmperage;
  // SessionDetailResponse has these three lengths as plain doubles that start at 0; here unset and
  // 0 remain different.
  std::optional<double> ChuckJawDeadZoneMm;
  std::optional<double> MinChuckGripLengthMm;
  std::optional<double> MinRequiredStockLengthMm;
  // The three lists have no unset state of their own, so an emptied list looks the same as one
  // never given.
  std::vector<KeepOutZone> RollerKeepOutZonesMm;
  std::vector<std::string> CollisionWarnings;
  std::vector<KeepOutCollisionDiagnostic> KeepOutCollisions;
  std::optional<bool> OverrideChuckJawBlock;
  std::optional<bool> OverrideSteadyRestPause;
  std::optional<std::int64_t> FlashCutArcTransferInput;
  std::optional<std::int64_t> FlashCutPlasmaHeadId;
  std::optional<std::int64_t> FlashCutTorchOnMCode;
  std::optional<std::int64_t> FlashCutTorchOffMCode;
  std::optional<bool> FlashCutZeroLiftAfterTouchOff;
  std::optional<double> CornerLoopRadiusMm;
  std::optional<double> EdgeOverhangMm;
  std::optional<std::string> TipUpAvoidanceMode;
  std::optional<double> TipUpSlatPitchMm;
  std::optional<double> TipUpExtraLiftMm;
  std::optional<std::string> FlatThermalSequenceMode;
  std::optional<std::string> SmallHoleDimpleAction;
  std::optional<double> SmallHoleDimpleMinRatio;
  std::optional<std::string> FlatScrapPocketLeadMode;
  std::optional<std::string> RotaryChuckLocation;
  // Values may be of any JSON kind, so check the kind before reading one. Keys are unique and
  // iterate in sorted order.
  std::map<std::string, base::Json> PostOptions;
};

const codec::RecordSpec<SessionSettings>& RecordSpecOf(const SessionSettings*);

}  // namespace spindrake::vexoapi
