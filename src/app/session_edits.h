#pragma once

// The edits of a session, one operation each: its nesting pack, settings and
// machine, features and bends, profile, scale, tube wrap and overlays, and
// the BOM rows applied to it. Every one runs through the same step (edit()):
// the session's pending program run is cancelled (a program made for what
// the user is changing no longer matches), the session's pack lock is taken
// for an edit of the pack, the engine makes the change, the session's fresh
// snapshot is stored (also when the request has gone meanwhile) and what is
// kept of the session's earlier engine answers is dropped. Each edit says
// which of these it skips, as it always has: a machine switch leaves a
// running program alone, for instance.
//
// Operations answer the engine's reply or its error; handlers render them.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/caller.h"
#include "base/error.h"
#include "base/json.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_process.h"

namespace spindrake::vexoapi {
class VexoClient;
struct BatchFeatureUpdateResponse;
struct BendModeUpdateRequest;
struct BendUpdateResponse;
struct FeatureUpdateResponse;
struct PackResponse;
struct PackUpdateRequest;
struct RawEngineReply;
struct SessionDetailResponse;
struct SolidDetail;
struct TubeOverlayRequest;
}  // namespace spindrake::vexoapi

namespace spindrake::app {

class EngineClients;
class Services;
class SessionWorkflows;
struct BOMCSVApplyRow;
struct BOMCSVApplyResult;

class SessionEdits {
 public:
  struct Deps {
    const EngineClients& engine;
    Services& services;
    SessionWorkflows& sessions;
  };
  explicit SessionEdits(const Deps& deps);
  SessionEdits(const SessionEdits&) = delete;
  SessionEdits& operator=(const SessionEdits&) = delete;

  using Patch = std::map<std::string, base::Json>;

  // An edit whose request could not be read: the pending program run is
  // stale all the same, since the user is changing what it was made for.
  void Refused(const std::string& sessionID);

  // ---- The nesting pack; each holds the session's pack lock.
  // A part-label choice in the update is a session setting, sent first (a
  // failure there is only reported); the pack answered carries it.
  base::Result<vexoapi::PackResponse> UpdatePack(const Caller& caller, const std::string& sessionID,
                                                 std::int64_t stick, const vexoapi::PackUpdateRequest& update);
  base::Result<vexoapi::PackResponse> SelectMatchingPack(const Caller& caller, const std::string& sessionID,
                                                         const std::string& solidID, std::int64_t stick);
  base::Result<vexoapi::PackResponse> ClearPack(const Caller& caller, const std::string& sessionID,
                                                std::int64_t stick);
  // The sheet's outline and voids, on stick 0.
  base::Result<vexoapi::PackResponse> UpdatePackRemnant(const Caller& caller, const std::string& sessionID,
                                                        const vexoapi::PackUpdateRequest& outlines);

  // ---- Settings and machine.
  // A machine named in the settings travels with its profile; the cut
  // presets are filled in. The engine's reply text, with the session's
  // solids merged in when it is a JSON object and the session has some.
  base::Result<std::string> UpdateSettings(const Caller& caller, const std::string& sessionID,
                                           vexoapi::SettingsMap settings);
  // The shop's machine of that id (blank: the default) with its profile.
  // A running program is left alone.
  base::Result<vexoapi::SessionDetailResponse> SetSessionMachine(const Caller& caller, const std::string& sessionID,
                                                                 const std::string& machineID);

  // ---- Features, bends and the profile.
  base::Result<vexoapi::FeatureUpdateResponse> UpdateFeature(const Caller& caller, const std::string& sessionID,
                                                             const std::string& featureID, const Patch& patch);
  base::Result<vexoapi::BatchFeatureUpdateResponse> BatchUpdateFeatures(const Caller& caller,
                                                                        const std::string& sessionID,
                                                                        const Patch& patch);
  // Bend edits leave a running program alone.
  base::Result<vexoapi::BendUpdateResponse> UpdateBend(const Caller& caller, const std::string& sessionID,
                                                       std::int64_t bendIndex, const Patch& patch);
  base::Result<vexoapi::SessionDetailResponse> UpdateBendMode(const Caller& caller, const std::string& sessionID,
                                                              vexoapi::BendModeUpdateRequest change);
  base::Result<vexoapi::SolidDetail> UpdateProfile(const Caller& caller, const std::string& sessionID,
                                                   const std::string& solidID, const std::string& profile);

  // ---- Scale, tube wrap and overlays.
  // The engine's answer as it came (also a refusal).
  vexoapi::RawEngineReply ScalePart(const Caller& caller, const std::string& sessionID, const std::string& solidID,
                                    bool applyToAll, double scaleFactor);
  base::Result<vexoapi::SessionDetailResponse> WrapToTube(const Caller& caller, const std::string& sessionID,
                                                          const vexoapi::NullableMap<base::Json>& wrap);
  base::Result<vexoapi::SessionDetailResponse> ApplyTubeOverlay(const Caller& caller, const std::string& sessionID,
                                                                const vexoapi::TubeOverlayRequest& overlay);
  // A blank solid id clears every solid's overlay.
  base::Result<vexoapi::SessionDetailResponse> ClearTubeOverlay(const Caller& caller, const std::string& sessionID,
                                                                const std::string& solidID);

  // ---- BOM rows. Rows that map onto solids change the session's pack:
  // those cancel the pending run, and the snapshot is stored (when it
  // changed) even when a later step of the apply failed.
  base::Result<BOMCSVApplyResult> ApplyBOMCSV(const Caller& caller, const std::string& sessionID,
                                              const std::vector<BOMCSVApplyRow>& rows, bool strict);

 private:
  // What an edit does besides its engine call.
  struct Step {
    bool cancelsProgram = true;
    bool locksPack = false;
    enum class Save { kOnSuccess, kAlways, kNever } save = Save::kOnSuccess;
    bool onlyIfChanged = false;  // of the snapshot: no write when it is the one stored last
  };
  // Runs `call` (true on success) as one edit of the session; fails only
  // when there is no engine client to make it with.
  base::Status edit(const Caller& caller, const std::string& sessionID, const Step& step,
                    const std::function<bool(const vexoapi::VexoClient&)>& call);
  // The same for a call answering a Result<T>.
  template <class T, class Call>
  base::Result<T> editFor(const Caller& caller, const std::string& sessionID, const Step& step, Call&& call);

  const EngineClients& engine_;
  Services& services_;
  SessionWorkflows& sessions_;
};

}  // namespace spindrake::app
