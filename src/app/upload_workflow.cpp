// Starting a session from an upload: the bundle, the engine's session with
// the defaults of this installation, the facts later requests need and the
// session's first row.

#include <algorithm>
#include <iterator>

#include "app/process_status.h"
#include "app/services.h"
#include "app/session_workflows.h"
#include "app/upload_files.h"
#include "base/text_space.h"
#include "sessionmeta/bundles.h"
#include "sessionmeta/store.h"
#include "vexoapi/client.h"

namespace spindrake::app {

namespace {

vexoapi::ProcessCreateRequest createRequestOf(const sessionmeta::UploadedBundle& bundle) {
  vexoapi::ProcessCreateRequest create;
  create.FileID = bundle.FileID;
  create.FilePath = bundle.Paths.PrimaryFilePath();
  create.OriginalFilename = bundle.OriginalFilename;
  create.MarkingsPath = bundle.Paths.MarkingsPath;
  create.VectorPaths = bundle.Paths.VectorPaths;
  create.BundleDir = bundle.Paths.BundleDir;
  create.SizeBytes = bundle.SizeBytes;
  // Known from the upload: the engine road need not read the file again to
  // learn it.
  create.FileSHA256 = bundle.SHA256;
  return create;
}

}  // namespace

vexoapi::SettingsMap SessionWorkflows::UploadDefaultSettings() {
  vexoapi::SettingsMap settings;
  std::optional<vexoapi::UserFeaturePreferences> features;
  auto prefs = services_->preferences.GetUserPreferences();
  if (!prefs) {
    if (!prefs.error().Is(ErrShopConfigNotConfigured)) {
      services_->stores.recordError("upload:get_user_preferences", prefs.error());
    }
  } else {
    features = prefs->Preferences.Features;
  }
  if (!features || !features->Enable3DRamp) {
    settings["enable_3d_ramp_lead_in"] = base::Json(true);
  }
  if (!features || !features->EnableEarlyTorchOut) {
    settings["enable_zero_overburn_torch_out"] = base::Json(false);
  }
  return settings;
}

std::string SessionWorkflows::UploadSpillDir() { return services_->sessionStore.UploadSpillDir(); }

base::Result<UploadStarted> SessionWorkflows::StartUploadSession(const Caller& caller, UploadSessionSpec spec) {
  auto engine = services_->stores.engine().clientFor(caller);
  if (!engine) {
    return base::Fail(engine.error());
  }
  const vexoapi::VexoClient& client = *engine;
  const base::Ctx& ctx = caller.ctx;
  const std::string& tag = spec.tagPrefix;
  SessionStore& store = services_->sessionStore;
  auto bundle = spec.uploadFile ? store.IngestUploadFile(*spec.uploadFile, spec.uploadName, spec.isSample)
                                : store.IngestUpload(spec.uploadBytes, spec.uploadName, spec.isSample);
  if (!bundle) {
    services_->stores.recordError(tag + ":ingest_blob", bundle.error());
    // What the upload holds is the uploader's fault; a store that cannot be
    // opened or written is ours.
    return base::Fail(base::Error::Classed(
        base::Is(bundle.error(), sessionmeta::ErrUploadRefused) ? ErrUploadRefused : ErrUploadNotStored,
        bundle.error()));
  }
  // The store has its own copy now; what the viewer needs is taken out of
  // the upload, which then goes. An upload that came as a file is read from
  // its bundle when the viewer first asks.
  std::shared_ptr<const std::string> viewerBytes;
  if (!spec.uploadFile) {
    viewerBytes = std::make_shared<const std::string>(
        spec.viewerTakesWholeUpload ? std::move(spec.uploadBytes)
                                    : takeStepBytesFromUpload(spec.uploadName, std::move(spec.uploadBytes)));
  }
  spec.uploadBytes.clear();
  spec.uploadBytes.shrink_to_fit();

  vexoapi::SettingsMap settings = UploadDefaultSettings();
  for (auto& [k, v] : spec.extraSettings) {
    settings[k] = std::move(v);
  }
  std::optional<vexoapi::MachineConfig> machine;
  if (auto m = services_->machines.ResolveMachineSnapshot(""); !m) {
    services_->stores.recordError(tag + ":resolve_machine_snapshot", m.error());
  } else {
    machine = std::move(*m);
    settings["machine_id"] = base::Json(machine->ID);
  }

  vexoapi::ProcessCreateRequest create = createRequestOf(*bundle);
  if (machine) {
    create.MachineID = machine->ID;
    create.CutPresets = services_->cutCharts.ResolveCandidateCutPresets(&*machine);
  }
  create.MachineConfig = machine;
  create.Settings = std::move(settings);
  create.GenerateGCode = spec.oneShot;
  create.Async = true;
  create.UserPreferences = services_->preferences.ResolveUserPreferencesSnapshot();
  create.IsSample = spec.isSample;

  auto created = client.CreateProcessWithRequest(ctx, create);
  if (!created) {
    if (auto store = services_->stores.MetaStore()) {
      if (auto st = (*store)->DeleteBundleDir(bundle->FileID); !st) {
        services_->stores.recordError(tag + ":cleanup_bundle", st.error());
      }
    }
    if (spec.recordEngineFailure) {
      services_->stores.recordError(tag + ":create_process_async", created.error());
    }
    return base::Fail(created.error());
  }

  const std::string& processID = created->ProcessID;
  facts_.Remember({bundle->FileID, processID},
                  SessionFacts{.uploadName = std::move(spec.factsName),
                               .is2DVector = spec.is2D,
                               .sampleSheetSize = spec.sheetSize,
                               .viewerBytes = std::move(viewerBytes),
                               .bundleFileID = bundle->FileID});

  SaveUploadedSession(ctx, processID, &*bundle, static_cast<int>(created->SolidsCount), created->CreatedAt);
  if (isCompletedStatus(created->Status)) {
    SaveSnapshot(ctx, &client, processID);
  }
  return UploadStarted{.processID = processID, .status = created->Status, .gcodeID = created->GCodeID};
}

void SessionWorkflows::SaveUploadedSession(const base::Ctx& ctx, std::string_view sessionID,
                                           const sessionmeta::UploadedBundle* bundle, int solidCount,
                                           std::string_view createdAt) {
  if (bundle == nullptr || base::TrimSpace(sessionID).empty()) {
    return;
  }
  auto store = services_->stores.MetaStore();
  if (!store) {
    return;
  }
  sessionmeta::SessionRecord rec;
  rec.ProcessID = std::string(sessionID);
  rec.FileID = bundle->FileID;
  rec.FileSHA256 = bundle->SHA256;
  rec.OriginalFilename = bundle->OriginalFilename;
  rec.SolidCount = solidCount;
  rec.Is2DVector = bundle->Is2DVector;
  rec.IsSample = bundle->IsSample;
  rec.CreatedAt = std::string(createdAt);
  rec.Status = "processing";
  // The engine holds the session now: its row is written even when the
  // upload's browser has gone, or the session would be lost to the list.
  if (auto st = (*store)->SaveSessionSnapshot(base::Ctx::WithoutCancel(ctx), rec, bundle->Paths, {}); !st) {
    services_->stores.recordError("session:save_uploaded_bundle", st.error());
  }
}

}  // namespace spindrake::app
