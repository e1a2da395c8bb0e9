/*
 * Keeps the stored sessions in step with the engine through the services object the server hands
 * out. Snapshots and upload rows go in, and a delete takes them out again. The two persisting
 * functions return quietly when they have nothing to work with, and a store error is only
 * recorded, so the handler's own answer stands. A delete runs from the URL to an id, then to the
 * services, and reaches the file cache last.
 */
#include "server/persistence_hooks.h"

#include <httplib.h>

#include <array>

#include "base/json.h"
#include "base/text_space.h"
#include "server/http_server_impl.h"
#include "server/server.h"
#include "sessionmeta/store.h"
#include "vexoapi/client.h"

namespace spindrake::server {

void configureClientHydrator(Server& server) {
  // Tested before ensureServices, so a server without an engine client never asks for the services
  // here.
  if (!server.client()) {
    return;
  }
  server.ensureServices()->ConfigureClientHydrator(server.client());
}

void persistSessionSnapshot(Server& server, const base::Ctx& ctx, const vexoapi::VexoClient* client,
                            std::string_view sessionID) {
  // The trimmed id is the one passed on: " abc " is stored under "abc", and a blank id does
  // nothing.
  const std::string id(base::TrimSpace(sessionID));
  if (id.empty()) {
    return;
  }
  if (auto st = server.ensureServices()->PersistSessionSnapshot(ctx, client, id); !st) {
    server.recordDiagError("session:persist_snapshot", st.error());
  }
}

void persistSessionUploadedBundle(Server& server, const base::Ctx& ctx, std::string_view sessionID,
                                  const sessionmeta::UploadedBundle* bundle, int solidCount,
                                  std::string_view createdAt) {
  if (bundle == nullptr || base::TrimSpace(sessionID).empty()) {
    return;
  }
  auto store = server.ensureServices()->MetaStore();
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
  if (auto st = (*store)->SaveSessionSnapshot(ctx, rec, bundle->Paths, {}); !st) {
    server.recordDiagError("session:save_uploaded_bundle", st.error());
  }
}

// "/api/sessions/abc/" gives "abc". "/api/sessions/abc/files" and "/process/" give none, and so
// does "/process/abc//", since only one trailing slash is taken off.
std::optional<std::string> extractSessionDeleteID(std::string_view pathArg) {
  std::string_view path = base::TrimSpace(pathArg);
  for (std::string_view prefix : {"/api/sessions/", "/api/process/", "/process/"}) {
    if (!path.starts_with(prefix)) {
      continue;
    }
    std::string_view rest = path.substr(prefix.size());
    if (rest.ends_with('/')) {
      rest.remove_suffix(1);
    }
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      return std::string(rest);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

void writeJSONError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(base::DumpJSON(base::Json{{"error", std::string(message)}}) + "\n", "application/json");
}

}  // namespace

void serveDeleteSession(Server& server, const httplib::Request& req, httplib::Response& res) {
  auto id = extractSessionDeleteID(req.path);
  if (!id) {
    writeJSONError(res, 400, "Invalid session ID");
    return;
  }
  // Lives in this frame so that the pointer handed to DeleteSession stays valid during the call;
  // it stays empty, and the pointer null, without an engine client.
  std::optional<vexoapi::VexoClient> caller;
  if (server.client()) {
    caller = server.clientFor(requestViewOf(req));
  }
  auto services = server.ensureServices();
  // Runs on a background context, not the request's, so a browser that leaves does not cancel a
  // delete half way.
  if (auto st = services->DeleteSession(base::Ctx::Background(), caller ? &*caller : nullptr, *id); !st) {
    server.recordDiagError("session:delete", st.error());
    writeJSONError(res, 500, st.error().message());
    return;
  }
  // Reached only once the delete succeeded, so a failed one leaves the cached entries usable. For
  // id "abc" the keys are "abc", "filename:abc" and "2d_vector:abc".
  server.fileCache().Delete(*id);
  server.fileCache().Delete("filename:" + *id);
  server.fileCache().Delete("2d_vector:" + *id);
  // Members in this order: "deleted", then "process_id".
  res.status = 200;
  res.set_content("{\"deleted\":true,\"process_id\":" + base::DumpJSON(base::Json(*id)) + "}\n", "application/json");
}

}  // namespace spindrake::server

namespace spindrake::server {

void Server::handleDeleteSession(const HTTPRequest& req, HTTPResponse& res) { serveDeleteSession(*this, req, res); }

}  // namespace spindrake::server
