#pragma once

// The web server's side of session persistence: the engine client's
// hydrator, the snapshot stored after every change a handler makes, and the
// first row stored when an upload has been accepted. None of them fails its
// caller; failures go to the diagnostic ring.

#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"

namespace spindrake::vexoapi {
class VexoClient;
}
namespace spindrake::sessionmeta {
struct UploadedBundle;
}

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::server {

class Server;

// Installs on the shared engine client the hydrator that re-sends a
// session's stored snapshot, bound to that shared client.
void configureClientHydrator(Server& server);

// After a change of the session succeeded: stores the engine's fresh
// snapshot. `client` is the caller's per-request copy (may be null).
void persistSessionSnapshot(Server& server, const base::Ctx& ctx, const vexoapi::VexoClient* client,
                            std::string_view sessionID);

// Once the engine accepted a new session: its row with status "processing",
// the bundle's files and the engine's solid count and creation time.
void persistSessionUploadedBundle(Server& server, const base::Ctx& ctx, std::string_view sessionID,
                                  const sessionmeta::UploadedBundle* bundle, int solidCount,
                                  std::string_view createdAt);

// The session id of a delete path ("/api/sessions/ID", "/api/process/ID",
// "/process/ID", one trailing slash allowed).
std::optional<std::string> extractSessionDeleteID(std::string_view path);

// DELETE of a session: its rows and bundle from the store, then the
// engine's copy; 400 {"error": "Invalid session ID"} for a path without an
// id, 500 with the error's text when the store fails.
void serveDeleteSession(Server& server, const httplib::Request& req, httplib::Response& res);

}  // namespace spindrake::server
