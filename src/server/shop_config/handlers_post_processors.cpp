// Lua post-processors: the built-in and custom scripts and their validation.

#include <httplib.h>

#include <string>

#include "app/download_names.h"
#include "app/services.h"
#include "app/shop_requests.h"
#include "app/shop_services.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text_case.h"
#include "base/form.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/request_safety.h"
#include "server/shop_config/shop_config_handlers.h"
#include "server/shop_config/shop_config_io.h"
#include "vexoapi/api_error.h"
#include "vexoapi/records_postprocessor.h"

namespace spindrake::server {

namespace {

using base::Json;

// 4 << 20 is 4194304 bytes. The text below names the same size and has to change with it.
constexpr std::size_t kPostBodyLimit = std::size_t{4} << 20;
constexpr const char* kPostBodyTooLarge = "post-processor payload exceeds 4 MiB limit";

// "1" and "true" count, in any letter case and with blanks around them. Everything else, such as
// "yes" or an empty value, is false, so a mistyped flag leaves the option off.
bool queryFlag(const httplib::Request& req, std::string_view name) {
  const std::string v = base::ToLowerASCII(base::TrimmedCopy(base::FormValue(queryValues(req), name)));
  return v == "1" || v == "true";
}

}  // namespace

// The slash test runs twice, before and after decoding, because "a%2Fb" has no slash until it is
// decoded. Decoding happens once only: "a%252Fb" gives the id "a%2Fb", which holds no slash and is
// accepted.
base::Result<std::string> extractPostProcessorID(std::string_view path) {
  if (path.starts_with("/api")) {
    path.remove_prefix(4);
  }
  // A path without this prefix is not refused here. It keeps its leading slash and so fails the
  // segment test below.
  if (path.starts_with("/post-processors/")) {
    path.remove_prefix(std::string_view("/post-processors/").size());
  }
  std::string_view segment = base::TrimSpace(path);
  if (segment.empty() || segment.find('/') != std::string_view::npos) {
    return base::Fail("invalid post-processor ID");
  }
  auto decoded = base::PathUnescape(segment);
  if (!decoded) {
    return base::Fail(base::Wrapf(decoded.error(), "invalid post-processor ID encoding: {}"));
  }
  // Trimmed again because decoding can bring blanks to light: "%20abc%20" passes the first trim
  // unchanged and becomes "abc" only here.
  std::string id(base::TrimSpace(*decoded));
  // An encoded slash is no more an id than a plain one.
  if (id.empty() || id.find('/') != std::string::npos) {
    return base::Fail("invalid post-processor ID");
  }
  return id;
}

std::string sanitizePostProcessorSlug(std::string_view primary, std::string_view fallback) {
  std::string_view chosen = base::TrimSpace(primary);
  if (chosen.empty()) {
    chosen = base::TrimSpace(fallback);
  }
  const std::string lower = base::ToLower(chosen);
  std::string out;
  bool lastFromRule = false;
  // For "My Post (v2)" the loop builds "my-post-v2-": the blank and the bracket after "post" share
  // one dash. The cut at the end then gives "my-post-v2".
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(c);
      lastFromRule = false;
    } else if (!out.empty() && !lastFromRule) {
      // Every byte of a longer character lands here too; runs collapse.
      out.push_back('-');
      lastFromRule = true;
    }
  }
  // Underscores survive the loop but are cut at both ends, so "_a_" gives "a", while "___" has
  // nothing left and takes the default name.
  const auto first = out.find_first_not_of("-_");
  if (first == std::string::npos) {
    return "custom-post";
  }
  // A first kept character exists at this point, so the search from the end finds one too and the
  // length is at least 1.
  return out.substr(first, out.find_last_not_of("-_") - first + 1);
}

// `tag` is only a stem: "post_processors:create" is recorded as "post_processors:create_size" or
// "post_processors:create_decode". On false the reply is already written and the caller must
// return.
template <class R>
bool ShopConfigHandlers::readPostBody(const HTTPRequest& req, HTTPResponse& res, std::string_view tag, R& in) const {
  // The router hands over one byte more than the bound, so that the excess shows.
  if (req.body.size() > kPostBodyLimit) {
    writeJSONError(res, 413, std::string(tag) + "_size", base::Error(kPostBodyTooLarge), kPostBodyTooLarge);
    return false;
  }
  if (auto st = shopio::decodeRecordBody(req.body, in, false); !st) {
    writeJSONError(res, 400, std::string(tag) + "_decode", st.error(), "Invalid JSON payload: " + st.error().message());
    return false;
  }
  return true;
}

