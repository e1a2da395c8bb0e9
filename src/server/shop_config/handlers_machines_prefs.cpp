// Machine profiles, their units and verifications, and the user preferences.

#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/services.h"
#include "app/shop_requests.h"
#include "base/form.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/request_safety.h"
#include "server/shop_config/shop_config_handlers.h"
#include "server/shop_config/shop_config_io.h"
#include "vexoapi/api_error.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::server {

namespace {

using base::Json;

// Preference patches are small; the dialog sends a few hundred bytes.
constexpr std::size_t kPreferencesBodyLimit = std::size_t{1} << 20;

// Controller exports are large XML files, but not this large.
constexpr std::size_t kImportBodyLimit = std::size_t{16} << 20;

// The machine id of "/machines/{id}<suffix>" (also under "/api"); neither
// trimmed nor checked here.
std::string machineIDFromPath(std::string_view path, std::string_view suffix) {
  // Both mounts are handled by one call this way: "/api/machines/m1/units" loses its first four
  // characters and becomes "/machines/m1/units", which the "/machines/" prefix below expects.
  if (path.starts_with("/api")) {
    path.remove_prefix(4);
  }
  return pathBetween(path, "/machines/", suffix);
}

// A JSON body over the bound is refused before it is decoded.
bool refuseOversizedJSON(httplib::Response& res, const httplib::Request& req) {
  // A body of exactly the limit still passes. A true result means that the 413 has been written,
  // so the caller must stop without answering again.
  if (req.body.size() <= shopio::kJSONBodyLimit) {
    return false;
  }
  // The limit is spelled out in this text and again in readMachineJSON, so a change to
  // kJSONBodyLimit has to touch both.
  writePlainError(res, 413, "machine payload exceeds 4 MiB limit");
  return true;
}

// Anything but an object, null included, gives an empty map instead of an error. The entries are
// copied, so the map does not depend on the Json it came from.
std::map<std::string, Json> toMap(const Json& object) {
  std::map<std::string, Json> out;
  if (object.is_object()) {
    for (const auto& [k, v] : object.items()) {
      out.emplace(k, v);
    }
  }
  return out;
}

// The bodies of the duplicate and units requests.
struct NameBody {
  std::string Name;
};
struct UnitsBody {
  std::string Units;
  std::string Unit;
};

// The pointer is unnamed and never read; its type alone picks the overload. The spec is a
// function-local static, built on the first call and shared by later ones.
const vexoapi::codec::RecordSpec<NameBody>& RecordSpecOf(const NameBody*) {
  static const vexoapi::codec::RecordSpec<NameBody> spec{"NameBody", {vexoapi::codec::Field<&NameBody::Name>("name")}};
  return spec;
}
// Both spellings are decoded side by side; handleSetMachineUnits decides which one counts.
const vexoapi::codec::RecordSpec<UnitsBody>& RecordSpecOf(const UnitsBody*) {
  static const vexoapi::codec::RecordSpec<UnitsBody> spec{
      "UnitsBody",
      {vexoapi::codec::Field<&UnitsBody::Units>("units"), vexoapi::codec::Field<&UnitsBody::Unit>("unit")}};
  return spec;
}

// Store failures as the machines dialog reads them: JSON for the store's
// classes, the engine's own answer for its refusals, 502 for the rest.
void writeMachineError(httplib::Response& res, const base::Error& err) {
  // This test comes before the plain Validation class, whose answer has a message only: an error
  // that matched both would otherwise lose its list of problems.
  if (auto v = app::AsMachineValidationError(err)) {
    shopio::writeJSON(res, 400, Json{{"error", v->Message}, {"validation_errors", v->Problems}});
    return;
  }
  if (app::IsShopError(err, app::ShopErrorClass::Validation)) {
    shopio::writeJSON(res, 400, Json{{"error", err.message()}});
    return;
  }
  // The extra "code" tells this refusal apart without reading the message text;
  // writePostProcessorError sends the same code for its built-in scripts.
  if (app::IsShopError(err, app::ShopErrorClass::BuiltInMachineProfile)) {
    shopio::writeJSON(res, 403, Json{{"error", err.message()}, {"code", "forbidden_builtin"}});
    return;
  }
  if (app::IsShopError(err, app::ShopErrorClass::NotFound)) {
    shopio::writeJSON(res, 404, Json{{"error", err.message()}});
    return;
  }
  // The engine's body is passed on word for word only when it is JSON, under the status
  // relayStatus gives. Otherwise the reply is reduced to its message as plain text.
  if (const auto* api = base::As<vexoapi::APIError>(err)) {
    const int status = shopio::relayStatus(api->StatusCode);
    if (shopio::isJSONText(api->RawBody)) {
      shopio::writeJSONText(res, status, api->RawBody);
      return;
    }
    writePlainError(res, status, api->Message);
    return;
  }
  writePlainError(res, 502, err.message());
}

}  // namespace

