// Generated programs as downloads: a stored G-code record as one program,
// one of its files or a ZIP of them all, and the whole nesting pack
// generated in one step as a ZIP of its stick or sheet programs
// (app::SessionWorkflows), which keeps them: a download sends bytes held
// in memory, as a file server sends a file.

#include <httplib.h>

#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "app/download_names.h"
#include "app/session_workflows.h"
#include "base/form.h"
#include "base/text_space.h"
#include "server/http_server.h"
#include "server/engine_reply.h"
#include "server/gcode/gcode_handlers.h"
#include "server/gcode/gcode_replies.h"
#include "server/request_safety.h"
#include "vexoapi/api_error.h"

namespace spindrake::server {

namespace {

// Whether an If-None-Match list names the ETag (weakly, as the header
// compares), or is "*".
bool noneMatchNames(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view tag = base::TrimSpace(header.substr(0, comma));
    if (tag == "*") {
      return true;
    }
    if (tag.starts_with("W/")) {
      tag.remove_prefix(2);
    }
    if (tag == etag) {
      return true;
    }
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
  }
  return false;
}

// Sent as a file server sends a file: with its ETag, 304 when the browser
// has these bytes, and a range of them when asked (the server cuts it).
void sendDownload(const httplib::Request& req, httplib::Response& res, app::Download download) {
  res.set_header("ETag", download.etag);
  if (auto it = req.headers.find("If-None-Match"); it != req.headers.end() && !download.etag.empty() &&
                                                    noneMatchNames(it->second, download.etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Content-Disposition", app::attachmentDisposition(download.name));
  SetSharedContent(res, std::move(download.body), download.contentType);
}

app::ProgramDownloadRequest programRequestOf(const httplib::Request& req) {
  const base::FormValues query = queryValues(req);
  return app::ProgramDownloadRequest{.gcodeID = pathBetween(req.path, "/gcode/", "/download"),
                                     .file = base::FormValue(query, "file"),
                                     .zip = base::FormValue(query, "zip") == "true"};
}

app::PackArchiveRequest packRequestOf(const httplib::Request& req) {
  const base::FormValues query = queryValues(req);
  auto flag = [&](std::string_view key) {
    const std::string v = base::FormValue(query, key);
    return v == "true" || v == "1";
  };
  return app::PackArchiveRequest{.sessionID = pathBetween(req.path, "/process/", "/pack/download.zip"),
                                 .overrideChuckJawBlock = flag("override_chuck_jaw_block"),
                                 .overrideSteadyRestPause = flag("override_steady_rest_pause")};
}

// The kept download found for the request the I/O thread answers next
// (PinKeptDownload, then handleDownloadGCode on the same thread), so that a
// change of the session in between cannot send it to the engine there.
struct PinnedDownload {
  const httplib::Request* request = nullptr;
  std::string target;  // and what it asked for, should the address come again
  std::optional<app::Download> download;
};
thread_local PinnedDownload pinned;

std::optional<app::Download> takePinned(const httplib::Request& req) {
  if (pinned.request != &req || pinned.target != req.target) {
    return std::nullopt;
  }
  return std::exchange(pinned, {}).download;
}

}  // namespace

bool GCodeHandlers::PinKeptDownload(const HTTPRequest& req) {
  // Whatever an earlier request left here (one refused before its handler)
  // is not this one's.
  pinned = {};
  if (req.method != "GET" && req.method != "HEAD") {
    return false;
  }
  std::optional<app::Download> download;
  if (req.path.starts_with("/gcode/") && req.path.ends_with("/download")) {
    download = sessions_.KeptProgramDownload(programRequestOf(req));
  } else if (req.path.starts_with("/process/") && req.path.ends_with("/pack/download.zip")) {
    download = sessions_.KeptPackArchive(packRequestOf(req));
  }
  if (!download) {
    return false;
  }
  pinned = PinnedDownload{.request = &req, .target = req.target, .download = std::move(download)};
  return true;
}

void GCodeHandlers::handleDownloadGCode(const HTTPRequest& req, HTTPResponse& res) {
  if (auto kept = takePinned(req)) {
    sendDownload(req, res, std::move(*kept));
    return;
  }
  auto download = sessions_.FetchProgramDownload(caller(req), programRequestOf(req));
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
  sendDownload(req, res, std::move(*download));
}

void GCodeHandlers::handleDownloadPackZip(const HTTPRequest& req, HTTPResponse& res) {
  if (auto kept = takePinned(req)) {
    sendDownload(req, res, std::move(*kept));
    return;
  }
  auto download = sessions_.FetchPackArchive(caller(req), packRequestOf(req));
  if (!download) {
    const base::Error& err = download.error();
    if (err.Is(app::ErrCustomPostLookup)) {
      writeCustomPostFailure(res, err);
    } else {
      writeGCodeGenerationFailure(res, req, core().diag, err);
    }
    return;
  }
  sendDownload(req, res, std::move(*download));
}

}  // namespace spindrake::server
