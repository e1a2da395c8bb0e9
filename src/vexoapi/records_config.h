#pragma once

// Machine profiles, machine verification reports and cut-chart rows: the
// bodies of the shop configuration endpoints, the rows it stores and what
// session requests carry to the engine. Keys are written in table order;
// a list or map that is always written and absent is written as null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {

// One machine profile. Note the camel-case "isDefault" key.
struct MachineConfig {
  std::string ID;
  std::string Name;
  std::string Description;
  bool IsDefault = false;
  NullableMap<base::Json> Advanced;  // "advanced"; null when absent
  // "user_id", left out when absent; a present empty owner is written.
  std::optional<std::string> UserID;
  std::string VerificationStatus;          // left out when empty
  std::string VerificationBadgeLabel;      // left out when empty
  std::string VerificationProgramSummary;  // left out when empty
};

// Creates a user machine profile.
struct MachineCreateRequest {
  std::string Name;
  std::string Description;                     // left out when empty
  std::map<std::string, base::Json> Advanced;  // left out when empty
};

// A partial update: a blank name, an empty description and an absent
// advanced map leave the stored values unchanged.
struct MachineUpdateRequest {
  std::string Name;                  // left out when empty
  std::string Description;           // left out when empty
  std::optional<bool> IsDefault;     // "is_default" (snake case here), left out when absent
  NullableMap<base::Json> Advanced;  // left out when absent or empty
};

struct MachineListResponse {
  NullableList<MachineConfig> Machines;
  std::string DefaultMachineID;
};

// A machine verification report (test-cut feedback on a profile).
struct MachineVerificationSubmissionRequest {
  std::string ControllerSoftwareVersion;
  std::string TesterName;
  std::string TesterEmail;
  std::string TestCutResult;  // "live_cut_verified" when no result key is given
  std::string Notes;
  std::string GCodeSnippet;    // left out when empty
  std::string MediaReference;  // left out when empty
  std::string ConfigXML;       // left out when empty
};

// A stored verification report.
struct MachineVerificationSubmission {
  std::string SubmissionID;
  std::string SubmittedAt;  // RFC 3339 with seconds and zone offset
  std::string MachineID;
  std::string MachineName;
  std::string ControllerDialect;
  std::string ControllerSoftwareVersion;
  std::string TesterName;
  std::string TesterEmail;
  std::string TestCutResult;
  std::string Notes;
  std::string GCodeSnippet;    // left out when empty
  std::string MediaReference;  // left out when empty
  std::string ConfigXML;       // left out when empty
  std::string Status;
};

// Read from a bare array of reports or from an object with "submissions"
// (or the older "verifications") and "count"; the list is never null.
struct MachineVerificationListResponse {
  std::vector<MachineVerificationSubmission> Submissions;
  std::int64_t Count = 0;
};

// One cut-chart row. `Thickness` is the older key for `ThicknessMm`; after
// decoding both carry the value when either was given.
struct CutPreset {
  std::string ID;
  std::string Name;
  std::string Material;
  std::string Source;  // left out when empty
  double ThicknessMm = 0;
  double Thickness = 0;  // left out when empty
  double Amperage = 0;
  std::string ConsumableType;  // left out when empty
  double GasPressure = 0;      // left out when empty
  double CutVoltage = 0;       // left out when empty
  double FeedRate = 0;
  double KerfWidth = 0;
  double CutHeight = 0;
  double PierceHeight = 0;
  double PierceTimeSeconds = 0;
  std::optional<double> CenterMarkAmperage;      // left out when absent
  std::optional<double> CenterMarkDwellSeconds;  // left out when absent
  std::optional<double> CenterMarkStandoffMm;    // left out when absent
  std::optional<double> ScribePeckDwellSeconds;  // left out when absent
};