// The service failures of the machine handlers end here, except those of the profile import, which
// writes its engine replies itself. The tag goes to the diagnostics only and is not part of the
// reply.
void ShopConfigHandlers::writeMachineAPIError(HTTPResponse& res, std::string_view tag, const base::Error& err) const {
  recordDiagError(tag, err);
  writeMachineError(res, err);
}

void ShopConfigHandlers::handleListMachines(const HTTPRequest& /*req*/, HTTPResponse& res) {
  auto list = machines_.ListMachines();
  if (!list) {
    writeMachineAPIError(res, "machines:list", list.error());
    return;
  }
  // An encoding failure is recorded under a tag of its own, and the handler writes no further
  // reply for it. The other handlers that write records do the same.
  if (auto st = shopio::writeRecord(res, 200, *list); !st) {
    recordDiagError("machines:list_encode", st.error());
  }
}

void ShopConfigHandlers::handleGetMachine(const HTTPRequest& req, HTTPResponse& res) {
  // The id goes to the service as it was cut from the path, without a check here, so an unusable
  // one has to come back as a service error.
  auto machine = machines_.GetMachine(machineIDFromPath(req.path, ""));
  if (!machine) {
    writeMachineAPIError(res, "machines:get", machine.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *machine); !st) {
    recordDiagError("machines:get_encode", st.error());
  }
}

bool ShopConfigHandlers::readMachineForm(const HTTPRequest& req, HTTPResponse& res, std::string_view tag,
                                         base::FormValues& form) const {
  // `form` is assigned only after a successful parse. On failure it keeps its old content and the
  // 400 is already written, so the caller just returns.
  auto parsed = shopio::parseRequestForm(req);
  if (!parsed) {
    recordDiagError(tag, parsed.error());
    writePlainError(res, 400, parsed.error().message());
    return false;
  }
  form = std::move(*parsed);
  return true;
}

// The template is defined in this .cpp, so calls from another source file would not link unless it
// were instantiated here for their record type.
template <class R>
bool ShopConfigHandlers::readMachineJSON(const HTTPRequest& req, HTTPResponse& res, std::string_view tag,
                                         R& out, std::string_view message) const {
  // The size test must precede the decoding. It has already written the 413, so only the
  // diagnostic entry is left to do here.
  if (refuseOversizedJSON(res, req)) {
    recordDiagError(tag, base::Error("machine payload exceeds 4 MiB limit"));
    return false;
  }
  if (auto st = shopio::decodeRecordBody(req.body, out, true); !st) {
    recordDiagError(tag, st.error());
    // The diagnostics get the decoder's own text either way. The client sees it only where
    // `message` is empty, as for create, update and duplicate; the units and verification calls
    // pass a fixed text.
    writePlainError(res, 400, message.empty() ? std::string_view(st.error().message()) : message);
    return false;
  }
  return true;
}

void ShopConfigHandlers::handleCreateMachine(const HTTPRequest& req, HTTPResponse& res) {
  vexoapi::MachineCreateRequest in;
  // Both body kinds fill the same request record, so everything from the CreateMachine call on is
  // shared.
  if (isJSONRequest(req)) {
    if (!readMachineJSON(req, res, "machines:create_decode_json", in, "")) {
      return;
    }
    // An empty map skips the normalizer and reaches the service empty, just as if no advanced
    // settings had been sent.
    if (!in.Advanced.empty()) {
      in.Advanced = toMap(app::NormalizeMachineAdvanced(Json(in.Advanced)));
    }
  } else {
    base::FormValues form;
    if (!readMachineForm(req, res, "machines:create_parse_form", form)) {
      return;
    }
    in.Name = base::FormValue(form, "name");
    in.Description = base::FormValue(form, "description");
    // What the parser reports through the callback is only recorded; it does not end the request
    // here.
    in.Advanced = toMap(app::ParseMachineFormAdvanced(form, [this](std::string_view tag, const base::Error& err) { recordDiagError(tag, err); }));
  }
  auto machine = machines_.CreateMachine(in);
  if (!machine) {
    writeMachineAPIError(res, "machines:create", machine.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 201, *machine); !st) {
    recordDiagError("machines:create_encode", st.error());
  }
}