// `cause` is for the diagnostics and `message` for the client. They may differ, as for a bad id,
// where the client sees a general text only.
void ShopConfigHandlers::writeJSONError(HTTPResponse& res, int status, std::string_view tag, const base::Error& cause,
                                        std::string_view message) const {
  recordDiagError(tag, cause);
  shopio::writeJSON(res, status, Json{{"error", std::string(message)}});
}

// The last resort of writePostProcessorError. An error that is not an engine answer becomes a
// plain 502; an engine answer keeps its JSON body, or has one built from its message and problems,
// where writeMachineError would answer in plain text.
void ShopConfigHandlers::writeProxyAPIError(HTTPResponse& res, std::string_view tag, const base::Error& cause) const {
  recordDiagError(tag, cause);
  const auto* api = base::As<vexoapi::APIError>(cause);
  if (api == nullptr) {
    writePlainError(res, 502, cause.message());
    return;
  }
  const int status = shopio::relayStatus(api->StatusCode);
  if (shopio::isJSONText(api->RawBody)) {
    shopio::writeJSONText(res, status, api->RawBody);
    return;
  }
  Json body{{"error", api->Message}};
  if (!api->ValidationErrors.empty()) {
    body["validation_errors"] = api->ValidationErrors;
  }
  shopio::writeJSON(res, status, body);
}

// The richer error types are tested before the plain classes, so that their lists reach the
// client. Each branch records the cause itself, and the last one leaves that to
// writeProxyAPIError, which keeps it to one entry per failure.
void ShopConfigHandlers::writePostProcessorError(HTTPResponse& res, std::string_view tag,
                                                 const base::Error& cause) const {
  if (const auto* v = base::As<app::PostProcessorValidationError>(cause)) {
    recordDiagError(tag, cause);
    // "validation_errors" is always present here, as null when there are none, whereas "warnings"
    // appears only when there are some.
    Json body{{"error", v->Text()},
              {"validation_errors", v->ValidationErrors.empty() ? Json(nullptr) : Json(v->ValidationErrors)}};
    if (!v->Warnings.empty()) {
      body["warnings"] = v->Warnings;
    }
    shopio::writeJSON(res, 400, body);
    return;
  }
  if (const auto* c = base::As<app::PostProcessorConflictError>(cause)) {
    recordDiagError(tag, cause);
    shopio::writeJSON(res, 409, Json{{"error", c->Text()}, {"referencing_machines", c->ReferencingMachines}});
    return;
  }
  struct ClassReply {
    app::ShopErrorClass cls;
    int status;
  };
  // The first matching row decides. The status also selects the extra fields below, so a new row
  // with 403 or 400 would take on their "code" or "validation_errors" as well.
  for (const ClassReply& row : {ClassReply{app::ShopErrorClass::BuiltInPostProcessor, 403},
                                ClassReply{app::ShopErrorClass::NotFound, 404},
                                ClassReply{app::ShopErrorClass::PostProcessorExists, 409},
                                ClassReply{app::ShopErrorClass::Validation, 400}}) {
    if (!app::IsShopError(cause, row.cls)) {
      continue;
    }
    recordDiagError(tag, cause);
    Json body{{"error", cause.message()}};
    if (row.status == 403) {
      body["code"] = "forbidden_builtin";
    } else if (row.status == 400) {
      // The message is repeated as a list of one, so clients find this field in both kinds of
      // validation answer.
      body["validation_errors"] = Json::array({cause.message()});
    }
    shopio::writeJSON(res, row.status, body);
    return;
  }
  writeProxyAPIError(res, tag, cause);
}

bool ShopConfigHandlers::postProcessorIDFromPath(const HTTPRequest& req, HTTPResponse& res, std::string_view tag,
                                                 std::string& id) const {
  // The path as sent: a decoded path would hide an encoded slash.
  auto parsed = extractPostProcessorID(shopio::rawPath(req));
  if (!parsed) {
    writeJSONError(res, 400, tag, parsed.error(), "Invalid post-processor ID");
    return false;
  }
  // Reached only for a valid id; after a refusal the caller's `id` is left as it was.
  id = std::move(*parsed);
  return true;
}

