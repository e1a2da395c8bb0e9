// Session metadata endpoints (free text pairs of a session, kept in the
// session store) and the two pop-out window pages. Neither touches the
// engine.

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/session_store.h"
#include "app/session_workflows.h"
#include "base/form.h"
#include "base/json.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/sessions/metadata_payload.h"
#include "server/request_safety.h"
#include "server/sessions/session_handlers.h"
#include "web/template/template.h"

namespace spindrake::server {

namespace {

// Serves a session's metadata and the pop-out pages. Both metadata handlers start in
// metadataTarget, which yields the session id or has already answered with an error, then call
// sessionStore_ and finish in writeMetadata, so a read and a save reply in the same shape. An
// update checks the body's size and decodes it before the store sees anything. The pop-out
// handlers share renderPopout and use no store.
constexpr std::size_t kMetadataBodyLimit = std::size_t{1} << 20;
constexpr std::string_view kStoreUnavailable = "session metadata store unavailable";

void writeMetadata(httplib::Response& res, const std::string& id, const SessionMetadata& metadata) {
  res.status = 200;
  res.set_content(base::DumpJSONForHTML(base::Json{{"process_id", id}, {"metadata", metadata}}) + "\n",
                  "application/json");
}

}  // namespace

// An empty result means the error reply is already written, so the caller must return without
// touching res. The path is checked before the store, so a bad id answers 400 even while the store
// is down. storeTag tells the diagnostic entries of the calling handlers apart.
std::optional<std::string> SessionHandlers::metadataTarget(const HTTPRequest& req, HTTPResponse& res,
                                                           std::string_view storeTag) {
  auto id = extractProcessIDFromMetadataPath(req.path);
  if (!id) {
    writePlainError(res, 400, "Invalid process ID");
    return std::nullopt;
  }
  if (!sessionStore_.SessionStoreReady()) {
    recordDiagError(storeTag, base::Error(std::string(kStoreUnavailable)));
    writePlainError(res, 500, kStoreUnavailable);
    return std::nullopt;
  }
  return id;
}

void SessionHandlers::handleGetSessionMetadata(const HTTPRequest& req, HTTPResponse& res) {
  auto id = metadataTarget(req, res, "metadata:get_store");
  if (!id) {
    return;
  }
  auto metadata = sessionStore_.SessionMetadata(requestCtx(req), *id);
  if (!metadata) {
    recordDiagError("metadata:get", metadata.error());
    writePlainError(res, 500, "Failed to load session metadata: " + metadata.error().message());
    return;
  }
  writeMetadata(res, *id, *metadata);
}

void SessionHandlers::handleUpdateSessionMetadata(const HTTPRequest& req, HTTPResponse& res) {
  auto id = metadataTarget(req, res, "metadata:update_store");
  if (!id) {
    return;
  }
  // The router hands over one byte past the limit, so a longer body shows.
  if (req.body.size() > kMetadataBodyLimit) {
    // A body of exactly 1048576 bytes passes; one of 1048577 ends here.
    const base::Error err("http: request body too large");
    recordDiagError("metadata:update_read_body", err);
    writePlainError(res, 400, "Failed to read request body: " + err.message());
    return;
  }
  auto metadata = decodeMetadataPayload(req.body);
  if (!metadata) {
    recordDiagError("metadata:update_decode_json", metadata.error());
    writePlainError(res, 400, "Invalid metadata JSON: " + metadata.error().message());
    return;
  }
  auto stored = sessionStore_.UpdateSessionMetadata(requestCtx(req), *id, *metadata);
  // An unknown session is the caller's mistake, so it answers 404 and leaves no diagnostic entry,
  // unlike the two failures below.
  if (!stored && stored.error().Is(app::ErrUnknownSession)) {
    writePlainError(res, 404, "Session not found");
    return;
  }
  if (!stored && stored.error().Is(app::ErrMetadataNotSaved)) {
    recordDiagError("metadata:update_set", stored.error());
    writePlainError(res, 500, "Failed to save session metadata: " + stored.error().message());
    return;
  }
  // Every error that is neither of the two kinds above is reported as a failed reload, so a new
  // error kind in the store needs its own branch before this one.
  if (!stored) {
    recordDiagError("metadata:update_reload", stored.error());
    writePlainError(res, 500, "Failed to reload session metadata: " + stored.error().message());
    return;
  }
  // The reply carries what the store returned, not the pairs that were sent.
  writeMetadata(res, *id, *stored);
}

namespace {

}  // namespace

// The pop-out pages name their session by the query alone; the id is only
// ever written into the page, escaped by the template.
void SessionHandlers::renderPopout(const HTTPRequest& req, HTTPResponse& res, std::string_view page,
                                   std::string_view tag, std::string_view failure) {
  // Checked ahead of rendering so that an absent template gets its own message instead of the
  // caller's failure text.
  if (!templates().Has(page)) {
    writePlainError(res, 500, "Server templates unavailable");
    return;
  }
  // The id is trimmed but not looked up, so a page opens even for an id that names no session.
  const std::string id(base::TrimmedCopy(base::FormValue(queryValues(req), "process_id")));
  auto html = renderToString(page, base::Json{{"ProcessID", id}});
  // Rendering into a string first leaves res untouched until the page is complete, so a failure
  // can still answer with a plain 500.
  if (!html) {
    recordDiagError(tag, html.error());
    writePlainError(res, 500, failure);
    return;
  }
  res.status = 200;
  setContent(res, std::move(*html), "text/html; charset=utf-8");
}

void SessionHandlers::handleOverviewWindow(const HTTPRequest& req, HTTPResponse& res) {
  renderPopout(req, res, "overview_window.html", "handleOverviewWindow", "Failed to render overview window");
}

// Differs from the overview window only in template, diagnostic tag and failure text.
void SessionHandlers::handleGCodeWindow(const HTTPRequest& req, HTTPResponse& res) {
  renderPopout(req, res, "gcode_window.html", "handleGCodeWindow", "Failed to render G-Code window");
}

}  // namespace spindrake::server