void ShopConfigHandlers::handleUpdateMachine(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = machineIDFromPath(req.path, "");
  vexoapi::MachineUpdateRequest in;
  if (isJSONRequest(req)) {
    if (!readMachineJSON(req, res, "machines:update_decode_json", in, "")) {
      return;
    }
    // Absent stays absent: the store then keeps the stored settings.
    if (in.Advanced) {
      // Presence is tested, not content: a sent but empty object goes through the normalizer too,
      // whereas create skips it.
      in.Advanced = toMap(app::NormalizeMachineAdvanced(Json(*in.Advanced)));
    }
  } else {
    base::FormValues form;
    if (!readMachineForm(req, res, "machines:update_parse_form", form)) {
      return;
    }
    in.Name = base::FormValue(form, "name");
    in.Description = base::FormValue(form, "description");
    // A form without any advanced field (a rename, say) must not wipe the
    // profile's settings: an empty map counts as absent, as on create.
    Json advanced = app::ParseMachineFormAdvanced(form, [this](std::string_view tag, const base::Error& err) { recordDiagError(tag, err); });
    if (advanced.is_object() && !advanced.empty()) {
      in.Advanced = toMap(advanced);
    }
  }
  auto machine = machines_.UpdateMachine(id, in);
  if (!machine) {
    writeMachineAPIError(res, "machines:update", machine.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *machine); !st) {
    recordDiagError("machines:update_encode", st.error());
  }
}

void ShopConfigHandlers::handleDeleteMachine(const HTTPRequest& req, HTTPResponse& res) {
  if (auto st = machines_.DeleteMachine(machineIDFromPath(req.path, "")); !st) {
    writeMachineAPIError(res, "machines:delete", st.error());
    return;
  }
  // The body is a fixed text, so there is no record to encode and no encoding failure to record,
  // as also in handleSetDefaultMachine.
  shopio::writeJSONText(res, 200, R"({"status":"deleted"})");
}

void ShopConfigHandlers::handleDuplicateMachine(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = machineIDFromPath(req.path, "/duplicate");
  std::string name;
  if (isJSONRequest(req)) {
    NameBody body;
    // An empty body asks for the store's default name.
    if (base::TrimSpace(req.body).empty()) {
      body = {};
    } else if (!readMachineJSON(req, res, "machines:duplicate_decode_json", body, "")) {
      return;
    }
    name = body.Name;
  } else {
    base::FormValues form;
    if (!readMachineForm(req, res, "machines:duplicate_parse_form", form)) {
      return;
    }
    name = base::FormValue(form, "name");
  }
  // No name is made up here: after a blank JSON body the service receives an empty string and has
  // to choose.
  auto copy = machines_.DuplicateMachine(id, name);
  if (!copy) {
    writeMachineAPIError(res, "machines:duplicate", copy.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 201, *copy); !st) {
    recordDiagError("machines:duplicate_encode", st.error());
  }
}

void ShopConfigHandlers::handleSetDefaultMachine(const HTTPRequest& req, HTTPResponse& res) {
  if (auto st = machines_.SetDefaultMachine(machineIDFromPath(req.path, "/default")); !st) {
    writeMachineAPIError(res, "machines:set_default", st.error());
    return;
  }
  shopio::writeJSONText(res, 200, R"({"status":"ok"})");
}

void ShopConfigHandlers::handleSetMachineUnits(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = machineIDFromPath(req.path, "/units");
  UnitsBody body;
  if (isJSONRequest(req)) {
    if (!readMachineJSON(req, res, "machines:units_decode_json", body, "Invalid JSON payload")) {
      return;
    }
  } else {
    base::FormValues form;
    if (!readMachineForm(req, res, "machines:units_parse_form", form)) {
      return;
    }
    body.Units = base::FormValue(form, "units");
    body.Unit = base::FormValue(form, "unit");
  }
  // "units" wins when both are sent: {"units":"mm","unit":"inch"} gives "mm". "unit" counts only
  // when "units" is missing or empty.
  const std::string units = body.Units.empty() ? body.Unit : body.Units;
  // Only a truly empty value is caught here. The text is not trimmed or compared with known units,
  // so any other value is left for the service to judge.
  if (units.empty()) {
    writePlainError(res, 400, "Missing units parameter");
    return;
  }
  auto machine = machines_.SetMachineUnits(id, units);
  if (!machine) {
    writeMachineAPIError(res, "machines:units", machine.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *machine); !st) {
    recordDiagError("machines:units_encode", st.error());
  }
}