void ShopConfigHandlers::handleListPostProcessors(const HTTPRequest& /*req*/, HTTPResponse& res) {
  auto list = postProcessors_.ListPostProcessors();
  if (!list) {
    writePostProcessorError(res, "post_processors:list", list.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *list); !st) {
    recordDiagError("post_processors:list_encode", st.error());
  }
}

void ShopConfigHandlers::handleGetPostProcessor(const HTTPRequest& req, HTTPResponse& res) {
  std::string id;
  if (!postProcessorIDFromPath(req, res, "post_processors:get_invalid_id", id)) {
    return;
  }
  auto post = postProcessors_.GetPostProcessor(id);
  if (!post) {
    writePostProcessorError(res, "post_processors:get", post.error());
    return;
  }
  // A download answers with the bare script instead of the record. The lookup has already
  // succeeded, so an unknown id gives the same error reply with or without the flag.
  if (queryFlag(req, "download")) {
    res.status = 200;
    // The file name comes from the stored id, or from the id in the path if that is blank. The
    // slug leaves only a-z, 0-9, '_' and '-', so no quote or line break from an id gets into the
    // header: "My Post" is offered as "my-post.lua".
    res.set_header("Content-Disposition",
                   app::attachmentDisposition(sanitizePostProcessorSlug(post->ID, id) + ".lua"));
    res.set_content(post->Source, "text/plain; charset=utf-8");
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *post); !st) {
    recordDiagError("post_processors:get_encode", st.error());
  }
}

void ShopConfigHandlers::handleValidatePostProcessor(const HTTPRequest& req, HTTPResponse& res) {
  vexoapi::PostProcessorValidateRequest in;
  if (!readPostBody(req, res, "post_processors:validate", in)) {
    return;
  }
  // Once the service returns a verdict the answer is 200, whatever the verdict says; only an error
  // result goes to the error mapping.
  auto verdict = postProcessors_.ValidatePostProcessor(caller(req), in.Source, in.Units);
  if (!verdict) {
    writePostProcessorError(res, "post_processors:validate", verdict.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *verdict); !st) {
    recordDiagError("post_processors:validate_encode", st.error());
  }
}

void ShopConfigHandlers::handleCreatePostProcessor(const HTTPRequest& req, HTTPResponse& res) {
  vexoapi::PostProcessorUpsertRequest in;
  if (!readPostBody(req, res, "post_processors:create", in)) {
    return;
  }
  // The id is passed on as sent. The slug rules above serve download names only and are not
  // applied to it.
  auto saved = postProcessors_.CreatePostProcessor(caller(req), in.Source, in.ID);
  if (!saved) {
    writePostProcessorError(res, "post_processors:create", saved.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 201, *saved); !st) {
    recordDiagError("post_processors:create_encode", st.error());
  }
}

void ShopConfigHandlers::handleUpdatePostProcessor(const HTTPRequest& req, HTTPResponse& res) {
  std::string id;
  // The id is checked first, so a bad path is answered before the body is measured or decoded.
  if (!postProcessorIDFromPath(req, res, "post_processors:update_invalid_id", id)) {
    return;
  }
  vexoapi::PostProcessorUpsertRequest in;
  if (!readPostBody(req, res, "post_processors:update", in)) {
    return;
  }
  // The id from the path and the one in the body are both passed on; they are not compared here.
  auto saved = postProcessors_.UpdatePostProcessor(caller(req), id, in.Source, in.ID);
  if (!saved) {
    writePostProcessorError(res, "post_processors:update", saved.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *saved); !st) {
    recordDiagError("post_processors:update_encode", st.error());
  }
}

void ShopConfigHandlers::handleDeletePostProcessor(const HTTPRequest& req, HTTPResponse& res) {
  std::string id;
  if (!postProcessorIDFromPath(req, res, "post_processors:delete_invalid_id", id)) {
    return;
  }
  // "?force=1" or "?force=true" passes true. A conflict error from the service is answered with
  // 409 and the machines that refer to the script.
  auto deleted = postProcessors_.DeletePostProcessor(id, queryFlag(req, "force"));
  if (!deleted) {
    writePostProcessorError(res, "post_processors:delete", deleted.error());
    return;
  }
  // The result is turned into Json directly, not through writeRecord, so there is no encoding
  // status to check.
  shopio::writeJSON(res, 200, Json(*deleted));
}

}  // namespace spindrake::server
