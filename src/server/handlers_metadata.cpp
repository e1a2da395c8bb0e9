// Session metadata endpoints (free text pairs of a session, kept in the
// session store) and the two pop-out window pages. Neither touches the
// engine.

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/form.h"
#include "base/json.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/metadata_payload.h"
#include "server/request_safety.h"
#include "server/server.h"
#include "server/session_store_access.h"
#include "sessionmeta/store.h"

namespace spindrake::server {

namespace {

// 1 MiB: a body of 1048576 bytes is accepted, one of 1048577 is refused.
constexpr std::size_t kMetadataBodyLimit = std::size_t{1} << 20;
constexpr std::string_view kStoreUnavailable = "session metadata store unavailable";

// Shared by the read and the update handler, so both answer in the same shape.
void writeMetadata(httplib::Response& res, const std::string& id, const SessionMetadata& metadata) {
  res.status = 200;
  res.set_content(base::DumpJSONForHTML(base::Json{{"process_id", id}, {"metadata", metadata}}) + "\n",
                  "application/json");
}

// Returned only when both parts are there, so callers use the store without a null check. The
// shared pointer keeps the store alive for as long as the handler works with it.
struct MetadataTarget {
  std::string id;
  std::shared_ptr<sessionmeta::Store> store;
};

// The session named by the path and the store; or the refusal written.
std::optional<MetadataTarget> metadataTarget(Server& server, const httplib::Request& req, httplib::Response& res,
                                             std::string_view storeTag) {
  // Checked before the store is opened, so a bad path gets its 400 even while the store is
  // unavailable.
  auto id = extractProcessIDFromMetadataPath(req.path);
  if (!id) {
    writePlainError(res, 400, "Invalid process ID");
    return std::nullopt;
  }
  auto store = ensureMetaStore(server);
  if (!store) {
    // The tag comes from the caller, which lets the diagnostics tell a failed read from a failed
    // update.
    server.recordDiagError(storeTag, base::Error(std::string(kStoreUnavailable)));
    writePlainError(res, 500, kStoreUnavailable);
    return std::nullopt;
  }
  return MetadataTarget{std::move(*id), std::move(store)};
}

}  // namespace

// An empty target means metadataTarget has already written the refusal, so the handler just
// returns.
void Server::handleGetSessionMetadata(const HTTPRequest& req, HTTPResponse& res) {
  auto target = metadataTarget(*this, req, res, "metadata:get_store");
  if (!target) {
    return;
  }
  // These names refer into `target`, which must stay in place until the answer is written.
  const auto& [id, store] = *target;
  auto metadata = store->GetMetadata(base::Ctx::Background(), id);
  if (!metadata) {
    recordDiagError("metadata:get", metadata.error());
    writePlainError(res, 500, "Failed to load session metadata: " + metadata.error().message());
    return;
  }
  writeMetadata(res, id, *metadata);
}

// Checks size and JSON before touching the stored pairs, saves, then reads them back for the
// answer. A refused body therefore changes nothing in the store.
void Server::handleUpdateSessionMetadata(const HTTPRequest& req, HTTPResponse& res) {
  auto target = metadataTarget(*this, req, res, "metadata:update_store");
  if (!target) {
    return;
  }
  const auto& [id, store] = *target;
  // The router hands over one byte past the limit, so a longer body shows.
  if (req.body.size() > kMetadataBodyLimit) {
    const base::Error err("http: request body too large");
    recordDiagError("metadata:update_read_body", err);
    writePlainError(res, 400, "Failed to read request body: " + err.message());
    return;
  }
  // Decoded in full before SetMetadata is called; a malformed body ends here with a 400.
  auto metadata = decodeMetadataPayload(req.body);
  if (!metadata) {
    recordDiagError("metadata:update_decode_json", metadata.error());
    writePlainError(res, 400, "Invalid metadata JSON: " + metadata.error().message());
    return;
  }
  // A background context, not the request's: a client that goes away does not cancel the save or
  // the read after it.
  const base::Ctx ctx = base::Ctx::Background();
  if (auto set = store->SetMetadata(ctx, id, *metadata); !set) {
    recordDiagError("metadata:update_set", set.error());
    writePlainError(res, 500, "Failed to save session metadata: " + set.error().message());
    return;
  }
  // The answer shows what the store holds, not what the client sent. If this read fails the client
  // gets a 500 although the save has succeeded, so a 500 does not prove that nothing changed.
  auto stored = store->GetMetadata(ctx, id);
  if (!stored) {
    recordDiagError("metadata:update_reload", stored.error());
    writePlainError(res, 500, "Failed to reload session metadata: " + stored.error().message());
    return;
  }
  writeMetadata(res, id, *stored);
}

namespace {

// The pop-out pages name their session by the query alone; the id is only
// ever written into the page, escaped by the template.
void renderPopout(Server& server, const httplib::Request& req, httplib::Response& res, std::string_view page,
                  std::string_view tag, std::string_view failure) {
  // Checked apart from rendering so that a page that was not loaded gets its own message; it is
  // not recorded as a diagnostic.
  if (!server.templates().Has(page)) {
    writePlainError(res, 500, "Server templates unavailable");
    return;
  }
  // Trimmed, so " a1 " names the session a1.
  const std::string id(base::TrimSpace(base::FormValue(queryValues(req), "process_id")));
  auto html = server.renderToString(page, base::Json{{"ProcessID", id}});
  if (!html) {
    // The error's detail goes to the diagnostics only; the client sees the fixed text given by the
    // caller.
    server.recordDiagError(tag, html.error());
    writePlainError(res, 500, failure);
    return;
  }
  res.status = 200;
  res.set_content(std::move(*html), "text/html; charset=utf-8");
}

}  // namespace

// The page name must match a loaded template, or renderPopout answers 500.
void Server::handleOverviewWindow(const HTTPRequest& req, HTTPResponse& res) {
  renderPopout(*this, req, res, "overview_window.html", "handleOverviewWindow", "Failed to render overview window");
}

void Server::handleGCodeWindow(const HTTPRequest& req, HTTPResponse& res) {
  renderPopout(*this, req, res, "gcode_window.html", "handleGCodeWindow", "Failed to render G-Code window");
}

}  // namespace spindrake::server
