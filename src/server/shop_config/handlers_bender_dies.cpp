// Bender dies of the shop: list, create, change and delete, as JSON.

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/services.h"
#include "server/engine_reply.h"
#include "server/path_segment.h"
#include "server/shop_config/shop_config_handlers.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_bender_die.h"

namespace spindrake::server {

namespace {

// Serves the bender die routes by turning each request into one call on `bends_` and its result
// into a JSON reply. Update and delete take the die id from the path first; create and update then
// decode the body through one shared reader. An error reply ends the handler, so nothing after it
// runs. Failures are recorded under a tag made of the HTTP method and route, with "decode" or
// "encode" added when the body or the reply was at fault.
constexpr std::string_view kDiePrefix = "/api/bender-dies/";

// The die id of an update or delete path; none when it is empty or holds a
// "/". The store trims it.
std::optional<std::string> dieIDOf(std::string_view path) {
  // A path without the prefix goes on whole. "/api/bender-dies/ab12" leaves "ab12", while
  // "/api/bender-dies/a/b" leaves "a/b", which gives no id.
  if (path.starts_with(kDiePrefix)) {
    path.remove_prefix(kDiePrefix.size());
  }
  return singlePathSegment(path);
}

}  // namespace

// An empty result means the 400 reply is already in `res`, so the caller has to return without
// writing another.
std::optional<vexoapi::BenderDieUpsertRequest> ShopConfigHandlers::readBenderDieFields(const HTTPRequest& req,
                                                                                       HTTPResponse& res,
                                                                                       const std::string& tag) const {
  vexoapi::BenderDieUpsertRequest fields;
  if (auto st = vexoapi::DecodeFirstJSON(req.body, fields); !st) {
    recordDiagError(tag + " decode", st.error());
    writePlainError(res, 400, "Invalid bender die JSON: " + st.error().message());
    return std::nullopt;
  }
  return fields;
}

void ShopConfigHandlers::handleListBenderDies(const HTTPRequest& /*req*/, HTTPResponse& res) {
  const std::string tag = "GET /api/bender-dies";
  auto dies = bends_.ListBenderDies();
  if (!dies) {
    recordDiagError(tag, dies.error());
    writeAPIError(res, dies.error());
    return;
  }
  if (!dies->Dies) {
    dies->Dies.emplace();  // an empty library is an empty list, not null
  }
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*dies)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

void ShopConfigHandlers::handleCreateBenderDie(const HTTPRequest& req, HTTPResponse& res) {
  const std::string tag = "POST /api/bender-dies";
  const auto fields = readBenderDieFields(req, res, tag);
  if (!fields) {
    return;
  }
  auto die = bends_.CreateBenderDie(*fields);
  if (!die) {
    recordDiagError(tag, die.error());
    writeAPIError(res, die.error());
    return;
  }
  // By now the die has been created, so a failure to encode the reply is only recorded and undoes
  // nothing.
  if (auto st = writeJSONReply(res, 201, vexoapi::MarshalJSON(*die)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

void ShopConfigHandlers::handleUpdateBenderDie(const HTTPRequest& req, HTTPResponse& res) {
  // The id is checked before the body is decoded, so a bad path gets this 400 whatever the body
  // holds. The tag below also needs the id.
  const std::optional<std::string> id = dieIDOf(req.path);
  if (!id) {
    writePlainError(res, 400, "Invalid bender die ID");
    return;
  }
  const std::string tag = "PUT /api/bender-dies/" + *id;
  const auto fields = readBenderDieFields(req, res, tag);
  if (!fields) {
    return;
  }
  auto die = bends_.UpdateBenderDie(*id, *fields);
  if (!die) {
    recordDiagError(tag, die.error());
    writeAPIError(res, die.error());
    return;
  }
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*die)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

void ShopConfigHandlers::handleDeleteBenderDie(const HTTPRequest& req, HTTPResponse& res) {
  const std::optional<std::string> id = dieIDOf(req.path);
  if (!id) {
    writePlainError(res, 400, "Invalid bender die ID");
    return;
  }
  const std::string tag = "DELETE /api/bender-dies/" + *id;
  auto deleted = bends_.DeleteBenderDie(*id);
  if (!deleted) {
    recordDiagError(tag, deleted.error());
    writeAPIError(res, deleted.error());
    return;
  }
  // The delete result goes back as a JSON record with status 200, not as an empty reply.
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*deleted)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

}  // namespace spindrake::server
