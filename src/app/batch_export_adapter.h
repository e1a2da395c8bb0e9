#pragma once
// The engine side of a whole-BOM batch export, over the engine client: the
// session's job plan, the pack state before and after each switch of the
// active profile group, pack G-code and its files. On the way it keeps what
// the shop traveler needs afterwards: the session's length unit and machine,
// and the pack and matched cut preset of every group it switched to.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/ctx.h"
#include "base/error.h"
#include "shopsuite/batch_export.h"
#include "shopsuite/manual_bom_store.h"
#include "shopsuite/traveler_data.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_pack.h"

namespace spindrake::vexoapi {
class VexoClient;
}

namespace spindrake::app {

inline const base::ErrorClass ErrCAMClientNil{"CAM client is nil"};

class BatchExportClientAdapter final : public shopsuite::BatchExportCAMClient {
 public:
  using DiagFunc = std::function<void(std::string_view tag, const base::Error& err)>;
  struct CustomPost {
    std::string ID;
    std::string Source;
  };
  using CustomPostResolver = std::function<base::Result<CustomPost>(const base::Ctx& ctx,
                                                                    const std::string& processID)>;
  // Absent without an error: no preset for the cut.
  using CutPresetMatcher =
      std::function<base::Result<std::optional<vexoapi::CutPreset>>(const std::string& material, double thicknessMm)>;
  // Holds the session's pack for one switch and the generation after it, so
  // no other pack change of the session lands in between; released when the
  // returned holder goes.
  using SessionPackLocker = std::function<std::shared_ptr<void>(const std::string& processID)>;

  // `client` and `manualStore` may be absent and must outlive the adapter.
  BatchExportClientAdapter(const vexoapi::VexoClient* client, const shopsuite::ManualBOMStore* manualStore,
                           DiagFunc onDiagErr);

  // Installed before the adapter is shared, never changed afterwards.
  void SetCustomPostResolver(CustomPostResolver resolver);
  void SetCutPresetMatcher(CutPresetMatcher matcher);
  void SetSessionPackLocker(SessionPackLocker locker);

  struct SessionMeta {
    std::string LengthUnit;
    std::string MachineName;
    bool Found = false;  // false until the plan was read once
  };
  SessionMeta CachedSessionMeta() const;
  // Ends the hold on the session's pack that a switch without a generation
  // after it (the restore of the starting group) leaves; the adapter's end
  // does too. Its user calls it once done with the engine.
  void ReleaseSessionPack();
  // Copies of the maps; the records are shared and never changed.
  std::pair<shopsuite::PackCache, shopsuite::PresetCache> SnapshotCaches() const;

  base::Result<std::optional<shopsuite::BOMJobPlan>> GetBOMJobPlan(const base::Ctx& ctx,
                                                                   const std::string& processID) override;
  // The first read after the plan is of the pack the plan read a moment
  // before, without asking the engine again; later ones ask.
  base::Result<std::optional<shopsuite::BatchPackState>> GetPackState(const base::Ctx& ctx,
                                                                      const std::string& processID) override;
  base::Result<std::optional<shopsuite::BatchPackState>> SwitchPackProfileGroup(const base::Ctx& ctx,
                                                                                const std::string& processID,
                                                                                const std::string& groupID) override;
  // Covers the pack's active group, which the switch before selected, cut
  // with the preset the switch matched for it.
  base::Result<std::optional<shopsuite::BatchGCodeResult>> GeneratePackGCode(const base::Ctx& ctx,
                                                                             const std::string& processID,
                                                                             const std::string& groupID) override;
  base::Result<std::string> GetGCodeFile(const base::Ctx& ctx, const std::string& processID,
                                         const std::string& gcodeID, const std::string& fileName) override;

 private:
  struct BatchProfileMeta {
    std::string material;
    double thicknessMm = 0;
  };

  void report(const std::string& tag, const base::Error& err) const;
  void holdSessionPack(const std::string& processID);

  const vexoapi::VexoClient* const client_;
  const shopsuite::ManualBOMStore* const manualStore_;
  const DiagFunc onDiagErr_;
  CustomPostResolver customPostResolver_;
  CutPresetMatcher cutPresetMatcher_;
  SessionPackLocker sessionPackLocker_;

  mutable std::shared_mutex mu_;
  std::map<std::string, BatchProfileMeta> batchMeta_;  // guarded by mu_; by solid id
  shopsuite::PackCache packByGroup_;                   // guarded by mu_
  shopsuite::PresetCache presetByGroup_;               // guarded by mu_
  std::string lengthUnit_;                             // guarded by mu_
  std::string machineName_;                            // guarded by mu_
  bool hasSessionMeta_ = false;                        // guarded by mu_
  std::optional<vexoapi::PackResponse> planPack_;      // guarded by mu_; taken by the next pack state read
  std::string planPackOf_;                             // guarded by mu_; its session

  std::mutex heldMu_;
  std::shared_ptr<void> heldSessionPack_;  // guarded by heldMu_
  bool holding_ = false;                   // guarded by heldMu_
};

// The job's view of a pack; an absent pack gives an empty state.
shopsuite::BatchPackState MapPackResponseToBatchPackState(const vexoapi::PackResponse* pack);

}  // namespace spindrake::app
