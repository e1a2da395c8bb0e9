// The shop traveler of a session and the whole-BOM batch export, whose
// archive carries the same traveler.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/batch_export_adapter.h"
#include "app/app_stores.h"
#include "app/session_store.h"
#include "app/shop_config_services.h"
#include "app/shop_suite_services.h"
#include "base/text_space.h"
#include "shopbridge/traveler_builder.h"
#include "shopsuite/traveler_pdf.h"
#include "vexoapi/client.h"

namespace spindrake::app {

namespace {

// Runs its action once, on the first Run() or at the end of the scope.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { Run(); }
  void Run() {
    if (auto a = std::exchange(action_, nullptr)) {
      a();
    }
  }

 private:
  std::function<void()> action_;
};

struct TravelerSources {
  const BatchExportClientAdapter* adapter = nullptr;
  const shopsuite::ShopRateStore* rateStore = nullptr;
  const vexoapi::VexoClient* client = nullptr;
  ErrorFunc sink;
};

// What the traveler is built from: the plan with the packs and presets the
// adapter saw, the shop's letterhead and weight unit, and the session's
// length unit and machine.
shopsuite::ShopTravelerData buildTraveler(const base::Ctx& ctx, const TravelerSources& src,
                                          const std::string& processID, shopsuite::BOMJobPlan plan,
                                          const shopsuite::BatchExportManifest* manifest,
                                          std::optional<std::string> jobNameOverride,
                                          std::optional<std::string> operatorNotes) {
  auto [packs, presets] = src.adapter->SnapshotCaches();
  shopsuite::TravelerSessionMeta meta;
  if (auto cached = src.adapter->CachedSessionMeta(); cached.Found) {
    meta = {cached.LengthUnit, cached.MachineName};
  } else {
    meta = shopbridge::ResolveTravelerSessionMeta(ctx, src.client, processID, src.sink);
  }
  return shopsuite::BuildShopTravelerData({.ProcessID = processID,
                                           .Plan = std::make_shared<const shopsuite::BOMJobPlan>(std::move(plan)),
                                           .PackByGroup = std::move(packs),
                                           .PresetByGroup = std::move(presets),
                                           .Manifest = manifest,
                                           .Letterhead = src.rateStore->GetLetterhead(),
                                           .WeightUnit = src.rateStore->RateCard("").WeightUnit,
                                           .LengthUnit = std::move(meta.LengthUnit),
                                           .MachineName = std::move(meta.MachineName),
                                           .JobNameOverride = std::move(jobNameOverride),
                                           .OperatorNotes = std::move(operatorNotes)});
}

base::Result<std::string> renderTraveler(const shopsuite::ShopTravelerData& data,
                                         const std::optional<shopsuite::ShopRateStore::Logo>& logo) {
  return shopsuite::RenderShopTravelerPDF(&data, logo ? std::string_view(logo->bytes) : std::string_view{},
                                          logo ? std::string_view(logo->contentType) : std::string_view{});
}

base::Result<std::optional<vexoapi::CutPreset>> asOptionalPreset(base::Result<vexoapi::CutPreset> preset) {
  if (!preset) {
    return base::Fail(preset.error());
  }
  return std::optional<vexoapi::CutPreset>(std::move(*preset));
}

// A batch export's engine side with the client and store it uses, kept
// together for as long as the job holds the adapter.
struct ExportResources {
  vexoapi::VexoClient client;
  std::shared_ptr<ManualBOMStore> manual;
  std::optional<BatchExportClientAdapter> adapter;
};

}  // namespace

