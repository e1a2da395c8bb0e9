// The engine pass-through, gRPC road: the engine path and method pick one
// engine-client operation, the body becomes its arguments and its result is
// written as JSON. Engine failures keep their status and body.

#include "app/engine_passthrough.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"
#include "vexoapi/records_parametric.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_postprocessor.h"
#include "vexoapi/records_stock_metrics.h"

namespace spindrake::app {

namespace {

using base::Json;

// Calls the engine client offers without a context get this bound here, so
// that a hung engine cannot hold a request thread for ever.
constexpr std::chrono::seconds kNoContextCallDeadline{60};

// The result is a view into the argument, which must outlive it. Inner slashes stay: "//a/b//"
// gives "a/b", and "///" gives an empty view.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return s;
}

// A query that does not parse counts as no query at all, so the request goes on with the defaults
// instead of being refused.
base::FormValues queryOf(const PassthroughRequest& r) {
  if (r.rawQuery.empty()) {
    return {};
  }
  return base::ParseQuery(r.rawQuery).value_or(base::FormValues{});
}

// The value comes back untrimmed, unlike in parseOptionalQueryString. A missing key and an empty
// value both give "", so callers cannot tell them apart.
std::string firstValue(const base::FormValues& q, std::string_view key) {
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// The road's replies, bound to one request.
class grpcProxy {
 public:
  // Keeps references to the report function, request, reply and client and a view of the path, so
  // the object must not outlive the call that built it. The query is parsed once here, for all the
  // rows.
  grpcProxy(const ErrorFunc& report, const Caller& caller, const PassthroughRequest& r, PassthroughReply& w,
            const vexoapi::VexoClient& client, std::string_view enginePath)
      : report_(report), r_(r), w_(w), client_(client), enginePath_(enginePath), query_(queryOf(r)),
        ctx_(caller.ctx) {}

  // Picks the operation by path, first match wins. Each branch either fills w_ or calls a helper
  // that has done so, then returns, so that one request gets one reply.
  void serve() {
    std::string body;
    if (!readBody(body)) {
      return;
    }
    // Rows match on the normalized path, so "/v1/gcode/lint/" still finds the lint row, while the
    // reports name the path as the caller gave it.
    const std::string path = normalizeEngineProxyPath(enginePath_);
    if (auto scoped = parseProcessScopedEnginePath(path)) {
      processScoped(scoped->sessionID, scoped->suffix, body);
      return;
    }
    // Lint lies under the same prefix and is left out here, or "lint" would be taken for a program
    // id. Normalizing has removed trailing slashes, so at least one character follows the prefix.
    if (path.starts_with("/v1/gcode/") && path != "/v1/gcode/lint") {
      gcodeDownload(path.substr(std::string_view("/v1/gcode/").size()));
      return;
    }
    // The method is not looked at in this row: a GET arrives with an empty body, fails to decode
    // and is answered with 400.
    if (path == "/v1/gcode/lint") {
      vexoapi::LintGCodeRequest req;
      if (!decodeRequired(body, req, "engine_proxy_grpc:decode_lint_gcode")) {
        return;
      }
      writeResult(client_.LintGCode(ctx_, req.Dialect, req.GCode, req.ConfigJSON.bytes), "lint_gcode");
      return;
    }
    if (path == "/v1/stock/metrics" || path == "/v1/geometry/stock-metrics") {
      stockMetrics(body);
      return;
    }
    if (path == "/v1/parametric/generate") {
      parametric(body);
      return;
    }
    if (path == "/v1/remnants/from-photo" || path == "/v1/remnant/extract-photo") {
      vexoapi::ExtractRemnantPhotoRequest req;
      if (!decodeRequired(body, req, "engine_proxy_grpc:decode_remnant")) {
        return;
      }
      // The bound is put on top of the caller's context, not in place of it. cancel() runs once
      // the call has returned and before the reply is written, so the context is ended on success
      // and failure alike.
      auto [ctx, cancel] = base::Ctx::WithTimeout(ctx_, kNoContextCallDeadline);
      auto res = client_.ExtractRemnantFromPhoto(ctx, req);
      cancel();
      writeResult(std::move(res), "remnant_extract");
      return;
    }
    if (path == "/v1/controllers/import-xml") {
      importXML(body);
      return;
    }
    if (path == "/v1/post-processors/validate") {
      vexoapi::PostProcessorValidateRequest req;
      if (!decodeRequired(body, req, "engine_proxy_grpc:decode_validate_post")) {
        return;
      }
      auto [ctx, cancel] = base::Ctx::WithTimeout(ctx_, kNoContextCallDeadline);
      auto res = client_.ValidatePostProcessor(ctx, req.Source, req.Units);
      cancel();
      writeResult(std::move(res), "validate_post");
      return;
    }
    report("engine_proxy_grpc:unsupported_route",
                       base::Errorf("unsupported gRPC engine proxy route {} {}", r_.method, enginePath_));
    w_.setError(404, kProxyUnsupportedRoute);
  }

 private:
  bool isHead() const { return r_.method == "HEAD"; }

  void report(std::string_view tag, const base::Error& err) const { reportTo(report_, tag, err); }

  // False means that the 413 reply is already in w_ and the caller must just return. For GET and
  // HEAD a body that was sent is ignored, its size included, and `out` stays empty.
  bool readBody(std::string& out) {
    if (r_.method == "GET" || r_.method == "HEAD" || r_.body.empty()) {
      return true;
    }
    // The limit itself is allowed: 4 << 20 is 4194304 bytes, which pass, and 4194305 are refused.
    if (r_.body.size() > kProxyBodyLimit) {
      report("engine_proxy_grpc:read_body:" + std::string(enginePath_),
                         base::Error("http: request body too large"));
      w_.setError(413, kProxyBodyTooLarge);
      return false;
    }
    out = r_.body;
    return true;
  }

  // The bytes go out as they are, without a check, so callers must hand over finished JSON text.
  // HEAD gets the status and the content type but no body.
  void rawJSON(int status, std::string_view bytes, std::string_view /*label*/) {
    w_.status = status;
    if (isHead()) {
      w_.setHeader("Content-Type", "application/json");
      return;
    }
    w_.setContent(std::string(bytes), "application/json");
  }

  // Encodes the value before anything is written to the reply, so a failed encoding can still
  // become a clean 500. The label serves only to name the operation in the report's tag.
  template <class T>
  void valueJSON(int status, const T& value, std::string_view label) {
    auto text = vexoapi::MarshalJSON(value);
    if (!text) {
      report("engine_proxy_grpc:marshal_" + std::string(label), text.error());
      w_.setError(500, "Failed to encode response");
      return;
    }
    rawJSON(status, base::EscapeJSONForHTML(*text), label);
  }

  // The full error goes to the report, while the browser gets what grpcProxyErrorReply makes of
  // it.
  void engineError(const base::Error& err) {
    report("engine_proxy_grpc:" + std::string(enginePath_), err);
    ProxyErrorReply reply = grpcProxyErrorReply(err);
    w_.status = reply.status;
    // Written even for HEAD: the engine's own answer goes out whole.
    w_.setContent(std::move(reply.body), "application/json");
  }

  // For client calls that return a record, which still has to be encoded; calls that return JSON
  // text go through writeRaw.
  template <class T>
  void writeResult(base::Result<T> res, std::string_view label) {
    if (!res) {
      engineError(res.error());
      return;
    }
    valueJSON(200, *res, label);
  }

  // The engine client's text is already JSON and is passed on without being parsed, encoded or
  // escaped again.
  void writeRaw(base::Result<std::string> res, std::string_view label) {
    if (!res) {
      engineError(res.error());
      return;
    }
    rawJSON(200, *res, label);
  }

  // The browser sees a fixed 400 text; what exactly was wrong with the body goes to the report
  // alone.
  void invalidJSON(std::string_view tag, const base::Error& err) {
    report(tag, err);
    w_.setError(400, kProxyInvalidJSON);
  }

  // Rows that always read a JSON body: an empty one does not decode.
  template <class T>
  bool decodeRequired(std::string_view body, T& out, std::string_view tag) {
    // After a false the 400 reply is already written, so the caller must return without calling
    // the engine.
    if (auto st = vexoapi::DecodeFirstJSON(body, out); !st) {
      invalidJSON(tag, st.error());
      return false;
    }
    return true;
  }

  // Optional bodies: decoded only when something is left after trimming.
  template <class T>
  bool decodeOptional(std::string_view body, T& out, std::string_view tag) {
    std::string_view trimmed = base::TrimSpace(body);
    // A blank body is a success that leaves `out` as the caller built it, so the defaults of the
    // record apply.
    if (trimmed.empty()) {
      return true;
    }
    return decodeRequired(trimmed, out, tag);
  }

  void methodNotAllowed() { w_.setError(405, kProxyMethodNotAllowed); }

  // `rest` is everything after the prefix, further slashes included, so "a/b" is looked up as one
  // id.
  void gcodeDownload(std::string_view rest) {
    // "job%201" becomes "job 1"; text that cannot be unescaped is used as it came rather than
    // refused.
    std::string id = base::PathUnescape(rest).value_or(std::string(rest));
    if (r_.method != "GET" && r_.method != "HEAD") {
      methodNotAllowed();
      return;
    }
    auto [ctx, cancel] = base::Ctx::WithTimeout(ctx_, kNoContextCallDeadline);
    // Letter case does not matter, so ?format=JSON gives the record as JSON, and other values or
    // none give the plain program text. Both ways out must call cancel() themselves.
    if (base::EqualFoldASCII(firstValue(query_, "format"), "json")) {
      auto rec = client_.GetGCodeRecord(ctx, id);
      cancel();
      writeResult(std::move(rec), "gcode_record");
      return;
    }
    auto text = client_.GetGCodeRaw(ctx, id);
    cancel();
    if (!text) {
      engineError(text.error());
      return;
    }
    w_.status = 200;
    // HEAD has made the full engine call by now, so that a missing program shows in the status
    // just as for GET; only the text is dropped.
    if (isHead()) {
      w_.setHeader("Content-Type", "text/plain; charset=utf-8");
      return;
    }
    w_.setContent(std::move(*text), "text/plain; charset=utf-8");
  }

  // The body is taken apart by hand so that a null document, a missing "items" and a null "items"
  // all count as an empty list.
  void stockMetrics(std::string_view body) {
    auto doc = base::ParseJSON(body);
    std::vector<vexoapi::StockMetricsRequestItem> items;
    // The parse result is tested before it is dereferenced. An array or a number is refused with
    // 400, and so is an empty body, which is not valid JSON.
    if (!doc || !(doc->is_object() || doc->is_null())) {
      invalidJSON("engine_proxy_grpc:decode_stock_metrics",
                  doc ? base::Error("request body must be a JSON object") : doc.error());
      return;
    }
    if (doc->is_object()) {
      if (auto it = doc->find("items"); it != doc->end() && !it->is_null()) {
        if (auto st = vexoapi::DecodeValue(*it, items); !st) {
          invalidJSON("engine_proxy_grpc:decode_stock_metrics", st.error());
          return;
        }
      }
    }
    // With nothing to evaluate the engine is not called; the fixed answer has the same shape as a
    // real one.
    if (items.empty()) {
      rawJSON(200, R"({"items":[]})", "stock_metrics");
      return;
    }
    auto res = client_.EvaluateStockMetrics(ctx_, items);
    if (!res) {
      engineError(res.error());
      return;
    }
    // The result is encoded as a bare list and then wrapped by hand, so that the reply becomes
    // {"items": ...} like the answer for an empty list.
    auto text = vexoapi::MarshalJSON(*res);
    if (!text) {
      report("engine_proxy_grpc:marshal_stock_metrics", text.error());
      w_.setError(500, "Failed to encode response");
      return;
    }
    rawJSON(200, base::EscapeJSONForHTML("{\"items\":" + *text + "}"), "stock_metrics");
  }

  // The body goes to the engine undecoded, and the answer need not be JSON: its content type and
  // disposition come from the engine, with JSON assumed when no type is named.
  void parametric(const std::string& body) {
    auto [ctx, cancel] = base::Ctx::WithTimeout(ctx_, kNoContextCallDeadline);
    auto res = client_.GenerateParametric(ctx, body);
    cancel();
    if (!res) {
      engineError(res.error());
      return;
    }
    std::string type = res->ContentType.empty() ? "application/json" : res->ContentType;
    // Set ahead of the HEAD branch so that HEAD reports the same disposition as GET.
    if (!res->ContentDisposition.empty()) {
      w_.setHeader("Content-Disposition", res->ContentDisposition);
    }
    w_.status = 200;
    if (isHead()) {
      w_.setHeader("Content-Type", type);
      return;
    }
    w_.setContent(std::move(res->Body), type);
  }

  // Accepts two forms: a JSON object that carries all the fields, or the XML itself as the body
  // with the other fields in the query. In the JSON form the query is not read.
  void importXML(const std::string& body) {
    vexoapi::ImportControllerXMLRequest req;
    std::string_view trimmed = base::TrimSpace(body);
    // XML text cannot start with "{", so the first character that is not blank settles which form
    // was sent.
    if (trimmed.starts_with("{")) {
      if (!decodeRequired(trimmed, req, "engine_proxy_grpc:decode_import_xml")) {
        return;
      }
    } else {
      // The XML is handed on untrimmed, blanks included. Of the query fields only the head id is
      // trimmed and has two spellings; the other two are taken as sent.
      req.XML = body;
      req.Controller = firstValue(query_, "controller");
      req.HeadID = parseOptionalQueryString(query_, {"head_id", "headId"});
      req.Filename = firstValue(query_, "filename");
    }
    auto res = client_.ImportControllerXML(ctx_, req);
    if (!res) {
      engineError(res.error());
      return;
    }
    rawJSON(200, res->ResultJSON.bytes, "import_xml");
  }

  // A JSON object body for the Smart CAM changes; empty means {}.
  bool objectBody(std::string_view body, vexoapi::NullableMap<Json>& out) {
    std::string_view trimmed = base::TrimSpace(body);
    if (trimmed.empty()) {
      // An empty body gives a map with no entries, which is not the same as the unset map that a
      // JSON null leaves below.
      out = std::map<std::string, Json>{};
      return true;
    }
    auto doc = base::ParseJSON(trimmed);
    if (!doc || !(doc->is_object() || doc->is_null())) {
      invalidJSON("engine_proxy_grpc:decode_smart_cam",
                  doc ? base::Error("request body must be a JSON object") : doc.error());
      return false;
    }
    if (doc->is_null()) {
      out.reset();
      return true;
    }
    std::map<std::string, Json> m;
    for (auto& [k, v] : doc->items()) {
      m.emplace(k, v);
    }
    out = std::move(m);
    return true;
  }

  // `id` is already decoded and `suffix` has no trailing slash, so the suffixes are compared
  // exactly. A path that ends at the id has an empty suffix, matches no row and is answered with
  // 404.
  void processScoped(const std::string& id, const std::string& suffix, const std::string& body) {
    const std::string& m = r_.method;
    if (suffix == "/pack") {
      // -1 is what the client receives when neither spelling holds an integer.
      std::int64_t stick = parseOptionalQueryInt(query_, {"stick_index", "stickIndex"}).value_or(-1);
      if (m == "GET" || m == "HEAD") {
        writeRaw(client_.GetPackJSON(ctx_, id, stick), "pack_get");
      } else if (m == "POST" || m == "PUT" || m == "PATCH") {
        vexoapi::PackUpdateRequest update;
        if (!decodeOptional(body, update, "engine_proxy_grpc:decode_pack_update")) {
          return;
        }
        writeRaw(client_.UpdatePackJSON(ctx_, id, stick, std::move(update)), "pack_update");
      } else if (m == "DELETE") {
        // The clear call takes no stick index, so one given in the query has no effect.
        writeRaw(client_.ClearPackJSON(ctx_, id), "pack_clear");
      } else {
        methodNotAllowed();
      }
      return;
    }
    // Makes the same engine call as DELETE on "/pack", here under whatever method was used.
    if (suffix == "/pack/clear") {
      writeRaw(client_.ClearPackJSON(ctx_, id), "pack_clear");
      return;
    }
    if (suffix == "/pack/select-matching") {
      std::string solid = parseOptionalQueryString(query_, {"solid_id", "solidID"});
      std::int64_t stick = parseOptionalQueryInt(query_, {"stick_index", "stickIndex"}).value_or(-1);
      // The query values go in as defaults and the body may replace them:
      // "?solid_id=a&stick_index=1" with the body {"stick_index":3} selects solid "a" and stick 3.
      if (!selectBody(body, solid, stick)) {
        return;
      }
      writeRaw(client_.SelectMatchingPackJSON(ctx_, id, solid, stick), "pack_select_matching");
      return;
    }
    if (suffix == "/gcode" || suffix == "/gcode/ir-trace") {
      // Both routes read the same options and differ only in the client call. Without a body, as
      // for GET, the options keep their defaults.
      vexoapi::GenerateGCodeOptions opts;
      if (!decodeOptional(body, opts, "engine_proxy_grpc:decode_gcode")) {
        return;
      }
      if (suffix == "/gcode") {
        writeResult(client_.GenerateGCodeWithOptions(ctx_, id, opts), "gcode_generate");
      } else {
        writeResult(client_.GenerateGCodeWithIrTrace(ctx_, id, opts), "gcode_ir_trace");
      }
      return;
    }
    if (suffix == "/smart-cam") {
      if (m != "GET" && m != "HEAD") {
        methodNotAllowed();
        return;
      }
      // Stick and part stay optional here instead of becoming -1, so the client can tell a missing
      // index from a given one.
      auto stick = parseOptionalQueryInt(query_, {"stickIndex", "stick_index"});
      auto part = parseOptionalQueryInt(query_, {"partIndex", "part_index"});
      std::string solid = parseOptionalQueryString(query_, {"solidID", "solid_id"});
      std::string mode = parseOptionalQueryString(query_, {"mode"});
      writeRaw(client_.GetSmartCamPlanJSON(ctx_, id, stick, part, solid, mode), "smart_cam_plan");
      return;
    }
    if (suffix == "/smart-cam/settings" || suffix == "/smart-cam/override") {
      if (m != "POST") {
        methodNotAllowed();
        return;
      }
      // Declared unset; after objectBody succeeds it is unset for a JSON null and holds a map,
      // perhaps an empty one, otherwise.
      vexoapi::NullableMap<Json> change;
      if (!objectBody(body, change)) {
        return;
      }
      if (suffix == "/smart-cam/settings") {
        writeRaw(client_.PatchSmartCamSettingsJSON(ctx_, id, change), "smart_cam_mutate");
      } else {
        writeRaw(client_.ApplySmartCamOverrideJSON(ctx_, id, change), "smart_cam_mutate");
      }
      return;
    }
    report("engine_proxy_grpc:unsupported_process_route",
                       base::Errorf("unsupported gRPC process proxy route {} {}", m, enginePath_));
    w_.setError(404, kProxyUnsupportedRoute);
  }

  // {"solid_id": text, "stick_index": integer}, both optional.
  bool selectBody(std::string_view body, std::string& solid, std::int64_t& stick) {
    std::string_view trimmed = base::TrimSpace(body);
    if (trimmed.empty()) {
      return true;
    }
    constexpr std::string_view kTag = "engine_proxy_grpc:decode_pack_select";
    auto doc = base::ParseJSON(trimmed);
    if (!doc) {
      invalidJSON(kTag, doc.error());
      return false;
    }
    // A JSON null counts as an absent body and leaves both query values standing.
    if (doc->is_null()) {
      return true;
    }
    if (!doc->is_object()) {
      invalidJSON(kTag, base::Error("request body must be a JSON object"));
      return false;
    }
    // Held apart from `solid` so that an empty text in the body can be told from a real one before
    // the query's value is replaced.
    std::string bodySolid;
    if (auto it = doc->find("solid_id"); it != doc->end() && !it->is_null()) {
      if (!it->is_string()) {
        invalidJSON(kTag, base::Error("solid_id must be a string"));
        return false;
      }
      bodySolid = it->get<std::string>();
    }
    if (auto it = doc->find("stick_index"); it != doc->end() && !it->is_null()) {
      // The type is checked before get(), so text such as "3" and fractions such as 2.5 are
      // refused instead of being converted.
      if (!it->is_number_integer()) {
        invalidJSON(kTag, base::Error("stick_index must be an integer"));
        return false;
      }
      stick = it->get<std::int64_t>();
    }
    // An empty solid_id keeps the query's value, whereas a stick_index in the body replaces the
    // query's whatever its number, -1 included.
    if (!bodySolid.empty()) {
      solid = std::move(bodySolid);
    }
    return true;
  }

  const ErrorFunc& report_;
  const PassthroughRequest& r_;
  PassthroughReply& w_;
  const vexoapi::VexoClient& client_;
  const std::string_view enginePath_;
  const base::FormValues query_;
  // The caller's: the calls end when the browser leaves.
  const base::Ctx ctx_;
};

}  // namespace

// An error that carries no APIError, such as a failed connection, gets the fixed unavailable text,
// so its details stay out of the reply.
ProxyErrorReply grpcProxyErrorReply(const base::Error& err) {
  const vexoapi::APIError* api = base::As<vexoapi::APIError>(err);
  if (api == nullptr) {
    return {502, proxyErrorBody(kProxyUnavailable)};
  }
  ProxyErrorReply out;
  // 404 stays 404, while 0 or 700 could not be sent as an HTTP status and becomes 502.
  out.status = api->StatusCode >= 100 && api->StatusCode <= 599 ? static_cast<int>(api->StatusCode) : 502;
  std::string_view raw = base::TrimSpace(api->RawBody);
  // The trimmed text is only tested for being JSON; what goes out is the engine's body unchanged,
  // surrounding blanks included. An object is not required, any JSON value will do.
  if (!raw.empty() && base::ParseJSON(raw)) {
    out.body = api->RawBody;
    return out;
  }
  // Reached when the engine sent no usable JSON. "error" is present even when the message is
  // empty; the fields below are added only when they hold something, so readers must expect them
  // to be missing.
  Json body = {{"error", api->Message}};
  if (!api->Code.empty()) {
    body["code"] = api->Code;
  }
  if (!api->ErrorType.empty()) {
    body["error_type"] = api->ErrorType;
  }
  if (!api->ValidationErrors.empty()) {
    body["validation_errors"] = api->ValidationErrors;
  }
  if (!api->Reasons.empty()) {
    body["reasons"] = api->Reasons;
  }
  if (!api->KeepOutCollisions.empty()) {
    Json list = Json::array();
    for (const auto& c : api->KeepOutCollisions) {
      list.push_back(vexoapi::ToJSON(c));
    }
    body["keep_out_collisions"] = std::move(list);
  }
  out.body = base::DumpJSONForHTML(body);
  return out;
}

std::optional<std::int64_t> parseOptionalQueryInt(const base::FormValues& query,
                                                  std::initializer_list<std::string_view> keys) {
  // The keys are tried in the order given, and a bad value does not end the search: with
  // "stick_index=abc&stickIndex=4" the first is skipped and the result is 4.
  for (std::string_view key : keys) {
    auto it = query.find(std::string(key));
    if (it == query.end() || it->second.empty()) {
      continue;
    }
    // Only the first value of a key counts: "k=&k=7" gives nothing for "k", and the search moves
    // on to the next key.
    std::string_view v = base::TrimSpace(it->second.front());
    if (v.empty()) {
      continue;
    }
    if (auto n = base::ParseInt(v)) {
      return n;
    }
  }
  return std::nullopt;
}

// Returns a trimmed copy, so the result does not depend on `query` staying alive. A blank value is
// passed over and the next spelling gets its chance.
std::string parseOptionalQueryString(const base::FormValues& query, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = query.find(std::string(key));
    if (it == query.end() || it->second.empty()) {
      continue;
    }
    std::string_view v = base::TrimSpace(it->second.front());
    if (!v.empty()) {
      return std::string(v);
    }
  }
  return {};
}

