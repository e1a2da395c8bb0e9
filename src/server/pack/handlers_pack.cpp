// The nesting pack endpoints: the pack panel and its stick pager, the pack
// update with its part and placement overrides, the "select matching" and
// "clear" selections, the remnant outline and its tracing from a photo.
// The changes are session edits (app/session_edits.h).

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_edits.h"
#include "base/form.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/pack/pack_handlers.h"
#include "server/pack/pack_update.h"
#include "server/pack/pack_view.h"
#include "server/pages.h"
#include "server/request_safety.h"
#include "app/engine_requests.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_pack.h"

namespace spindrake::server {

namespace {

using base::Json;

// A path without the prefix comes back unchanged. The result is a view, so the path must outlive
// it.
std::string_view afterProcess(std::string_view path) {
  if (path.starts_with("/process/")) {
    path.remove_prefix(std::string_view("/process/").size());
  }
  return path;
}

// The session id of a path with a tail: up to the first "/".
std::string firstPiece(std::string_view path) {
  // Without a '/' find gives npos and the whole rest is the id: "/process/ab/x" and "/process/ab"
  // both give "ab".
  path = afterProcess(path);
  return std::string(path.substr(0, path.find('/')));
}

// The JSON of a record, made safe for a page, with a line break.
base::Result<std::string> jsonReply(const auto& record) {
  auto text = vexoapi::MarshalJSON(record);
  if (!text) {
    return base::Fail(text.error());
  }
  return base::EscapeJSONForHTML(*text) + "\n";
}

// The record is turned into a JSON value first, so a conversion failure can still be answered with
// a plain 500 before the page is rendered.
void renderPackPanel(const Pages& pages, httplib::Response& res, const vexoapi::PackResponse& pack) {
  auto view = populatePackProfiles(pack);
  auto data = vexoapi::ToJSONValue(*view);
  if (!data) {
    writePlainError(res, 500, data.error().message());
    return;
  }
  pages.render(res, "pack_panel.html", PageRecord{std::move(*data)});
}

// Shared ending of the handlers that answer with the panel: an engine error becomes the failure
// reply, a pack becomes the page.
void answerPack(const Pages& pages, httplib::Response& res, const base::Result<vexoapi::PackResponse>& pack) {
  if (!pack) {
    writeEngineFailure(res, pack.error());
    return;
  }
  renderPackPanel(pages, res, *pack);
}

}  // namespace

// The id comes from the path and the stick from the query. This goes through engineRequests_, not
// edits_, since it only asks for the pack.
void PackHandlers::handleGetPack(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = pathBetween(req.path, "/process/", "/pack");
  answerPack(core().pages, res, engineRequests_.Pack(caller(req), id, packStickIndex(queryValues(req))));
}

// Here the stick is part of the path, not of the query. The path after "/process/" is cut at each
// '/', and "ab/x/y/2" gives piece 0, the id "ab", and piece 3, the stick 2. The two pieces between
// aren't checked.
void PackHandlers::handleSwitchStick(const HTTPRequest& req, HTTPResponse& res) {
  std::vector<std::string_view> pieces;
  std::string_view rest = afterProcess(req.path);
  for (std::size_t at = 0;;) {
    std::size_t slash = rest.find('/', at);
    // The last piece has no slash after it, so it takes the whole rest. Two slashes in a row give
    // an empty piece, which counts towards the four.
    pieces.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) {
      break;
    }
    at = slash + 1;
  }
  if (pieces.size() < 4) {
    writePlainError(res, 400, "Malformed stick switch URL");
    return;
  }
  std::int64_t stick = 0;
  // A stick that isn't a number or doesn't fit in 32 bits isn't an error: it stays 0 and the
  // request goes on.
  if (auto n = base::ParseInt(pieces[3]); n && *n >= INT32_MIN && *n <= INT32_MAX) {
    stick = *n;
  }
  answerPack(core().pages, res, engineRequests_.Pack(caller(req), std::string(pieces[0]), stick));
}

void PackHandlers::handleUpdatePack(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = pathBetween(req.path, "/process/", "/pack");
  const bool json = isJSONRequest(req);
  // With a JSON body the form fields, the stick index among them, come from the query, while the
  // body goes to buildPackUpdateRequest as it is.
  base::FormValues form = json ? queryValues(req) : formValues(req);
  if (!json && req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    // The parse result is used for the diagnostic alone; a badly encoded form is recorded and the
    // update goes on with the values already read.
    if (auto parsed = base::ParseQuery(req.body); !parsed) {
      recordDiagError("handleUpdatePack.ParseForm", parsed.error());
    }
  }
  auto update = buildPackUpdateRequest(form, json, req.body);
  if (!update) {
    recordDiagError("handleUpdatePack.DecodeJSON", update.error());
    // A body that can't be decoded never reaches UpdatePack, so the session edits are told of the
    // refusal here, before the 400.
    edits_.Refused(id);
    writePlainError(res, 400, "Invalid JSON payload");
    return;
  }
  auto pack = edits_.UpdatePack(caller(req), id, packStickIndex(form), *update);
  if (!pack) {
    writeEngineFailure(res, pack.error());
    return;
  }

  // The panel is sent when the client doesn't ask for JSON and templates are loaded. With no
  // templates there is nothing to render, so JSON is the answer for all clients.
  if (!acceptsJSON(req) && !templates().Names().empty()) {
    renderPackPanel(core().pages, res, *pack);
    return;
  }
  auto body = jsonReply(*populatePackProfiles(std::move(*pack)));
  if (!body) {
    recordDiagError("handleUpdatePack.Encode", body.error());
    writePlainError(res, 500, body.error().message());
    return;
  }
  res.status = 200;
  setContent(res, std::move(*body), "application/json");
}