ShopTravelerPDF ShopSuiteServices::RenderShopTravelerPDF(const Caller& caller, std::string_view processID,
                                                const std::optional<std::string>& jobNameOverride,
                                                const std::optional<std::string>& operatorNotes) {
  auto resolved = stores_.engine().clientFor(caller);
  if (!resolved) {
    return {.Status = base::Fail(resolved.error())};
  }
  const std::string pid(base::TrimSpace(processID));
  if (pid.empty()) {
    return {.Status = base::Fail("process_id is required")};
  }
  BackfillManualBOMMetrics(caller.ctx, &*resolved);

  auto manual = stores_.ManualBOM();
  BatchExportClientAdapter adapter(&*resolved, manual.get(), stores_.boundRecordError());
  adapter.SetCutPresetMatcher([this](const std::string& material, double thicknessMm) {
    return asOptionalPreset(cutCharts_.MatchCutPreset(material, "", std::nullopt, "", thicknessMm, ""));
  });
  // The traveler moves the session's active profile group; holding the
  // session's pack from the first switch to the restore keeps pack edits,
  // exports and other travelers of the session from landing in between.
  adapter.SetSessionPackLocker([this](const std::string& id) { return sessionStore_.LockSessionPack(id); });

  auto fetched = adapter.GetBOMJobPlan(caller.ctx, pid);
  if (!fetched) {
    return {.Status = base::Fail(fetched.error())};
  }
  shopsuite::BOMJobPlan plan = fetched->value_or(shopsuite::BOMJobPlan{});
  if (jobNameOverride) {
    if (const std::string_view name = base::TrimSpace(*jobNameOverride); !name.empty()) {
      plan.JobName = std::string(name);
    }
  }

  std::string startGroup;
  if (auto state = adapter.GetPackState(caller.ctx, pid); !state) {
    stores_.recordError("shop_traveler:initial_pack_state", state.error());
  } else if (state->has_value()) {
    startGroup = std::string(base::TrimSpace((*state)->ActiveProfileGroupID));
  }
  // Put the starting group back on every way out, also after the request
  // has gone, under a deadline of its own.
  ScopeExit restore([&] {
    if (!startGroup.empty()) {
      auto [restoreCtx, cancel] =
          base::Ctx::WithTimeout(base::Ctx::WithoutCancel(caller.ctx), shopsuite::kBatchExportRestoreTimeout);
      if (auto back = adapter.SwitchPackProfileGroup(restoreCtx, pid, startGroup); !back) {
        stores_.recordError("shop_traveler:restore_profile", back.error());
      }
      cancel();
    }
    adapter.ReleaseSessionPack();
  });

  for (const shopsuite::BOMProfileBatch& batch : plan.Batches) {
    const std::string group = shopsuite::ResolveBatchGroupID(batch);
    if (group.empty()) {
      continue;
    }
    if (auto switched = adapter.SwitchPackProfileGroup(caller.ctx, pid, group); !switched) {
      stores_.recordError("shop_traveler:switch_" + group, switched.error());
    }
  }

  auto rateStore = stores_.ShopRates().store;
  ShopTravelerPDF out;
  out.Data = buildTraveler(caller.ctx, {&adapter, rateStore.get(), &*resolved, stores_.boundRecordError()}, pid,
                           std::move(plan), nullptr, jobNameOverride, operatorNotes);
  // Everything the document needs from the engine is read.
  restore.Run();

  auto logo = LoadShopLogoIfPresent(rateStore.get(), "shop_traveler:logo_load");
  out.RateStore = std::move(rateStore);
  auto pdf = renderTraveler(out.Data, logo);
  if (!pdf) {
    out.Status = base::Fail(pdf.error());
    return out;
  }
  out.PDF = std::move(*pdf);
  return out;
}

BatchExportServices::BatchExportServices(const Deps& deps)
    : stores_(deps.stores),
      sessionStore_(deps.sessionStore),
      cutCharts_(deps.cutCharts),
      postProcessors_(deps.postProcessors),
      shopSuite_(deps.shopSuite),
      alive_(deps.alive),
      manager_(deps.prebuilt) {}

BatchExportServices::~BatchExportServices() {
  // Export jobs still running end first, while what they reach (the session
  // pack locks above all) is still there; they find the services gone.
  std::shared_ptr<BatchExportManager> exports;
  {
    std::lock_guard lock(mu_);
    exports = std::move(manager_);
  }
}

std::shared_ptr<BatchExportManager> BatchExportServices::BatchExports() {
  std::lock_guard lock(mu_);
  if (!manager_) {
    manager_ = NewBatchExportManager();
  }
  return manager_;
}

