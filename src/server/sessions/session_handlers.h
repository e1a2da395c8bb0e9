#pragma once

// Sessions: the start page, uploads and the sample upload, the session page,
// the 3D viewer's model, example files, the pop-out windows, session metadata,
// the recent-sessions list and deletion.

#include <optional>
#include <string>
#include <string_view>

#include "server/handler_area.h"

namespace spindrake::app {
class EngineRequests;
class SessionStore;
class SessionWorkflows;
struct UploadSessionSpec;
}  // namespace spindrake::app

namespace spindrake::server {

class SessionView;
class SignInState;

class SessionHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::SessionWorkflows& sessions;
    app::SessionStore& sessionStore;
    const app::EngineRequests& engineRequests;
    const SessionView& view;
    SignInState& signIn;
    std::string examplesDir;
  };
  explicit SessionHandlers(const Deps& deps)
      : HandlerArea(deps.core),
        sessions_(deps.sessions),
        sessionStore_(deps.sessionStore),
        engineRequests_(deps.engineRequests),
        view_(deps.view),
        signIn_(deps.signIn),
        examplesDir_(deps.examplesDir) {}

  // Pages and windows (handlers_index.cpp, handlers_session.cpp,
  // handlers_metadata.cpp)
  void handleIndex(const HTTPRequest& req, HTTPResponse& res);
  void handleProcessDetail(const HTTPRequest& req, HTTPResponse& res);
  void handleOverviewWindow(const HTTPRequest& req, HTTPResponse& res);
  void handleGCodeWindow(const HTTPRequest& req, HTTPResponse& res);
  // The markup of a start-page dialog, fetched when its control first opens it.
  void handleDialog(const HTTPRequest& req, HTTPResponse& res);
  // Uploads and the files of a session (handlers_upload_process.cpp,
  // handlers_examples.cpp, handlers_cad.cpp)
  void handleUpload(const HTTPRequest& req, HTTPResponse& res);
  void handleUploadSample(const HTTPRequest& req, HTTPResponse& res);
  void handleGetExampleFile(const HTTPRequest& req, HTTPResponse& res);
  void handleCADFile(const HTTPRequest& req, HTTPResponse& res);
  // Metadata, recent sessions and deletion (handlers_metadata.cpp,
  // handlers_recent_sessions.cpp)
  void handleGetSessionMetadata(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateSessionMetadata(const HTTPRequest& req, HTTPResponse& res);
  void handleListRecentSessions(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteSession(const HTTPRequest& req, HTTPResponse& res);

 private:
  // The status fragment's stage while the engine ingests the upload.
  struct UploadStage {
    std::string currentStage;
    std::string description;
  };
  // Starts the session (app::SessionWorkflows::StartUploadSession) and
  // answers the status fragment, or the refusal.
  void startUploadSession(const HTTPRequest& req, HTTPResponse& res, app::UploadSessionSpec spec,
                          const UploadStage& stage);
  // The session id of a metadata path, once the store can be opened; or the
  // refusal written.
  std::optional<std::string> metadataTarget(const HTTPRequest& req, HTTPResponse& res, std::string_view storeTag);
  void renderPopout(const HTTPRequest& req, HTTPResponse& res, std::string_view page, std::string_view tag,
                    std::string_view failure);

  app::SessionWorkflows& sessions_;
  app::SessionStore& sessionStore_;
  const app::EngineRequests& engineRequests_;
  const SessionView& view_;
  SignInState& signIn_;
  std::string examplesDir_;
};

}  // namespace spindrake::server
