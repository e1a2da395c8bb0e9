// The model bytes the 3D viewer loads for a session or an upload: from the
// file cache, else the stored bundle, else the engine; 204 for 2D drawings,
// which have no model to show.

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>

#include "server/http_server_impl.h"
#include "server/server.h"
#include "server/session_store_access.h"
#include "server/upload.h"
#include "sessionmeta/store.h"
#include "vexoapi/client.h"
#include "vexoapi/records_session.h"

namespace spindrake::server {

namespace {

constexpr std::string_view kVectorKeyPrefix = "2d_vector:";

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

void serveBytes(httplib::Response& res, std::string bytes) {
  res.status = 200;
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Cache-Control", "private, max-age=3600");
  res.set_content(std::move(bytes), "application/octet-stream");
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

void Server::handleCADFile(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = cadRequestID(req.path);
  FileCache& cache = fileCache();
  // A drawing found on the way is remembered, so the next ask answers at once.
  auto answer2D = [&] {
    cache.Store(std::string(kVectorKeyPrefix) + id, true);
    noModel(res);
  };
  // Whatever is served is STEP: an archive (a bundle, or a sample cached
  // whole) gives its first STEP entry, as the upload caches it.
  auto cacheAndServe = [&](std::string_view name, std::string bytes) {
    std::string step = extractStepBytesFromUpload(name, bytes);
    cache.StoreBytes(id, step);
    serveBytes(res, std::move(step));
  };
  if (id.empty()) {
    noBytes(res);
    return;
  }

  if (cache.LoadFlag(std::string(kVectorKeyPrefix) + id)) {
    noModel(res);
    return;
  }
  if (auto cached = cache.LoadBytes(id)) {
    if (is2DVectorBytes("", *cached)) {
      answer2D();
      return;
    }
    std::string step = extractStepBytesFromUpload("", *cached);
    if (step.size() != cached->size()) {
      cache.StoreBytes(id, step);
    }
    serveBytes(res, std::move(step));
    return;
  }

  // After a restart, or once evicted: the stored upload, for a file id.
  if (auto store = ensureMetaStore(*this)) {
    if (auto primary = store->ReadPrimaryFileBytes(id); primary && !primary->Data.empty()) {
      if (is2DVectorBytes(primary->OriginalFilename, primary->Data)) {
        answer2D();
        return;
      }
      cacheAndServe(primary->OriginalFilename, std::move(primary->Data));
      return;
    }
  }

  // A process id: the engine knows the session and its model.
  const vexoapi::VexoClient client = clientFor(requestViewOf(req));
  if (auto detail = client.GetProcessDetail(id); detail && detail->Is2DVector) {
    answer2D();
    return;
  }
  auto bytes = client.GetProcessCADBytes(id);
  if (!bytes || bytes->empty()) {
    bytes = client.GetFileBytes(id);
    if (!bytes || bytes->empty()) {
      noBytes(res);
      return;
    }
  }
  if (is2DVectorBytes("", *bytes)) {
    answer2D();
    return;
  }
  cacheAndServe(id, std::move(*bytes));
}

}  // namespace spindrake::server
