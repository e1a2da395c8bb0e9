// The workflows that need no file of their own: the 3D viewer's model, the
// snapshot after a change, and a session's deletion.

#include "app/session_workflows.h"

#include "app/services.h"
#include "app/upload_files.h"
#include "base/files.h"
#include "base/text_space.h"
#include "platform/os.h"
#include "sessionmeta/store.h"
#include "vexoapi/client.h"

namespace spindrake::app {

SessionWorkflows::SessionWorkflows(std::shared_ptr<Services> services)
    : services_(std::move(services)), programs_(std::make_shared<ProgramCache>()) {
  // Weak: the services may outlive these workflows.
  std::weak_ptr<ProgramCache> programs = programs_;
  std::weak_ptr<KeptUntilDropped<base::Json>> metadata = metadata_;
  std::weak_ptr<KeptUntilDropped<OpenedRecord>> opened = opened_;
  services_->sessionStore.AddSessionChangeListener([programs, metadata, opened](std::string_view id) {
    if (auto p = programs.lock()) {
      p->ForgetSession(id);
    }
    const std::string pid(id);
    if (auto m = metadata.lock()) {
      m->drop(pid);
    }
    if (auto o = opened.lock()) {
      o->drop(pid);
    }
  });
}

base::Result<ViewerModel> SessionWorkflows::LoadViewerModel(const Caller& caller, const std::string& id) {
  const base::Ctx& ctx = caller.ctx;
  // A drawing found on the way is remembered, so the next ask answers at once.
  auto drawing = [&] {
    facts_.MarkVector(id);
    return ViewerModel{.is2DVector = true, .step = nullptr};
  };
  // Whatever is served is STEP: an archive (a bundle, or a sample kept whole)
  // gives its first STEP entry, as the upload keeps it.
  auto keep = [&](std::string step) {
    auto shared = std::make_shared<const std::string>(std::move(step));
    facts_.KeepViewerBytes(id, shared);
    return ViewerModel{.is2DVector = false, .step = std::move(shared)};
  };
  if (id.empty()) {
    return base::Fail(base::Error(ErrNoViewerModel));
  }
  if (facts_.Is2DVector(id)) {
    return ViewerModel{.is2DVector = true, .step = nullptr};
  }
  if (auto held = facts_.ViewerBytes(id)) {
    if (is2DVectorBytes("", *held)) {
      return drawing();
    }
    if (auto entry = stepEntryOfUpload("", *held)) {
      return keep(std::move(*entry));
    }
    return ViewerModel{.is2DVector = false, .step = std::move(held)};
  }

  // After a restart, once evicted, or for an upload that came as a file:
  // the stored upload, for a file id or the session's own bundle.
  std::string bundleID = id;
  if (auto facts = facts_.Find(id); facts && !facts->bundleFileID.empty()) {
    bundleID = facts->bundleFileID;
  }
  if (auto store = services_->stores.MetaStore()) {
    if (auto primary = (*store)->OpenPrimaryFile(bundleID); primary && primary->Size > 0) {
      const std::string& name = primary->OriginalFilename;
      // Only an archive needs the whole file to find its model in.
      if (primary->Size > kMostViewerBytesHeld) {
        if (auto head = base::ReadFileAt(primary->File.get(), 0, 1024); head && !looksLikeZip(name, *head)) {
          if (is2DVectorBytes(name, *head)) {
            return drawing();
          }
          return ViewerModel{.is2DVector = false,
                             .step = nullptr,
                             .file = std::make_shared<const base::UniqueFd>(std::move(primary->File)),
                             .fileSize = primary->Size};
        }
      }
      if (auto data = base::ReadOpenFile(primary->File.get(), name); data && !data->empty()) {
        if (is2DVectorBytes(name, *data)) {
          return drawing();
        }
        return keep(takeStepBytesFromUpload(name, std::move(*data)));
      }
    }
  }

  // A process id: the engine knows the session and its model.
  auto engine = services_->stores.engine().clientFor(caller);
  if (!engine) {
    return base::Fail(base::Error(ErrNoViewerModel));
  }
  const vexoapi::VexoClient& client = *engine;
  if (auto detail = client.GetProcessDetail(ctx, id); detail && detail->Is2DVector) {
    return drawing();
  }
  auto bytes = client.GetProcessCADBytes(ctx, id);
  if (!bytes || bytes->empty()) {
    bytes = client.GetFileBytes(ctx, id);
    if (!bytes || bytes->empty()) {
      return base::Fail(base::Error(ErrNoViewerModel));
    }
  }
  if (is2DVectorBytes("", *bytes)) {
    return drawing();
  }
  return keep(takeStepBytesFromUpload(id, std::move(*bytes)));
}

void SessionWorkflows::SaveSnapshot(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                    std::string_view sessionID, bool onlyIfChanged) {
  const std::string id(base::TrimSpace(sessionID));
  if (id.empty()) {
    return;
  }
  if (auto st = services_->sessionStore.PersistSnapshotAfterChange(ctx, client, id, onlyIfChanged); !st) {
    services_->stores.recordError("session:persist_snapshot", st.error());
  }
}

void SessionWorkflows::SaveFinishedSnapshot(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                            std::string_view sessionID) {
  const std::string id(base::TrimSpace(sessionID));
  if (id.empty()) {
    return;
  }
  if (auto st = services_->sessionStore.PersistFinishedSessionSnapshot(ctx, client, id); !st) {
    services_->stores.recordError("session:persist_snapshot", st.error());
  }
}

base::Status SessionWorkflows::DeleteSession(const Caller& caller, std::string_view sessionID) {
  const base::Ctx& ctx = caller.ctx;
  auto engine = services_->stores.engine().clientFor(caller);
  const vexoapi::VexoClient* client = engine ? &*engine : nullptr;
  // The upload's file id may hold a record of its own (one made after a
  // restart, say): it goes with the session too.
  std::string fileID;
  if (auto store = services_->stores.MetaStore()) {
    if (auto rec = (*store)->GetSessionSnapshot(ctx, base::TrimSpace(sessionID))) {
      fileID = rec->FileID;
    }
  }
  const std::string pid(base::TrimSpace(sessionID));
  metadata_->drop(pid);
  opened_->drop(pid);
  afterPrograms_.Drop(pid);
  auto deleted = services_->sessionStore.DeleteSession(ctx, client, sessionID);
  metadata_->drop(pid);
  opened_->drop(pid);
  if (!deleted) {
    services_->stores.recordError("session:delete", deleted.error());
    return deleted;
  }
  facts_.Forget(sessionID);
  if (!fileID.empty()) {
    facts_.Forget(fileID);
  }
  platform::ReleaseFreeMemory();
  return {};
}

}  // namespace spindrake::app
