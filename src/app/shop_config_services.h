#pragma once

// The shop configuration: machines, cut charts, user preferences, bender
// dies and bend modes, and custom post-processors, each a small service
// over the shop configuration store (AppStores). Store-backed operations
// fail with ErrShopConfigNotConfigured when no store is attached.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_process.h"

namespace spindrake::vexoapi {
class VexoClient;
struct RawEngineReply;
struct UserPreferences;
struct PreferencesResponse;
struct BenderDieListResponse;
struct BenderDieSingleResponse;
struct BenderDieDeleteResponse;
struct BenderDieUpsertRequest;
struct BendModeUpdateRequest;
struct SessionDetailResponse;
struct PostProcessorListResponse;
struct PostProcessorRecord;
struct PostProcessorValidateResponse;
}  // namespace spindrake::vexoapi

namespace spindrake::app {

class AppStores;

// Machines (machine_services.cpp).
class MachineServices {
 public:
  struct Deps {
    AppStores& stores;
  };
  explicit MachineServices(const Deps& deps) : stores_(deps.stores) {}
  MachineServices(const MachineServices&) = delete;
  MachineServices& operator=(const MachineServices&) = delete;

  base::Result<vexoapi::MachineListResponse> ListMachines();
  // The same list shared, the same object while the shop database is unchanged.
  base::Result<std::shared_ptr<const vexoapi::MachineListResponse>> ListMachinesShared();
  base::Result<vexoapi::MachineConfig> GetMachine(std::string_view id);
  base::Result<vexoapi::MachineConfig> CreateMachine(const vexoapi::MachineCreateRequest& req);
  base::Result<vexoapi::MachineConfig> UpdateMachine(std::string_view id, const vexoapi::MachineUpdateRequest& req);
  base::Status DeleteMachine(std::string_view id);
  base::Result<vexoapi::MachineConfig> DuplicateMachine(std::string_view id, std::string_view newName);
  base::Status SetDefaultMachine(std::string_view id);
  base::Result<vexoapi::MachineConfig> SetMachineUnits(std::string_view id, std::string_view units);
  base::Result<vexoapi::MachineVerificationSubmission> SubmitMachineVerification(
      std::string_view machineID, const vexoapi::MachineVerificationSubmissionRequest& req);
  base::Result<vexoapi::MachineVerificationListResponse> ListMachineVerifications(std::string_view machineID);
  // Forwards to the engine; reply bytes, status and error come back as the
  // engine client gave them.
  vexoapi::RawEngineReply ImportMachineProfile(const Caller& caller, const std::string& rawQuery,
                                               const std::string& contentType, const std::string& file);
  // The machine a session uses: the named one, or the default for a blank
  // id (the built-in one without a store).
  base::Result<vexoapi::MachineConfig> ResolveMachineSnapshot(std::string_view machineID);

 private:
  AppStores& stores_;
};

// Cut charts and presets (cut_chart_services.cpp).
class CutChartServices {
 public:
  struct Deps {
    AppStores& stores;
    MachineServices& machines;
  };
  explicit CutChartServices(const Deps& deps) : stores_(deps.stores), machines_(deps.machines) {}
  CutChartServices(const CutChartServices&) = delete;
  CutChartServices& operator=(const CutChartServices&) = delete;

  // Filter keys: "source", "material", "consumable_type" (or
  // "consumableType"), "amperage" (used when it is a number above 0).
  base::Result<vexoapi::CutChartsResponse> ListCutCharts(const std::map<std::string, std::string>* filter);
  base::Result<vexoapi::CutPreset> GetCutPreset(std::string_view id);
  // The payload is read as the typed request (unknown keys ignored).
  base::Result<vexoapi::CutPreset> CreateCutPreset(const std::map<std::string, base::Json>* payload);
  base::Result<vexoapi::CutPreset> UpdateCutPreset(std::string_view id,
                                                   const std::map<std::string, base::Json>* payload);
  base::Status DeleteCutPreset(std::string_view id);
  base::Result<vexoapi::CutChartsResponse> ResetCutCharts();
  // A JSON array of presets, or an object holding one under "presets".
  base::Result<vexoapi::CutChartsImportResponse> ImportCutPresets(std::string_view body);
  // The best preset for a cut, metric unless the default machine shows
  // inches; a blank torch family takes the default machine's.
  base::Result<vexoapi::CutPreset> MatchCutPreset(std::string_view material, std::string_view consumableType,
                                                  std::optional<double> amperage, std::string_view source,
                                                  double thicknessMm, std::string_view torchFamily);
  base::Result<vexoapi::CutPreset> ResolveCutPresetByID(std::string_view presetID);
  // Presets of the machine's torch family; never fails (failures reported).
  std::vector<vexoapi::CutPreset> ResolveCandidateCutPresets(const vexoapi::MachineConfig* machine);
  // Completes session settings in place with "preset_id"/"cut_preset" and
  // "machine_id"/"cut_presets"; never fails (failures reported).
  void EnrichSettingsCutPresets(vexoapi::SettingsMap* settings);

