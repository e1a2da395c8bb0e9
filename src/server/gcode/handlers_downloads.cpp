// Generated programs as downloads: a stored G-code record as one program,
// one of its files or a ZIP of them all, and the whole nesting pack
// generated in one step as a ZIP of its stick or sheet programs
// (app::SessionWorkflows). Archives are written as they are sent; the
// programs come from the engine whole before the first byte goes out.

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "app/download_names.h"
#include "app/program_archive.h"
#include "app/session_workflows.h"
#include "base/form.h"
#include "base/zip_stream.h"
#include "server/engine_reply.h"
#include "server/gcode/gcode_handlers.h"
#include "server/gcode/gcode_replies.h"
#include "server/request_safety.h"
#include "vexoapi/api_error.h"

namespace spindrake::server {

namespace {

void sendDownload(httplib::Response& res, app::Download download) {
  res.status = 200;
  res.set_header("Content-Disposition", app::attachmentDisposition(download.name));
  if (!download.isArchive) {
    setContent(res, std::move(download.body), download.contentType);
    return;
  }
  auto files = std::make_shared<std::vector<vexoapi::GCodeFileDetail>>(std::move(download.archive));
  res.set_chunked_content_provider(download.contentType, [files](std::size_t, httplib::DataSink& sink) {
    base::ZipStreamWriter zip([&sink](std::string_view bytes) -> base::Status {
      if (!sink.write(bytes.data(), bytes.size())) {
        return base::Fail("the client has gone");
      }
      return {};
    });
    // Once the headers are out a failure cannot be told; the client has
    // what was written.
    if (!app::writeGCodeArchive(*files, zip)) {
      return false;
    }
    sink.done();
    return true;
  });
}

}  // namespace

void GCodeHandlers::handleDownloadGCode(const HTTPRequest& req, HTTPResponse& res) {
  const base::FormValues query = queryValues(req);
  auto download = sessions_.FetchProgramDownload(
      caller(req), app::ProgramDownloadRequest{.gcodeID = pathBetween(req.path, "/gcode/", "/download"),
                                  .file = base::FormValue(query, "file"),
                                  .zip = base::FormValue(query, "zip") == "true"});
  if (!download) {
    const base::Error& err = download.error();
    if (err.Is(app::ErrProgramIDTooLong)) {
      writePlainError(res, 400, err.message());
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
      caller(req), app::PackArchiveRequest{.sessionID = pathBetween(req.path, "/process/", "/pack/download.zip"),
                              .overrideChuckJawBlock = flag("override_chuck_jaw_block"),
                              .overrideSteadyRestPause = flag("override_steady_rest_pause")});
  if (!download) {
    const base::Error& err = download.error();
    if (err.Is(app::ErrCustomPostLookup)) {
      writeCustomPostFailure(res, err);
    } else {
      writeGCodeGenerationFailure(res, req, core().diag, err);
    }
    return;
  }
  sendDownload(res, std::move(*download));
}

}  // namespace spindrake::server