base::Result<BatchExportStarted> BatchExportServices::StartBatchExport(const Caller& caller,
                                                                       const BatchExportParams& params) {
  auto resolved = stores_.engine().clientFor(caller);
  if (!resolved) {
    return base::Fail(resolved.error());
  }
  const std::string pid(base::TrimSpace(params.ProcessID));
  if (pid.empty()) {
    return base::Fail("process_id is required");
  }
  shopSuite_.BackfillManualBOMMetrics(caller.ctx, &*resolved);

  // The job outlives this call and the request's client: it keeps a copy of
  // the client, and reaches these services only while they exist.
  auto res = std::make_shared<ExportResources>();
  res->client = *resolved;
  res->manual = stores_.ManualBOM();
  const std::weak_ptr<const void> weak = alive_;
  BatchExportServices* self = this;
  ErrorFunc sink = [weak, self](std::string_view tag, const base::Error& err) {
    if (auto alive = weak.lock()) {
      self->stores_.recordError(tag, err);
    }
  };
  res->adapter.emplace(&res->client, res->manual.get(), sink);
  const vexoapi::VexoClient* jobClient = &res->client;
  res->adapter->SetCutPresetMatcher([weak, self](const std::string& material, double thicknessMm)
                                              -> base::Result<std::optional<vexoapi::CutPreset>> {
    auto alive = weak.lock();
    if (!alive) {
      return std::optional<vexoapi::CutPreset>{};
    }
    return asOptionalPreset(self->cutCharts_.MatchCutPreset(material, "", std::nullopt, "", thicknessMm, ""));
  });
  res->adapter->SetCustomPostResolver(
      [weak, self, jobClient](const base::Ctx& jobCtx,
                              const std::string& id) -> base::Result<BatchExportClientAdapter::CustomPost> {
        auto alive = weak.lock();
        if (!alive) {
          return BatchExportClientAdapter::CustomPost{};
        }
        auto post = self->postProcessors_.ResolveCustomPostForSession(jobCtx, jobClient, id, nullptr);
        if (!post) {
          return base::Fail(post.error());
        }
        return BatchExportClientAdapter::CustomPost{post->ID, post->Source};
      });
  res->adapter->SetSessionPackLocker([weak, self](const std::string& id) -> std::shared_ptr<void> {
    auto alive = weak.lock();
    return alive ? self->sessionStore_.LockSessionPack(id) : nullptr;
  });
  std::shared_ptr<BatchExportClientAdapter> adapter(res, &*res->adapter);

  auto rateStore = stores_.ShopRates().store;

  shopsuite::BatchExportOptions options;
  options.DownloadURLTemplate = params.DownloadURLTemplate;
  options.JobNameOverride = std::string(base::TrimSpace(params.JobNameOverride));
  options.ContinueOnProfileError = params.ContinueOnProfileError;
  if (params.IncludeTravelerPDF) {
    std::optional<std::string> jobName;
    if (!options.JobNameOverride.empty()) {
      jobName = options.JobNameOverride;
    }
    options.ExtraRootFilesBuilder =
        [weak, self, adapter, rateStore, jobClient, sink, pid, jobName, notes = params.OperatorNotes](
            const base::Ctx& jobCtx, const shopsuite::BOMJobPlan& plan,
            const shopsuite::BatchExportManifest& manifest) -> base::Result<std::vector<shopsuite::BatchExtraFile>> {
      // The job has switched back to its starting group; the pack is free.
      adapter->ReleaseSessionPack();
      shopsuite::ShopTravelerData data = buildTraveler(jobCtx, {adapter.get(), rateStore.get(), jobClient, sink}, pid,
                                                       plan, &manifest, jobName, notes);
      std::optional<shopsuite::ShopRateStore::Logo> logo;
      if (auto alive = weak.lock()) {
        logo = self->shopSuite_.LoadShopLogoIfPresent(rateStore.get(), "batch_export:traveler_logo");
      }
      auto pdf = renderTraveler(data, logo);
      if (!pdf) {
        return base::Fail(pdf.error());
      }
      return std::vector<shopsuite::BatchExtraFile>{{std::string(kShopTravelerArchiveName), std::move(*pdf)}};
    };
  }

  std::shared_ptr<BatchExportManager> manager =
      params.UseIsolatedManager ? std::shared_ptr<BatchExportManager>(shopsuite::NewBatchExportManager())
                                : BatchExports();
  // The job runs on after the request has been answered, under the
  // manager's own time bound, with the request's values only.
  auto started = manager->Start(base::Ctx::WithoutCancel(caller.ctx), pid, std::move(adapter), std::move(options));
  if (!started) {
    return base::Fail(started.error());
  }
  return BatchExportStarted{std::move(*started), std::move(manager)};
}

}  // namespace spindrake::app
