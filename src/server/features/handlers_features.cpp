// Feature edits: one feature from its row form or a JSON body, answered
// with the re-rendered row or the engine's reply; many features of a solid
// at once, answered with JSON. The profile edit answers with the session
// page.

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_edits.h"
#include "base/form.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "server/display_format.h"
#include "server/engine_reply.h"
#include "server/features/feature_edits.h"
#include "server/features/feature_patch.h"
#include "server/http_server_impl.h"
#include "server/request_safety.h"
#include "server/features/feature_handlers.h"
#include "server/sessions/session_handlers.h"
#include "server/sessions/session_view.h"
#include "vexoapi/api_error.h"
#include "app/engine_requests.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_session.h"
#include "web/template/template.h"

namespace spindrake::server {

namespace {

using base::Json;

// Takes feature and profile edits to the engine and shows features from the session detail. An
// edit passes through fixed stages: fields or JSON become a patch, aliases are folded, the
// rewriters run, the types are coerced, and the result goes to the engine as a map. A patch
// refused on the way is also reported through edits_.Refused, because the program made earlier no
// longer holds. The table and drawer change nothing; they fetch the detail, find the solid or
// feature, and render it. The drawer shares its row template with the single edit.
constexpr std::string_view kSavedTrigger = R"({"spindrake:saved":{"message":"Feature saved"}})";

// A record as its JSON text, characters <, > and & escaped for pages, and a
// line break.
template <class T>
bool writeRecordJSON(httplib::Response& res, const T& record) {
  // Encodes before touching the response, so on false nothing has been written and the caller can
  // still send its own error.
  auto text = vexoapi::MarshalJSON(record);
  if (!text) {
    return false;
  }
  writeJSONText(res, 200, *text);
  return true;
}

// Whether the form body is a well-formed URL-encoded text: the readers take
// what they can of a malformed one, and the fault is only recorded.
bool formParses(const httplib::Request& req) {
  // The query is checked for every kind of request, but the body only when it is not JSON and not
  // empty, since a JSON body is not URL-encoded text.
  std::string_view target = req.target;
  if (auto q = target.find('?'); q != std::string_view::npos && !base::ParseQuery(target.substr(q + 1))) {
    return false;
  }
  if (isJSONRequest(req) || req.body.empty()) {
    return true;
  }
  return static_cast<bool>(base::ParseQuery(req.body));
}

FeatureFormInput formInputOf(const httplib::Request& req) {
  return FeatureFormInput{formValues(req), queryValues(req)};
}

// Copies the values, so the patch itself is left as it was. Object keys are unique, so emplace
// drops none.
std::map<std::string, Json> patchMap(const Json& patch) {
  std::map<std::string, Json> out;
  for (const auto& [k, v] : patch.items()) {
    out.emplace(k, v);
  }
  return out;
}

// An engine record with a success or redirect status still reports a
// failure: it must not reach the browser as one of those.
bool isFailureStatus(std::int64_t status) { return status >= 400 && status <= 599; }

// A record that cannot be converted becomes JSON null, so one bad part does not stop the page from
// rendering.
Json featureJsonOf(const auto& record) {
  auto v = vexoapi::ToJSONValue(record);
  return v ? std::move(*v) : Json();
}

// An empty object counts as missing just like null, so the caller fetches the settings instead of
// rendering a row without them.
bool settingsMissing(const Json& settings) { return settings.is_null() || (settings.is_object() && settings.empty()); }

}  // namespace

// Turns an engine error into the status and text of the answer. A typed error with a status from
// 400 to 599 is passed on as it is; otherwise the message text is searched, and 502 is the last
// resort.
EditFailure batchFeatureEditFailure(const base::Error& err) {
  if (const auto* api = base::As<vexoapi::APIError>(err); api != nullptr && isFailureStatus(api->StatusCode)) {
    return {static_cast<int>(api->StatusCode), api->Message};
  }
  const std::string& text = err.message();
  // The list's order decides, not the place in the text: a message holding both "(404)" and
  // "(400)" gives 400. Any other number in brackets, such as "(500)", falls through to 502.
  for (int status : {400, 403, 404}) {
    if (text.find("(" + std::to_string(status) + ")") != std::string::npos) {
      return {status, text};
    }
  }
  return {502, text};
}

namespace {

// The pieces of a path after "/process/", split at every "/".
std::vector<std::string> pathSegments(std::string_view path) {
  // "/process/s1/feature/f2" gives "s1", "feature" and "f2". Empty pieces are kept, so a closing
  // slash adds an empty last segment and the result has at least one element. The path must begin
  // with "/process/", as that many characters are cut off unchecked.
  std::string_view rest = path;
  rest.remove_prefix(std::string_view("/process/").size());
  std::vector<std::string> segments;
  while (true) {
    auto slash = rest.find('/');
    segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

// Builds the patch of a single edit. When it returns none it has already written the 400 answer,
// so the caller must add nothing to the response.
std::optional<base::Json> FeatureHandlers::readFeaturePatch(const HTTPRequest& req, HTTPResponse& res,
                                                            const FeatureFormInput& input) const {
  // A malformed form does not stop the edit; the fields that could be read are still used.
  if (!formParses(req)) {
    recordDiagError("handleUpdateFeature.ParseForm", base::Error("invalid URL-encoded form"));
  }
  const bool jsonRequest = isJSONRequest(req);
  // The form comes first so that the keys of a JSON body, merged below, replace what the form or
  // its defaults set.
  Json patch = featurePatchFromForm(input, jsonRequest);
  if (jsonRequest) {
    auto body = base::ParseJSON(req.body);
    if (!body || !body->is_object()) {
      // Defaults applied in place of what the caller sent would be saved as
      // if asked for.
      recordDiagError("handleUpdateFeature.DecodeJSON",
                      body ? base::Error("JSON body is not an object") : body.error());
      writePlainError(res, 400, "Invalid JSON payload");
      return std::nullopt;
    }
    for (auto& [k, v] : body->items()) {
      patch[k] = v;
    }
  }
  // Folding has to wait for the merge, or alias keys from the JSON body would be missed. Coercion
  // comes last because it checks the keys the engine reads, which the steps before it settle.
  foldFeatureAliases(patch);
  applyFeaturePatchRewriters(patch);
  if (auto fault = coerceFeaturePatchTypes(patch)) {
    writePlainError(res, 400, "Invalid JSON payload: " + *fault);
    return std::nullopt;
  }
  return patch;
}

// Renders the saved feature as a row. The edit has already succeeded, so trouble in fetching extra
// data is recorded and the row is rendered with what there is.
void FeatureHandlers::renderFeatureRow(const app::Caller& who, HTTPResponse& res, const std::string& processID,
                                       const FeatureFormInput& input,
                                       const vexoapi::FeatureUpdateResponse& reply) const {
  Json settings = reply.Settings;
  std::string units = reply.Units;
  // The second engine call is made only when the reply lacks settings or units. Below, each of the
  // two is filled only if it was missing, so what the reply did carry is kept.
  if (settingsMissing(settings) || units.empty()) {
    auto detail = engineRequests_.ProcessDetail(who, processID);
    if (!detail) {
      recordDiagError("handleUpdateFeature.GetProcessDetail", detail.error());
    } else {
      if (settingsMissing(settings)) {
        settings = detail->Settings;
      }
      if (units.empty()) {
        units = detail->Units;
      }
    }
    // Reached with blank units when the fetch failed or the session has none; the settings,
    // perhaps just fetched, are then the last source.
    if (units.empty()) {
      units = settingsUnitsText(settings);
    }
  }
  const base::FormValues& form = input.form;
  const bool drawerOpen = base::FormValue(form, "drawer_open") == "true";
  Json data = Json::object();
  data["ProcessID"] = processID;
  data["Feature"] = featureJsonOf(reply.Feature);
  data["SolidID"] = reply.SolidID;
  data["Stock"] = featureJsonOf(reply.Stock);
  data["Features"] = featureJsonOf(reply.Features);
  data["CutPreview"] = featureJsonOf(reply.CutPreview);
  data["Settings"] = settings;
  data["Units"] = units;
  data["DrawerOpen"] = drawerOpen;
  // An open drawer implies a selected feature, whatever "feature_selected" says.
  data["FeatureSelected"] = drawerOpen || base::FormValue(form, "feature_selected") == "true";
  render(res, "feature_row.html", std::move(data));
  // Rendering shows its failure in the status, so this must follow it. The header is read by htmx,
  // which raises an event named after the JSON key, with the message as its detail.
  if (res.status == 200) {
    // Only a row that was saved and rendered tells the page so.
    res.set_header("HX-Trigger", std::string(kSavedTrigger));
  }
}

// Saves one feature. The ids are the first and third path segments; further segments are not read.
void FeatureHandlers::handleUpdateFeature(const HTTPRequest& req, HTTPResponse& res) {
  const std::vector<std::string> segments = pathSegments(req.path);
  if (segments.size() < 3) {
    writePlainError(res, 400, "Malformed feature update URL");
    return;
  }
  const std::string& processID = segments[0];
  const std::string& featureID = segments[2];

  const FeatureFormInput input = formInputOf(req);
  std::optional<Json> patch = readFeaturePatch(req, res, input);
  if (!patch) {
    // Whatever the request held, a program generated for the old features is stale.
    edits_.Refused(processID);
    return;
  }
  // Kept in a variable because the row may need a second engine call, which must be made for the
  // same caller.
  const app::Caller who = caller(req);
  auto reply = edits_.UpdateFeature(who, processID, featureID, patchMap(*patch));
  if (!reply) {
    writeEngineFailure(res, reply.error());
    return;
  }

  // Without the row template the reply goes out as JSON even to a client that did not ask for it.
  if (acceptsJSON(req) || !templates().Has("feature_row.html")) {
    if (!writeRecordJSON(res, *reply)) {
      writePlainError(res, 500, "failed to encode the engine's reply");
    }
    return;
  }
  renderFeatureRow(who, res, processID, input, *reply);
}

namespace {

// The solid of a session detail with this id; without an id, the first that
// holds `featureID` (when one is given).
const vexoapi::SolidDetail* findSolid(const vexoapi::SessionDetailResponse& detail, std::string_view solidID,
                                      std::string_view featureID = {}) {
  // With a solid id, only that id decides: the feature id is ignored, and an unknown solid gives
  // nullptr, not a guess. The pointer points into the detail, which must outlive it.
  if (!detail.Solids) {
    return nullptr;
  }
  for (const vexoapi::SolidDetail& s : *detail.Solids) {
    if (!solidID.empty() && s.ID == solidID) {
      return &s;
    }
    if (solidID.empty() && !featureID.empty() && s.Features &&
        std::any_of(s.Features->begin(), s.Features->end(),
                    [&](const vexoapi::FeatureDetail& f) { return f.ID == featureID; })) {
      return &s;
    }
  }
  return nullptr;
}

// The page's units win: it may show a machine's units the session lacks.
std::string pageUnits(const base::FormValues& query, const vexoapi::SessionDetailResponse& detail) {
  std::string units = base::TrimmedCopy(base::FormValue(query, "units"));
  if (units.empty()) {
    // The order is the query, then the session's units, then its settings. The last step reduces
    // the text to "in" or "mm", so a word it does not know as imperial gives "mm".
    units = detail.Units.empty() ? settingsUnitsText(detail.Settings) : detail.Units;
  }
  return isImperialUnitText(units) ? "in" : "mm";
}

// A window of the table from the query: a count of rows, absent or 0 for
// all, else a whole number from 0 to `most`.
std::optional<std::int64_t> rowCount(const base::FormValues& query, const char* key, std::int64_t most) {
  // Two results must be kept apart: 0 means the field is absent or zero, none means it is not
  // usable. With a limit of 1000000, "1000000" passes, while "1000001" and "-1" give none.
  const std::string text = base::TrimmedCopy(base::FormValue(query, key));
  if (text.empty()) {
    return 0;
  }
  auto n = base::ParseInt(text);
  if (!n || *n < 0 || *n > most) {
    return std::nullopt;
  }
  return *n;
}

}  // namespace

// Renders the rows of one solid. The solid is passed on whole, with the offset, limit and
// "through" beside it, so the window is not cut here.
void FeatureHandlers::handleFeaturesTable(const HTTPRequest& req, HTTPResponse& res) {
  const std::vector<std::string> segments = pathSegments(req.path);
  if (segments.size() != 2 || segments[0].empty()) {
    writePlainError(res, 400, "Invalid features table URL");
    return;
  }
  const std::string* processID = &segments[0];
  const base::FormValues query = queryValues(req);
  const std::string solidID = base::TrimmedCopy(base::FormValue(query, "solid_id"));
  // A table holds at most as many rows as a solid has features.
  constexpr std::int64_t kMostRows = 1'000'000;
  const auto offset = rowCount(query, "offset", kMostRows);
  const auto limit = rowCount(query, "limit", kMostRows);
  const std::string through = base::TrimmedCopy(base::FormValue(query, "through"));
  // Tests whether the optionals hold a value, not whether the value is zero, so an offset of 0
  // passes. The check stands before the engine call, which bad input therefore does not cost.
  if (!offset || !limit || through.size() > 512) {
    writePlainError(res, 400, "offset and limit are whole numbers of rows");
    return;
  }
  auto detail = engineRequests_.ProcessDetail(caller(req), *processID);
  if (!detail) {
    recordDiagError("GET /process/" + *processID + "/features-table", detail.error());
    writeAPIError(res, detail.error());
    return;
  }
  // The solid must be named: a request without "solid_id" gets the same 404 as one with an unknown
  // id.
  const vexoapi::SolidDetail* solid = solidID.empty() ? nullptr : findSolid(*detail, solidID);
  if (solid == nullptr) {
    writePlainError(res, 404, "solid not found");
    return;
  }
  Json data = Json::object();
  data["Solid"] = featureJsonOf(*solid);
  data["ProcessID"] = *processID;
  data["Units"] = pageUnits(query, *detail);
  data["Settings"] = detail->Settings;
  data["Offset"] = *offset;
  data["Limit"] = *limit;
  data["Through"] = through;
  render(res, "features_table_rows.html", std::move(data));
}

// Renders the drawer of one feature. Its path has four segments, as in
// "/process/s1/feature/f2/drawer"; the solid id is optional, since the solid can be found through
// the feature.
void FeatureHandlers::handleFeatureDrawer(const HTTPRequest& req, HTTPResponse& res) {
  const std::vector<std::string> segments = pathSegments(req.path);
  if (segments.size() != 4 || segments[0].empty() || segments[1] != "feature" || segments[2].empty()) {
    writePlainError(res, 400, "Invalid feature drawer URL");
    return;
  }
  const std::string& processID = segments[0];
  const std::string& featureID = segments[2];
  const base::FormValues query = queryValues(req);
  const std::string solidID = base::TrimmedCopy(base::FormValue(query, "solid_id"));
  auto detail = engineRequests_.ProcessDetail(caller(req), processID);
  if (!detail) {
    recordDiagError("GET /process/" + processID + "/feature/drawer", detail.error());
    writeAPIError(res, detail.error());
    return;
  }
  // A named solid that lacks the feature ends in the 404 below, even if another solid holds it.
  const vexoapi::SolidDetail* solid = findSolid(*detail, solidID, featureID);
  const vexoapi::FeatureDetail* feature = nullptr;
  if (solid != nullptr && solid->Features) {
    for (const vexoapi::FeatureDetail& f : *solid->Features) {
      if (f.ID == featureID) {
        feature = &f;
        break;
      }
    }
  }
  // A feature is found only inside a solid, so past this check the solid pointer is known to be
  // set and is used without another test.
  if (feature == nullptr) {
    writePlainError(res, 404, "feature not found");
    return;
  }
  // A row reads two of the settings, as the pane gives them.
  Json settings = Json::object();
  // A key the session does not have stays absent here as well; no null is put in its place.
  if (detail->Settings.is_object()) {
    for (const char* key : {"edge_overhang_mm", "corner_loop_radius_mm"}) {
      if (auto it = detail->Settings.find(key); it != detail->Settings.end()) {
        settings[key] = *it;
      }
    }
  }
  Json data = Json::object();
  data["Feature"] = featureJsonOf(*feature);
  data["ProcessID"] = processID;
  data["SolidID"] = solid->ID;
  data["Stock"] = featureJsonOf(solid->Stock);
  data["Settings"] = std::move(settings);
  data["Units"] = pageUnits(query, *detail);
  data["InPane"] = true;
  data["DrawerOnly"] = true;
  render(res, "feature_row.html", std::move(data));
}

// Applies one patch to many features. From "/process/s1/features/batch" the prefix, the suffix and
// outer slashes are removed, leaving "s1".
void FeatureHandlers::handleBatchUpdateFeatures(const HTTPRequest& req, HTTPResponse& res) {
  std::string_view rest = req.path;
  rest.remove_prefix(std::string_view("/process/").size());
  for (std::string_view suffix : {"/features/batch", "/feature/batch"}) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
    }
  }
  while (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  }
  while (!rest.empty() && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  if (rest.empty()) {
    writePlainError(res, 400, "Invalid batch feature update URL");
    return;
  }
  const std::string processID(rest);

  Json patch;
  // Here a JSON body is the whole patch and the form is not read. The single edit instead lays the
  // body over the form's values.
  if (isJSONRequest(req)) {
    auto body = base::ParseJSON(req.body);
    if (!body || !body->is_object()) {
      edits_.Refused(processID);
      writePlainError(res, 400, "Invalid JSON payload");
      return;
    }
    patch = std::move(*body);
  } else {
    patch = batchFeaturePatchFromForm(formInputOf(req));
  }
  // The same order as in the single edit: aliases first, then the rewriters, then the types, each
  // working on the keys the step before has settled.
  foldBatchFeatureAliases(patch);
  applyFeaturePatchRewriters(patch);
  if (auto fault = coerceFeaturePatchTypes(patch)) {
    edits_.Refused(processID);
    writePlainError(res, 400, "Invalid JSON payload: " + *fault);
    return;
  }

  auto reply = edits_.BatchUpdateFeatures(caller(req), processID, patchMap(patch));
  if (!reply) {
    EditFailure f = batchFeatureEditFailure(reply.error());
    writePlainError(res, f.status, f.text);
    return;
  }

  // The drawing is an extra to the reply. Without the template, or if rendering fails,
  // VisualizerHTML is left as the engine gave it and the answer is still sent.
  if (templates().Has("visualizer_body.html")) {
    Json data = Json::object();
    data["Stock"] = featureJsonOf(reply->Stock);
    data["Features"] = featureJsonOf(reply->Features);
    data["CutPreview"] = featureJsonOf(reply->CutPreview);
    if (auto html = renderToString("visualizer_body.html", std::move(data))) {
      reply->VisualizerHTML = std::move(*html);
    }
  }
  if (!writeRecordJSON(res, *reply)) {
    writePlainError(res, 500, "failed to encode the engine's reply");
  }
}

// Changes the profile of a solid, then hands over to the session page, so a successful edit is
// answered with a whole page and not a record.
void FeatureHandlers::handleUpdateProfile(const HTTPRequest& req, HTTPResponse& res) {
  const std::string processID = pathBetween(req.path, "/process/", "/profile");

  // The page sends the solid in the query and the profile from its select
  // or as "profile=reset" in the query; the words are the engine's.
  const base::FormValues query = queryValues(req);
  const base::FormValues form = formValues(req);
  // The query wins if it has text; an empty or absent query value falls back to the form.
  auto valueOf = [&](std::string_view key) {
    std::string v = base::FormValue(query, key);
    return v.empty() ? base::FormValue(form, key) : v;
  };
  // The engine's result is used only to see whether the edit failed, as the page below is built by
  // its own handler.
  if (auto solid = edits_.UpdateProfile(caller(req), processID, valueOf("solid_id"), valueOf("profile")); !solid) {
    writeEngineFailure(res, solid.error());
    return;
  }

  // Answered as the session page is: the profile controls swap it in.
  httplib::Request page = req;
  // A copy is changed, so the request itself stays as it came. Path and target are rewritten
  // together and the query is kept: "/process/s1/profile?units=in" becomes "/process/s1?units=in".
  page.path = "/process/" + processID;
  const auto q = req.target.find('?');
  page.target = page.path + (q == std::string::npos ? "" : req.target.substr(q));
  sessionPage_.handleProcessDetail(page, res);
}

}  // namespace spindrake::server
