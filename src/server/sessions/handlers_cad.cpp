// The model bytes the 3D viewer loads for a session or an upload
// (app::SessionWorkflows::LoadViewerModel); 204 for 2D drawings, which have
// no model to show.

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "app/session_workflows.h"
#include "server/http_server.h"
#include "server/sessions/session_handlers.h"

namespace spindrake::server {

namespace {

// "/cad/{id}" or "/process/{id}/cad"; empty when neither.
std::string cadRequestID(std::string_view path) {
  constexpr std::string_view kCAD = "/cad/";
  constexpr std::string_view kProcess = "/process/";
  constexpr std::string_view kSuffix = "/cad";
  if (path.starts_with(kCAD)) {
    return std::string(path.substr(kCAD.size()));
  }
  if (path.starts_with(kProcess) && path.ends_with(kSuffix) && path.size() > kProcess.size() + kSuffix.size()) {
    return std::string(path.substr(kProcess.size(), path.size() - kProcess.size() - kSuffix.size()));
  }
  return {};
}

// Sent from the buffer the session's facts hold, not from a copy: a model
// can be hundreds of megabytes.
void serveBytes(httplib::Response& res, std::shared_ptr<const std::string> bytes) {
  res.status = 200;
  res.set_header("Cache-Control", "private, max-age=3600");
  SetSharedContent(res, std::move(bytes), "application/octet-stream");
}

void noModel(httplib::Response& res) {
  res.status = 204;
  res.body.clear();
  res.set_header("Content-Length", "0");
}

void noBytes(httplib::Response& res) {
  res.status = 404;
  res.set_content("CAD model bytes not found in cache\n", "text/plain; charset=utf-8");
}

}  // namespace

void SessionHandlers::handleCADFile(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = cadRequestID(req.path);
  if (id.empty()) {
    noBytes(res);
    return;
  }
  auto model = sessions_.LoadViewerModel(caller(req), id);
  if (!model) {
    noBytes(res);
    return;
  }
  if (model->is2DVector) {
    noModel(res);
    return;
  }
  if (model->file) {
    res.status = 200;
    res.set_header("Cache-Control", "private, max-age=3600");
    SetFileContent(res, std::move(model->file), model->fileSize, "application/octet-stream");
    return;
  }
  serveBytes(res, std::move(model->step));
}

}  // namespace spindrake::server
