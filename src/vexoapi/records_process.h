#pragma once

// Session creation, processing status and the cut-preset catalogue, and the
// settings map that may carry a typed machine profile.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::v1 {
class MachineConfigSnapshot;
}  // namespace spindrake::v1

namespace spindrake::vexoapi {

// One value of a settings map: plain JSON, or a typed machine profile (which
// travels as its protocol snapshot rather than as its record JSON).
using SettingValue = std::variant<base::Json, MachineConfig>;
using SettingsMap = std::map<std::string, SettingValue>;

// What a new session is made from. InlineBytes and FileSHA256 never travel
// over HTTP.
struct ProcessCreateRequest {
  std::string ProcessID;
  std::string FileID;
  std::string FilePath;
  std::string FileSHA256;
  std::string InlineBytes;
  std::string OriginalFilename;
  std::string MarkingsPath;
  std::vector<std::string> VectorPaths;
  std::string BundleDir;
  std::int64_t SizeBytes = 0;
  bool IsSample = false;
  std::string StockProfile;
  std::string MachineID;
  std::optional<vexoapi::MachineConfig> MachineConfig;
  std::optional<vexoapi::CutPreset> CutPreset;
  std::vector<vexoapi::CutPreset> CutPresets;
  SettingsMap Settings;
  bool GenerateGCode = false;
  bool Async = false;
  std::optional<vexoapi::UserPreferences> UserPreferences;
};

struct ProcessResponse {
  std::string ProcessID;
  std::string FileID;
  std::string Status;
  std::int64_t SolidsCount = 0;
  std::string GCodeID;  // left out when empty
  std::string CreatedAt;
};

// One event of a session's processing as the engine's gRPC stream reports
// it ("progress", "complete", "error", ...).
struct SessionEvent {
  std::string EventType;
  double Progress = 0;
  std::string Stage;
  std::optional<std::string> Error;
};

struct ProcessStatusResponse {
  std::string ProcessID;
  std::string Status;
  double Progress = 0;
  std::string CurrentStage;      // left out when empty
  std::string StageDescription;  // left out when empty
  std::optional<std::string> Error;
  std::vector<std::string> Diagnostics;  // always written
};

struct SettingsResponse {
  std::vector<CutPreset> Presets;
  std::optional<CutPreset> ActivePreset;
  std::vector<std::string> Materials;
  std::vector<std::string> Amperages;
};

const codec::RecordSpec<ProcessResponse>& RecordSpecOf(const ProcessResponse*);
const codec::RecordSpec<ProcessStatusResponse>& RecordSpecOf(const ProcessStatusResponse*);
const codec::RecordSpec<SettingsResponse>& RecordSpecOf(const SettingsResponse*);

// The settings as JSON: a typed machine profile under "machine_config"
// becomes its protocol snapshot; when that snapshot cannot be made the
// profile's record JSON is sent instead, as a plain value would be.
// An absent map stays absent.
std::optional<std::map<std::string, base::Json>> cloneSettingsWithProtoMachineConfig(
    const std::optional<SettingsMap>& settings);

// The settings as plain JSON values (typed profiles as their record JSON).
std::map<std::string, base::Json> SettingsToJSON(const SettingsMap& settings);

// The HTTP create body, keys in the engine's order (no digest, no bytes).
// `machine_snapshot` is the protocol JSON of the resolved profile.
base::Result<std::string> ProcessCreateBody(const ProcessCreateRequest& req, const std::string& machine_id,
                                            const std::string& machine_snapshot);

// A machine profile from a settings value: a typed profile directly, any
// other JSON through the tolerant record decoding. Absent for JSON null.
base::Result<std::optional<spindrake::v1::MachineConfigSnapshot>> extractMachineConfigFromAny(
    const SettingValue& value);

// The engine's status words in the web side's three: "processing",
// "completed", "failed"; other words come back trimmed.
std::string normalizeGRPCProcessStatus(std::string_view status);

}  // namespace spindrake::vexoapi