void ShopConfigHandlers::handleSubmitMachineVerification(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = machineIDFromPath(req.path, "/verification-submit");
  // Unlike the other machine handlers, this one checks the id itself, and does so before looking
  // at the body: an empty id, or one such as "a/b", is answered with 400 at once.
  if (id.empty() || id.find('/') != std::string::npos) {
    writePlainError(res, 400, "Invalid machine ID");
    return;
  }
  vexoapi::MachineVerificationSubmissionRequest in;
  // There is no form variant: the body is decoded as JSON whatever content type the request names.
  if (!readMachineJSON(req, res, "machines:verification_submit_decode_json", in, "Invalid JSON request body")) {
    return;
  }
  auto stored = machines_.SubmitMachineVerification(id, in);
  if (!stored) {
    writeMachineAPIError(res, "machines:verification_submit", stored.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 201, *stored); !st) {
    recordDiagError("machines:verification_submit_encode", st.error());
  }
}

void ShopConfigHandlers::handleListMachineVerifications(const HTTPRequest& req, HTTPResponse& res) {
  const base::FormValues query = queryValues(req);
  std::string filter = base::TrimmedCopy(base::FormValue(query, "machine_id"));
  // The camel-case name is a fallback for a missing or blank "machine_id": with machine_id blank
  // and machineId=m1 the filter is "m1". If both are blank, the service gets an empty filter.
  if (filter.empty()) {
    filter = base::TrimmedCopy(base::FormValue(query, "machineId"));
  }
  auto list = machines_.ListMachineVerifications(filter);
  if (!list) {
    writeMachineAPIError(res, "machines:list_verifications", list.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *list); !st) {
    recordDiagError("machines:list_verifications_encode", st.error());
  }
}

void ShopConfigHandlers::handleImportMachineProfile(const HTTPRequest& req, HTTPResponse& res) {
  const base::FormValues query = queryValues(req);
  // Only the presence of a value is checked; which controllers exist is not known here. The test
  // runs before the size check, so an oversized file without a controller gets the 400, not the
  // 413.
  if (base::TrimmedCopy(base::FormValue(query, "controller")).empty()) {
    recordDiagError("machines:import_profile_missing_controller",
                    base::Error("missing required query parameter 'controller'"));
    shopio::writeJSON(res, 400,
                      Json{{"error", "Query parameter 'controller' is required (e.g. ?controller=flashcut)."},
                           {"error_type", "invalid_parameter"}});
    return;
  }
  // A cut file would reach the engine as a broken one: refuse it whole.
  if (req.body.size() > kImportBodyLimit) {
    recordDiagError("machines:import_profile_read_body", base::Error("machine profile file exceeds 16 MiB limit"));
    writePlainError(res, 413, "machine profile file exceeds 16 MiB limit");
    return;
  }
  // The query, content type and body are handed on as received. The file is not parsed here, so
  // complaints about its content come back in the reply.
  vexoapi::RawEngineReply reply = machines_.ImportMachineProfile(caller(req), shopio::rawQuery(req),
                                                                 req.get_header_value("Content-Type"), req.body);
  if (reply.Err) {
    recordDiagError("machines:import_profile", *reply.Err);
    if (const auto* api = base::As<vexoapi::APIError>(*reply.Err)) {
      const int status = shopio::relayStatus(api->StatusCode);
      // The engine's own body is preferred because it may say more than the message; the message
      // is wrapped in JSON only when there is no body.
      if (!reply.Body.empty()) {
        shopio::writeJSONText(res, status, reply.Body);
      } else {
        shopio::writeJSON(res, status, Json{{"error", api->Message}});
      }
      return;
    }
    writePlainError(res, 502, reply.Err->message());
    return;
  }
  // A status of 0 means that none was set and is answered as 200; any other status is passed on
  // unchanged.
  shopio::writeJSONText(res, reply.StatusCode == 0 ? 200 : reply.StatusCode, reply.Body);
}