std::string normalizeEngineProxyPath(std::string_view path) {
  // Blanks must go first, or a slash in front of a trailing blank would survive. An empty path and
  // "/" both become "/".
  return "/" + std::string(trimSlashes(base::TrimSpace(path)));
}

// `rest` and `piece` are views into the local `normalized`, so the fields of the result must be
// copies, as they are here.
std::optional<ProcessScopedPath> parseProcessScopedEnginePath(std::string_view path) {
  const std::string normalized = normalizeEngineProxyPath(path);
  std::string_view rest;
  for (std::string_view prefix : {std::string_view("/v1/process/"), std::string_view("/api/sessions/")}) {
    if (std::string_view(normalized).starts_with(prefix)) {
      rest = std::string_view(normalized).substr(prefix.size());
      break;
    }
  }
  // Covers an unknown prefix and a missing id alike: "/v1/process/" loses its last slash in
  // normalizing and then no longer matches the prefix.
  if (rest.empty()) {
    return std::nullopt;
  }
  std::size_t slash = rest.find('/');
  // Without a slash the position is npos and substr takes all of `rest`, so the whole remainder is
  // the id.
  std::string_view piece = base::TrimSpace(rest.substr(0, slash));
  if (piece.empty()) {
    return std::nullopt;
  }
  ProcessScopedPath out;
  // The id is decoded after the split, so an escaped slash stays inside it:
  // "/v1/process/a%2Fb/pack/" gives the id "a/b" and the suffix "/pack". The suffix itself is not
  // decoded.
  out.sessionID = base::PathUnescape(piece).value_or(std::string(piece));
  if (slash != std::string_view::npos) {
    out.suffix = "/" + std::string(trimSlashes(rest.substr(slash + 1)));
  }
  return out;
}

// The reply starts with status 200 and serve() fills it in place. The temporary that refers to `w`
// is gone at the end of that statement, before `w` is returned.
PassthroughReply EnginePassthrough::relayGRPC(const Caller& caller, const vexoapi::VexoClient& client,
                                              const PassthroughRequest& request, std::string_view enginePath) const {
  PassthroughReply w;
  grpcProxy(report_, caller, request, w, client, enginePath).serve();
  return w;
}

}  // namespace spindrake::app