// Creates a cut preset (also one row of a cut-chart import). Keys missing
// altogether take the chart defaults: amperage 45, cut voltage 130, kerf
// width 1.5, cut height 1.5, pierce height 3; a key given as null blocks
// the default.
struct CutPresetCreateRequest {
  std::string ID;        // left out when empty
  std::string Name;
  std::string Material;  // left out when empty
  std::string Source;    // left out when empty
  double Amperage = 0;
  std::string ConsumableType;          // left out when empty
  std::optional<double> GasPressure;   // left out when absent
  double CutVoltage = 0;
  double FeedRate = 0;
  std::optional<double> Thickness;     // left out when absent
  std::optional<double> ThicknessMm;   // left out when absent
  double KerfWidth = 0;
  double CutHeight = 0;
  double PierceHeight = 0;
  std::optional<double> PierceTimeSeconds;       // left out when absent
  std::optional<double> CenterMarkAmperage;      // left out when absent
  std::optional<double> CenterMarkDwellSeconds;  // left out when absent
  std::optional<double> CenterMarkStandoffMm;    // left out when absent
  std::optional<double> ScribePeckDwellSeconds;  // left out when absent
};

// A partial update of a cut preset: absent means unchanged.
struct CutPresetUpdateRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Material;
  std::optional<std::string> Source;
  std::optional<double> Amperage;
  std::optional<std::string> ConsumableType;
  std::optional<double> GasPressure;
  std::optional<double> CutVoltage;
  std::optional<double> FeedRate;
  std::optional<double> Thickness;
  std::optional<double> ThicknessMm;
  std::optional<double> KerfWidth;
  std::optional<double> CutHeight;
  std::optional<double> PierceHeight;
  std::optional<double> PierceTimeSeconds;
  std::optional<double> CenterMarkAmperage;
  std::optional<double> CenterMarkDwellSeconds;
  std::optional<double> CenterMarkStandoffMm;
  std::optional<double> ScribePeckDwellSeconds;
};

struct CutChartsResponse {
  NullableList<CutPreset> Presets;
  std::string ActivePresetID;  // left out when empty
  std::int64_t Count = 0;
};

struct CutChartsImportResponse {
  std::int64_t Imported = 0;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  std::int64_t Count = 0;
  std::string ActivePresetID;  // left out when empty
  NullableList<CutPreset> Presets;
};

const codec::RecordSpec<MachineConfig>& RecordSpecOf(const MachineConfig*);
const codec::RecordSpec<MachineCreateRequest>& RecordSpecOf(const MachineCreateRequest*);
const codec::RecordSpec<MachineUpdateRequest>& RecordSpecOf(const MachineUpdateRequest*);
const codec::RecordSpec<MachineListResponse>& RecordSpecOf(const MachineListResponse*);
const codec::RecordSpec<MachineVerificationSubmissionRequest>& RecordSpecOf(
    const MachineVerificationSubmissionRequest*);
const codec::RecordSpec<MachineVerificationSubmission>& RecordSpecOf(const MachineVerificationSubmission*);
const codec::RecordSpec<CutPreset>& RecordSpecOf(const CutPreset*);
const codec::RecordSpec<CutPresetCreateRequest>& RecordSpecOf(const CutPresetCreateRequest*);
const codec::RecordSpec<CutPresetUpdateRequest>& RecordSpecOf(const CutPresetUpdateRequest*);
const codec::RecordSpec<CutChartsResponse>& RecordSpecOf(const CutChartsResponse*);
const codec::RecordSpec<CutChartsImportResponse>& RecordSpecOf(const CutChartsImportResponse*);

namespace codec {

// The list record accepts a bare array, so it has a codec of its own.
template <>
struct ValueCodec<MachineVerificationListResponse> {
  static Status Decode(const Json& j, MachineVerificationListResponse& out, const Where& w);
  static Status Encode(Writer& w, const MachineVerificationListResponse& v);
  static bool IsEmpty(const MachineVerificationListResponse&) { return false; }
  static bool AliasGiven(const MachineVerificationListResponse&) { return true; }
  static std::string TypeName() { return "MachineVerificationListResponse"; }
};

}  // namespace codec

}  // namespace spindrake::vexoapi
