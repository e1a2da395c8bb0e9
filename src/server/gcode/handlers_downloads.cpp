// Generated programs as downloads: a stored G-code record as one program,
// one of its files or a ZIP of them all, and the whole nesting pack
// generated in one step as a ZIP of its stick or sheet programs
// (app::SessionWorkflows). Archives are built whole before the first byte
// goes out, so a client never gets a valid-looking archive with programs
// missing.

#include <httplib.h>

#include <string>

#include "app/download_names.h"
#include "app/session_workflows.h"
#include "base/form.h"
#include "server/engine_reply.h"
#include "server/gcode/gcode_handlers.h"
#include "server/gcode/gcode_replies.h"
#include "server/request_safety.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"

namespace spindrake::server {

namespace {

void sendDownload(httplib::Response& res, app::Download download) {
  res.status = 200;
  res.set_header("Content-Disposition", app::attachmentDisposition(download.name));
  res.set_content(std::move(download.body), download.contentType);
}

void archiveFailure(httplib::Response& res, const base::Error& err) {
  writePlainError(res, 500, "Failed to create G-code archive: " + err.message());
}

}  // namespace

void GCodeHandlers::handleDownloadGCode(const HTTPRequest& req, HTTPResponse& res) {
  const base::FormValues query = queryValues(req);
  auto download = sessions_.FetchProgramDownload(
      base::Ctx::Background(), clientFor(req),
      app::ProgramDownloadRequest{.gcodeID = pathBetween(req.path, "/gcode/", "/download"),
                                  .file = base::FormValue(query, "file"),
                                  .zip = base::FormValue(query, "zip") == "true"});
  if (!download) {
    const base::Error& err = download.error();
    if (err.Is(app::ErrArchive)) {
      archiveFailure(res, err);
    } else if (const auto* api = base::As<vexoapi::APIError>(err);
               api != nullptr && api->StatusCode >= 100 && api->StatusCode <= 599) {
      writePlainError(res, static_cast<int>(api->StatusCode), api->Message);
    } else {
      writePlainError(res, 404, err.message());
    }
    return;
  }
  sendDownload(res, std::move(*download));
}

void GCodeHandlers::handleDownloadPackZip(const HTTPRequest& req, HTTPResponse& res) {
  const base::FormValues query = queryValues(req);
  auto flag = [&](std::string_view key) {
    const std::string v = base::FormValue(query, key);
    return v == "true" || v == "1";
  };
  auto download = sessions_.FetchPackArchive(
      base::Ctx::Background(), clientFor(req),
      app::PackArchiveRequest{.sessionID = pathBetween(req.path, "/process/", "/pack/download.zip"),
                              .overrideChuckJawBlock = flag("override_chuck_jaw_block"),
                              .overrideSteadyRestPause = flag("override_steady_rest_pause")});
  if (!download) {
    const base::Error& err = download.error();
    if (err.Is(app::ErrCustomPostLookup)) {
      writeCustomPostFailure(res, err);
    } else if (err.Is(app::ErrArchive)) {
      archiveFailure(res, err);
    } else {
      writeGCodeGenerationFailure(res, req, core().diag, err);
    }
    return;
  }
  sendDownload(res, std::move(*download));
}

}  // namespace spindrake::server