// The order of the steps matters. Renaming comes first because the blank test further down knows
// the snake-case keys only: {"defaultGasMix":" "} becomes {"default_gas_mix":" "}, then that key
// is removed, and the patch ends as {"clear_keys":["default_gas_mix"]}.
void normalizeSmartCAMPreferencePatch(Json& patch) {
  if (!patch.is_object()) {
    return;
  }
  static constexpr std::pair<const char*, const char*> kCamelToSnake[] = {
      {"defaultSmartCAMExecutionMode", "default_smart_cam_execution_mode"},
      {"defaultEnableAutoZeroBevel", "default_enable_auto_zero_bevel"},
      {"defaultEnableCenterSpotDowngrade", "default_enable_center_spot_downgrade"},
      {"defaultWeldIntent", "default_weld_intent"},
      {"defaultGasMix", "default_gas_mix"},
  };
  for (const auto& [camel, snake] : kCamelToSnake) {
    auto it = patch.find(camel);
    if (it == patch.end()) {
      continue;
    }
    // A snake-case key counts as sent even when its value is null, so it still wins and is cleared
    // later. The camel-case key is removed in both cases, leaving one spelling for the service.
    if (!patch.contains(snake)) {
      patch[snake] = *it;
    }
    patch.erase(camel);
  }
  std::vector<std::string> clear;
  // Keeps the order of first appearance, which a set would not. The scan is linear, which suits a
  // list of a few keys.
  auto addClear = [&clear](std::string key) {
    if (std::find(clear.begin(), clear.end(), key) == clear.end()) {
      clear.push_back(std::move(key));
    }
  };
  // Entries of "clear_keys" come first: ["a"," b "] there and ["b","c"] in "clearKeys" give a, b,
  // c. Entries that are not strings, or are blank after trimming, are skipped without an error.
  for (const char* member : {"clear_keys", "clearKeys"}) {
    auto it = patch.find(member);
    if (it == patch.end()) {
      continue;
    }
    if (it->is_array()) {
      for (const Json& v : *it) {
        if (v.is_string()) {
          if (std::string key = base::TrimmedCopy(v.get_ref<const std::string&>()); !key.empty()) {
            addClear(std::move(key));
          }
        }
      }
    }
    // The member goes even if it was not an array, so a malformed list never reaches the service;
    // the merged one is written back at the end.
    patch.erase(member);
  }
  // A Smart CAM default sent blank or null is removed, not left as it was.
  for (const char* key : {"default_smart_cam_execution_mode", "default_weld_intent", "default_gas_mix"}) {
    auto it = patch.find(key);
    if (it == patch.end()) {
      continue;
    }
    if (it->is_null() || (it->is_string() && base::TrimSpace(it->get_ref<const std::string&>()).empty())) {
      patch.erase(key);
      addClear(key);
    }
  }
  // With nothing to clear the member is left out altogether, even if the client sent an empty
  // list.
  if (!clear.empty()) {
    patch["clear_keys"] = clear;
  }
}

// Shared ending of the three preference handlers: they pass the service's result straight in, so a
// failure and a document are told apart only here.
void ShopConfigHandlers::writePreferencesJSON(HTTPResponse& res, std::string_view tag,
                                              const base::Result<vexoapi::PreferencesResponse>& doc) const {
  if (!doc) {
    recordDiagError(tag, doc.error());
    writeAPIError(res, doc.error());
    return;
  }
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*doc)); !st) {
    // The suffix separates a failed write from a failed service call, as in
    // "preferences:get:write_response" beside "preferences:get".
    recordDiagError(std::string(tag) + ":write_response", st.error());
  }
}

void ShopConfigHandlers::handleGetUserPreferences(const HTTPRequest& /*req*/, HTTPResponse& res) {
  writePreferencesJSON(res, "preferences:get", preferences_.GetUserPreferences());
}

void ShopConfigHandlers::handleResetUserPreferences(const HTTPRequest& /*req*/, HTTPResponse& res) {
  writePreferencesJSON(res, "preferences:reset", preferences_.ResetUserPreferences());
}

void ShopConfigHandlers::handleUpdateUserPreferences(const HTTPRequest& req, HTTPResponse& res) {
  // The route hands over one byte beyond the limit, so a longer body shows.
  if (req.body.size() > kPreferencesBodyLimit) {
    recordDiagError("preferences:update_payload_too_large", base::Error("http: request body too large"));
    writePlainError(res, 413, "Request body exceeds 1 MB limit");
    return;
  }
  // A blank body and a JSON null both leave this empty object in place. The service is still
  // called with it, and the client gets a normal reply, not a 400.
  Json patch = Json::object();
  if (!base::TrimSpace(req.body).empty()) {
    auto doc = vexoapi::codec::ParseDocument(req.body, true);
    // Valid JSON of another kind, such as an array or a number, is refused like broken JSON. The
    // client gets the same short text for both; the diagnostics tell them apart.
    if (!doc || !(doc->is_object() || doc->is_null())) {
      recordDiagError("preferences:update_decode_json",
                      doc ? base::Error(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                                    base::GoTypeName(*doc)))
                          : doc.error());
      writePlainError(res, 400, "Invalid JSON payload");
      return;
    }
    if (doc->is_object()) {
      patch = std::move(*doc);
    }
  }
  // This has to run before the service call, so that the service finds the Smart CAM defaults
  // under their snake-case keys and a single "clear_keys" list.
  normalizeSmartCAMPreferencePatch(patch);
  writePreferencesJSON(res, "preferences:update", preferences_.UpdateUserPreferences(patch));
}

}  // namespace spindrake::server