 private:
  AppStores& stores_;
  MachineServices& machines_;
};

// User preferences (preference_services.cpp): the stored values with the
// factory defaults and those of the active (default) machine.
class PreferenceServices {
 public:
  struct Deps {
    AppStores& stores;
    MachineServices& machines;
  };
  explicit PreferenceServices(const Deps& deps) : stores_(deps.stores), machines_(deps.machines) {}
  PreferenceServices(const PreferenceServices&) = delete;
  PreferenceServices& operator=(const PreferenceServices&) = delete;

  base::Result<vexoapi::PreferencesResponse> GetUserPreferences();
  base::Result<vexoapi::PreferencesResponse> UpdateUserPreferences(const base::Json& patch);
  base::Result<vexoapi::PreferencesResponse> ResetUserPreferences();
  // The stored preferences, or empty ones when they cannot be read.
  vexoapi::UserPreferences ResolveUserPreferencesSnapshot();
  // What has been written to the shop database so far: the preferences and
  // the machines they name are unchanged while it is.
  base::Result<base::sqlite::Database::WriteStamp> ShopConfigStamp();

 private:
  AppStores& stores_;
  MachineServices& machines_;
};

// Bender dies and bend modes (bend_services.cpp).
class BendServices {
 public:
  struct Deps {
    AppStores& stores;
  };
  explicit BendServices(const Deps& deps) : stores_(deps.stores) {}
  BendServices(const BendServices&) = delete;
  BendServices& operator=(const BendServices&) = delete;

  base::Result<vexoapi::BenderDieListResponse> ListBenderDies();
  base::Result<vexoapi::BenderDieSingleResponse> CreateBenderDie(const vexoapi::BenderDieUpsertRequest& fields);
  base::Result<vexoapi::BenderDieSingleResponse> UpdateBenderDie(std::string_view id,
                                                                 const vexoapi::BenderDieUpsertRequest& fields);
  base::Result<vexoapi::BenderDieDeleteResponse> DeleteBenderDie(std::string_view id);
  // A switch to "mandrel_bender" without a die takes the best stored die for
  // the solid's stock along to the engine.
  base::Result<vexoapi::SessionDetailResponse> UpdateBendMode(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                                              const std::string& sessionID,
                                                              vexoapi::BendModeUpdateRequest req);

 private:
  AppStores& stores_;
};

// The custom post-processor a program is made with; empty ID when none
// applies.
struct CustomPost {
  std::string ID;
  std::string Source;
};

// Custom post-processors (post_processor_services.cpp).
class PostProcessorServices {
 public:
  struct Deps {
    AppStores& stores;
    MachineServices& machines;
  };
  explicit PostProcessorServices(const Deps& deps) : stores_(deps.stores), machines_(deps.machines) {}
  PostProcessorServices(const PostProcessorServices&) = delete;
  PostProcessorServices& operator=(const PostProcessorServices&) = delete;

  base::Result<vexoapi::PostProcessorListResponse> ListPostProcessors();
  base::Result<vexoapi::PostProcessorRecord> GetPostProcessor(std::string_view id);
  base::Result<vexoapi::PostProcessorValidateResponse> ValidatePostProcessor(const Caller& caller,
                                                                             const std::string& source,
                                                                             const std::string& units);
  // The engine checks the script before anything is stored; built-in ids
  // are refused before the engine is asked.
  base::Result<vexoapi::PostProcessorRecord> CreatePostProcessor(const Caller& caller, std::string_view source,
                                                                 std::string_view bodyID);
  base::Result<vexoapi::PostProcessorRecord> UpdatePostProcessor(const Caller& caller, std::string_view pathID,
                                                                 std::string_view source, std::string_view bodyID);
  // Refused while a machine names it, unless forced. Answers
  // {"deleted": true, "id": id}.
  base::Result<std::map<std::string, base::Json>> DeletePostProcessor(std::string_view id, bool force);
  base::Result<CustomPost> ResolveCustomPostForGCode(std::string_view id);
  // Asks the engine nothing when the store holds no custom post-processor.
  base::Result<CustomPost> ResolveCustomPostForSession(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                                       std::string_view sessionID,
                                                       const vexoapi::SessionDetailResponse* detail);

 private:
  AppStores& stores_;
  MachineServices& machines_;
};

}  // namespace spindrake::app
