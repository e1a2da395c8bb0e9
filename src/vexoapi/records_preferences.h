#pragma once

// The user's CAM preferences as the shop configuration stores them and the
// preference endpoints exchange them, their protocol form, and the two-way
// conversion of per-feature-type lead patches between a loose JSON map and
// the protocol's patch messages. Every preference field is optional and is
// left out of written JSON when absent.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::v1 {
class BatchFeatureLeadInPatch;
class BatchFeatureLeadOutPatch;
class UserPackPreferences;
class UserFeaturePreferences;
class UserPreferencesConfig;
}  // namespace spindrake::v1

namespace spindrake::vexoapi {

// A lead-in or lead-out patch in its loose form: snake_case keys of the
// patch message, text for "strategy", a boolean for "enable_3d_ramp",
// integers for the step counts, doubles for the rest.
using LeadPatchMap = std::map<std::string, base::Json>;
// Per feature type ("hole", "notch", ...), one patch.
using LeadPatchesByType = std::map<std::string, LeadPatchMap>;

struct UserPackPreferences {
  std::optional<double> PartSpacing;
  std::optional<bool> AutoTabSeams;
  std::optional<bool> EnableCommonLineSever;
  std::optional<double> RotaryTubeLengthMm;
  std::optional<double> FlatSheetLengthMm;
  std::optional<double> FlatSheetWidthMm;
};

struct UserFeaturePreferences {
  LeadPatchesByType LeadInByType;   // left out when empty
  LeadPatchesByType LeadOutByType;  // left out when empty
  std::optional<bool> Enable3DRamp;
  std::optional<bool> EnableEarlyTorchOut;
  std::optional<double> EarlyTorchOutMm;
  std::optional<bool> CornerLoopEnabled;
  std::optional<double> CornerLoopRadiusMm;
  std::optional<std::string> RoundBevelMode;
  std::optional<double> ZeroBevelIntensity;
  std::optional<double> ZeroBevelFadeAngle;
  std::optional<double> ZeroBevelSideGap;
  std::optional<bool> ZeroBevelCopeOrFishmouth;
  std::optional<double> EccentricMaxBevelAngle;
  std::optional<bool> EccentricInvertDirection;
  std::optional<bool> TabsEnabled;
  std::optional<std::int64_t> TabsCount;
  std::optional<double> TabsWidthMm;
};

struct UserPreferences {
  std::optional<std::string> Material;
  std::optional<double> Amperage;
  std::optional<std::string> ConsumableType;
  std::optional<bool> AutoScribePartLabels;
  std::optional<std::string> PartLabelScribeMode;
  std::optional<double> PartLabelHeightMm;
  std::optional<bool> EnableAssemblyWitnessMarks;
  std::optional<bool> EnableThermalHedging;
  std::optional<bool> AvoidRoundWeldSeam;
  std::optional<double> WeldSeamAngleDeg;
  std::optional<std::string> DefaultSmartCAMExecutionMode;
  std::optional<bool> DefaultEnableAutoZeroBevel;
  std::optional<bool> DefaultEnableCenterSpotDowngrade;
  std::optional<std::string> DefaultWeldIntent;
  std::optional<std::string> DefaultGasMix;
  std::optional<UserPackPreferences> Pack;
  std::optional<UserFeaturePreferences> Features;
  std::optional<std::string> UpdatedAt;  // as the store writes it
};

// The engine's preference answer; every key is written.
struct PreferencesResponse {
  UserPreferences Preferences;
  UserPreferences FactoryDefaults;
  UserPreferences ActiveMachineDefaults;
  std::string ActiveMachineID;
  std::string ActiveMachineName;
  bool ActiveMachineSupportsDynamicAmperage = false;
  std::string ActiveMachineUnits;
};

const codec::RecordSpec<UserPackPreferences>& RecordSpecOf(const UserPackPreferences*);
const codec::RecordSpec<UserFeaturePreferences>& RecordSpecOf(const UserFeaturePreferences*);
const codec::RecordSpec<UserPreferences>& RecordSpecOf(const UserPreferences*);
const codec::RecordSpec<PreferencesResponse>& RecordSpecOf(const PreferencesResponse*);

// The first of `keys` present with a non-null value decides: a JSON number
// is returned as a double; any other kind gives nothing (no fall-through to
// the next key).
std::optional<double> extractFloat64Ptr(const LeadPatchMap& m, std::initializer_list<std::string_view> keys);
std::optional<double> extractFloat64Ptr(const base::Json& object, std::initializer_list<std::string_view> keys);
// The same search for a 32-bit integer: integers keep their low 32 bits,
// fractions are cut toward zero (and held to the 32-bit range).
std::optional<std::int32_t> extractInt32Ptr(const LeadPatchMap& m, std::initializer_list<std::string_view> keys);
std::optional<std::int32_t> extractInt32Ptr(const base::Json& object, std::initializer_list<std::string_view> keys);

// Loose patch to message; camelCase and older keys are accepted, values of
// the wrong kind are left out.
spindrake::v1::BatchFeatureLeadInPatch LeadInPatchToProto(const LeadPatchMap& m);
spindrake::v1::BatchFeatureLeadOutPatch LeadOutPatchToProto(const LeadPatchMap& m);
// Message to the canonical loose form; no message gives an empty map.
LeadPatchMap LeadInPatchFromProto(const spindrake::v1::BatchFeatureLeadInPatch* msg);
LeadPatchMap LeadOutPatchFromProto(const spindrake::v1::BatchFeatureLeadOutPatch* msg);
// A loose patch in its canonical form: through the message and back, so
// that only what the engine reads is kept, under the keys it reads.
LeadPatchMap NormalizeLeadInPatch(const LeadPatchMap& m);
LeadPatchMap NormalizeLeadOutPatch(const LeadPatchMap& m);

// Protocol forms. An absent part of a record stays unset in the message;
// an empty patch map stays absent (no empty protocol map).
spindrake::v1::UserPackPreferences ToProto(const UserPackPreferences& p);
spindrake::v1::UserFeaturePreferences ToProto(const UserFeaturePreferences& f);
spindrake::v1::UserPreferencesConfig ToProto(const UserPreferences& p);

}  // namespace spindrake::vexoapi