void PackHandlers::handleSelectMatchingPack(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = firstPiece(req.path);
  base::FormValues form = formValues(req);
  // The part to match comes from the form, but the stick comes from the query, so a stick sent in
  // the form goes unread at this point.
  answerPack(core().pages, res,
             edits_.SelectMatchingPack(caller(req), id, base::FormValue(form, "solid_id"),
                                       packStickIndex(queryValues(req))));
}

// Needs nothing from the body: the path names the session and the query the stick.
void PackHandlers::handleClearPack(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = firstPiece(req.path);
  answerPack(core().pages, res, edits_.ClearPack(caller(req), id, packStickIndex(queryValues(req))));
}

void PackHandlers::handleUpdatePackRemnant(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = pathBetween(req.path, "/process/", "/pack/remnant");

  // Only the two outline lists are read, strictly: a value of the wrong
  // type refuses the request. Absent or null leaves a list unchanged; an
  // empty list clears it.
  vexoapi::PackUpdateRequest update;
  // A blank body skips decoding and sends an update with neither list set.
  if (!base::TrimSpace(req.body).empty()) {
    auto doc = vexoapi::codec::ParseDocument(req.body, true);
    base::Status decoded = doc ? base::Status{} : base::Fail(doc.error());
    // A JSON null passes and acts like an empty object; arrays, strings and numbers are refused.
    if (doc && !doc->is_object() && !doc->is_null()) {
      decoded = base::Fail("remnant body is not a JSON object");
    }
    if (decoded && doc->is_object()) {
      Json outlines = Json::object();
      // Copying just these two keys keeps other fields of the body out of the update, so this
      // endpoint can't change them.
      for (const char* key : {"sheet_boundary", "sheet_voids"}) {
        if (auto it = doc->find(key); it != doc->end()) {
          outlines[key] = *it;
        }
      }
      decoded = vexoapi::DecodeValue(outlines, update);
    }
    // Parse errors, a wrong top-level type and wrong field types all meet here and get the same
    // reply; the detail goes to the diagnostic record.
    if (!decoded) {
      recordDiagError("handleUpdatePackRemnant.DecodeJSON", decoded.error());
      edits_.Refused(id);
      writePlainError(res, 400, "Invalid JSON payload");
      return;
    }
  }
  auto pack = edits_.UpdatePackRemnant(caller(req), id, update);
  if (!pack) {
    recordDiagError("handleUpdatePackRemnant.UpdatePack", pack.error());
    writeEngineFailure(res, pack.error());
    return;
  }
  res.status = 200;
  res.set_content("{\"ok\":true}\n", "application/json; charset=utf-8");
}

void PackHandlers::handleExtractRemnantFromPhoto(const HTTPRequest& req, HTTPResponse& res) {
  vexoapi::ExtractRemnantPhotoRequest photo;
  // Unlike the outline update, a blank body is an error here, since there would be no photo to
  // trace.
  base::Status decoded = base::TrimSpace(req.body).empty() ? base::Fail("EOF")
                                                           : vexoapi::DecodeFirstJSON(req.body, photo);
  if (!decoded) {
    recordDiagError("handleExtractRemnantFromPhoto.DecodeJSON", decoded.error());
    // The decoder's message is part of the reply, which the two update handlers leave out.
    writePlainError(res, 400, "Invalid JSON payload: " + decoded.error().message());
    return;
  }
  // The traced result is returned to the client; this handler makes no call to edits_, so using
  // the outline takes a separate request.
  auto traced = engineRequests_.ExtractRemnantFromPhoto(caller(req), photo);
  if (!traced) {
    recordDiagError("handleExtractRemnantFromPhoto.ExtractRemnantFromPhoto", traced.error());
    writeEngineFailure(res, traced.error());
    return;
  }
  auto body = jsonReply(*traced);
  if (!body) {
    recordDiagError("handleExtractRemnantFromPhoto.EncodeJSON", body.error());
    writePlainError(res, 500, body.error().message());
    return;
  }
  res.status = 200;
  setContent(res, std::move(*body), "application/json; charset=utf-8");
}

}  // namespace spindrake::server
