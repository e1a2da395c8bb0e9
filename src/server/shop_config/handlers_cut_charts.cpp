// Cut charts: the presets, their import, reset and matching.

#include <httplib.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/services.h"
#include "app/shop_requests.h"
#include "base/form.h"
#include "base/strconv.h"
#include "server/engine_reply.h"
#include "server/features/feature_patch.h"
#include "server/request_safety.h"
#include "server/shop_config/shop_config_handlers.h"
#include "server/shop_config/shop_config_io.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_config.h"

namespace spindrake::server {

namespace {

using base::Json;
using PresetPayload = std::map<std::string, Json>;

// A whole cut chart fits with room to spare; a longer body is refused
// rather than cut short into JSON that no longer decodes.
constexpr std::size_t kCutChartImportLimit = std::size_t{16} << 20;
constexpr std::string_view kPresetsPrefix = "/cut-charts/";

// The preset id of "/cut-charts/{id}" (also under "/api"): the rest of the
// decoded path, slashes included. The store trims it.
std::string cutPresetIDFromPath(std::string_view path) {
  // Drops just the four characters of "/api", so both routes share the prefix step below:
  // "/api/cut-charts/a/b" becomes "/cut-charts/a/b" and then "a/b".
  if (path.starts_with("/api/cut-charts/")) {
    path.remove_prefix(4);
  }
  if (path.starts_with(kPresetsPrefix)) {
    path.remove_prefix(kPresetsPrefix.size());
  }
  return std::string(path);
}

// The form fields of a preset, each key from the first of its fields that
// is not blank. Numbers that do not parse (or are not finite, which no
// chart value can be) leave their key out.
struct FormNumber {
  // `key` is the payload key that is written; `fields` are the accepted form spellings, in order
  // of preference.
  const char* key;
  std::initializer_list<std::string_view> fields;
};
const FormNumber kFormNumbers[] = {
    {"amperage", {"amperage", "amps"}},
    {"gas_pressure", {"gas_pressure", "gasPressure", "pressure"}},
    {"cut_voltage", {"cut_voltage", "cutVoltage", "voltage"}},
    {"feed_rate", {"feed_rate", "feedRate", "feed", "feedrate"}},
    {"thickness_mm", {"thickness_mm", "thicknessMm", "thickness"}},
    {"kerf_width", {"kerf_width", "kerfWidth", "kerf"}},
    {"cut_height", {"cut_height", "cutHeight"}},
    {"pierce_height", {"pierce_height", "pierceHeight"}},
    {"pierce_time_seconds", {"pierce_time_seconds", "pierceTimeSeconds", "pierceTime", "pierceDelay"}},
    {"center_mark_amperage", {"center_mark_amperage", "centerMarkAmperage"}},
    {"center_mark_dwell_seconds", {"center_mark_dwell_seconds", "centerMarkDwellSeconds"}},
    {"center_mark_standoff_mm", {"center_mark_standoff_mm", "centerMarkStandoffMm"}},
    {"scribe_peck_dwell_seconds", {"scribe_peck_dwell_seconds", "scribePeckDwellSeconds"}},
};

// Builds a payload from the known form fields only; other fields are dropped. Text stays a JSON
// string and the table's entries become JSON numbers. A form with no known field gives an empty
// map, not an error.
PresetPayload cutChartPayloadFromForm(const base::FormValues& form) {
  PresetPayload out;
  for (const char* key : {"name", "material", "source"}) {
    // A blank field leaves its key out, so the store sees it as missing and not as an empty
    // string.
    if (std::string v = base::FormValue(form, key); !v.empty()) {
      out[key] = v;
    }
  }
  if (std::string v = firstNonEmptyForm(form, {"consumable_type", "consumableType"}); !v.empty()) {
    out["consumable_type"] = v;
  }
  for (const FormNumber& n : kFormNumbers) {
    // The spelling is chosen before the number is parsed. "amperage=&amps=60" gives 60, but
    // "amperage=abc&amps=60" leaves the key out, because "abc" is the first field that is not
    // blank and the 60 is never tried.
    if (auto x = base::ParseFiniteFloat(firstNonEmptyForm(form, n.fields))) {
      out[n.key] = *x;
    }
  }
  return out;
}

// The first value of each query parameter that is not empty.
std::map<std::string, std::string> listFilterOf(const base::FormValues& query) {
  std::map<std::string, std::string> filter;
  // Both spellings of the consumable type pass through under their own keys; they are not merged
  // here as they are for form payloads.
  for (const char* key : {"material", "amperage", "consumable_type", "consumableType", "source"}) {
    if (std::string v = base::FormValue(query, key); !v.empty()) {
      filter[key] = std::move(v);
    }
  }
  return filter;
}

// The first value of `primary`, else of `fallback`.
std::string queryEither(const base::FormValues& query, std::string_view primary, std::string_view fallback) {
  // An empty primary counts as absent, so "thickness_mm=&thickness=6" gives "6".
  std::string v = base::FormValue(query, primary);
  return v.empty() ? base::FormValue(query, fallback) : v;
}

}  // namespace

// Records the error, then picks the reply from its class: 400 for validation, 404 for not found,
// 403 for a built-in profile. An error of no such class keeps status 0 and goes to the general
// engine failure reply.
void ShopConfigHandlers::writeCutChartAPIError(HTTPResponse& res, std::string_view tag, const base::Error& err) const {
  recordDiagError(tag, err);
  int status = 0;
  if (app::IsShopError(err, app::ShopErrorClass::Validation)) {
    status = 400;
  } else if (app::IsShopError(err, app::ShopErrorClass::NotFound)) {
    status = 404;
  } else if (app::IsShopError(err, app::ShopErrorClass::BuiltInMachineProfile)) {
    status = 403;
  }
  if (status != 0) {
    shopio::writeJSON(res, status, Json{{"error", err.message()}});
    return;
  }
  writeEngineFailure(res, err);
}

// The two optional layers mean different things. An empty outer one says that an error reply has
// been written and the handler must return. An empty inner one says that the body was JSON null,
// which the handlers pass on as a null pointer. Otherwise there is a map, which may be empty, as
// for "{}".
std::optional<std::optional<PresetPayload>> ShopConfigHandlers::readCutChartBody(const HTTPRequest& req,
                                                                               HTTPResponse& res,
                                                                               std::string_view decodeTag) const {
  if (!isJSONRequest(req)) {
    auto form = shopio::parseRequestForm(req);
    // Only a form that fails to parse and is also over the size limit is refused. A smaller one
    // that fails falls back to `formValues` below.
    if (!form && req.body.size() > shopio::kFormBodyLimit) {
      recordDiagError(decodeTag, form.error());
      writePlainError(res, 413, "cut preset form exceeds 10 MiB limit");
      return std::nullopt;
    }
    // Other faults of the form are not fatal: what could be read counts.
    return PresetPayload(cutChartPayloadFromForm(form ? *form : formValues(req)));
  }
  // The size is checked before parsing, so an oversized body is never decoded. A body of exactly
  // the limit still passes.
  if (req.body.size() > shopio::kJSONBodyLimit) {
    recordDiagError(decodeTag, base::Error("cut preset payload exceeds 4 MiB limit"));
    writePlainError(res, 413, "cut preset payload exceeds 4 MiB limit");
    return std::nullopt;
  }
  // Records and sends the same text with status 400. It does not leave the function, so each use
  // is followed by its own return.
  auto fail = [&](const std::string& message) {
    recordDiagError(decodeTag, base::Error(message));
    writePlainError(res, 400, message);
  };
  // A body that is empty or holds only JSON whitespace is answered here with "EOF" and never
  // reaches the parser.
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    fail("EOF");
    return std::nullopt;
  }
  auto doc = vexoapi::codec::ParseDocument(req.body, true);
  if (!doc) {
    fail(doc.error().message());
    return std::nullopt;
  }
  if (doc->is_null()) {
    // The inner type has to be spelled out. Returning `std::nullopt` would empty the outer layer,
    // and the handler would return as if a reply had been sent, although none was.
    return std::optional<PresetPayload>();
  }
  if (!doc->is_object()) {
    // Arrays, strings, numbers and booleans end up here. The doubled braces are fmt's escape, so
    // the message ends in "interface {}".
    fail(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                     base::GoTypeName(*doc)));
    return std::nullopt;
  }
  PresetPayload payload;
  // Members are copied under the names the client sent. Alternative spellings such as "amps" are
  // not folded into one key here, unlike in the form branch.
  for (auto& [k, v] : doc->items()) {
    payload.emplace(k, v);
  }
  return std::optional<PresetPayload>(std::move(payload));
}

void ShopConfigHandlers::handleListCutCharts(const HTTPRequest& req, HTTPResponse& res) {
  const auto filter = listFilterOf(queryValues(req));
  auto list = cutCharts_.ListCutCharts(&filter);
  if (!list) {
    writeCutChartAPIError(res, "cut_charts:list", list.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *list); !st) {
    recordDiagError("cut_charts:list_encode", st.error());
  }
}

void ShopConfigHandlers::handleGetCutChart(const HTTPRequest& req, HTTPResponse& res) {
  auto preset = cutCharts_.GetCutPreset(cutPresetIDFromPath(req.path));
  if (!preset) {
    writeCutChartAPIError(res, "cut_charts:get", preset.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *preset); !st) {
    recordDiagError("cut_charts:get_encode", st.error());
  }
}

void ShopConfigHandlers::handleCreateCutChart(const HTTPRequest& req, HTTPResponse& res) {
  auto payload = readCutChartBody(req, res, "cut_charts:create_decode_json");
  if (!payload) {
    return;
  }
  // The first star opens the outer optional, already checked above, and the second opens the inner
  // one. JSON null thus arrives as a null pointer and "{}" as a pointer to an empty map. The
  // pointer refers into `payload`, which outlives the call.
  auto preset = cutCharts_.CreateCutPreset(*payload ? &**payload : nullptr);
  if (!preset) {
    writeCutChartAPIError(res, "cut_charts:create", preset.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 201, *preset); !st) {
    recordDiagError("cut_charts:create_encode", st.error());
  }
}

void ShopConfigHandlers::handleUpdateCutChart(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = cutPresetIDFromPath(req.path);
  auto payload = readCutChartBody(req, res, "cut_charts:update_decode_json");
  if (!payload) {
    return;
  }
  // The null pointer for a JSON null body works as in create; the id comes from the path alone,
  // and an "id" member in the body stays an ordinary payload entry.
  auto preset = cutCharts_.UpdateCutPreset(id, *payload ? &**payload : nullptr);
  if (!preset) {
    writeCutChartAPIError(res, "cut_charts:update", preset.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *preset); !st) {
    recordDiagError("cut_charts:update_encode", st.error());
  }
}

void ShopConfigHandlers::handleDeleteCutChart(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = cutPresetIDFromPath(req.path);
  if (auto st = cutCharts_.DeleteCutPreset(id); !st) {
    writeCutChartAPIError(res, "cut_charts:delete", st.error());
    return;
  }
  // The reply is built here, since the delete call's result is used only for its error. The id is
  // echoed as it stood in the path, before any trimming by the store.
  shopio::writeJSON(res, 200, Json{{"id", id}, {"status", "deleted"}});
}

void ShopConfigHandlers::handleImportCutCharts(const HTTPRequest& req, HTTPResponse& res) {
  // The route hands over one byte beyond the limit, so a longer body shows.
  if (req.body.size() > kCutChartImportLimit) {
    recordDiagError("cut_charts:import_read_body", base::Error("import payload exceeds 16 MiB limit"));
    writePlainError(res, 413, "Import payload exceeds 16 MiB limit");
    return;
  }
  // The raw body goes to the store whatever its content type; this handler checks only its size,
  // and faults in the content come back as the error handled below.
  auto imported = cutCharts_.ImportCutPresets(req.body);
  if (!imported) {
    writeCutChartAPIError(res, "cut_charts:import", imported.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *imported); !st) {
    recordDiagError("cut_charts:import_encode", st.error());
  }
}

void ShopConfigHandlers::handleResetCutCharts(const HTTPRequest& /*req*/, HTTPResponse& res) {
  auto charts = cutCharts_.ResetCutCharts();
  if (!charts) {
    writeCutChartAPIError(res, "cut_charts:reset", charts.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *charts); !st) {
    recordDiagError("cut_charts:reset_encode", st.error());
  }
}

void ShopConfigHandlers::handleMatchCutChart(const HTTPRequest& req, HTTPResponse& res) {
  const base::FormValues query = queryValues(req);
  const auto thickness = base::ParseFloat(queryEither(query, "thickness_mm", "thickness"));
  // Thickness is required. Writing the test as `!(x > 0)` also refuses NaN, for which every
  // ordering comparison is false; `x <= 0` would let it through.
  if (!thickness || !(*thickness > 0)) {
    writePlainError(res, 400, "Missing or invalid query parameter: 'thickness' or 'thickness_mm'");
    return;
  }
  // Amperage is optional, and a bad value is not an error: when it is missing, unreadable, zero or
  // negative, this stays empty and the match goes on without it. "amperage=45" passes 45, while
  // "amperage=0" passes nothing.
  std::optional<double> amperage;
  if (auto a = base::ParseFloat(base::FormValue(query, "amperage")); a && *a > 0) {
    amperage = *a;
  }
  // Where two spellings exist, the snake_case one wins unless it is empty. Text parameters that
  // are missing are passed on without a check here, so thickness is the only one this handler
  // insists on.
  auto preset = cutCharts_.MatchCutPreset(base::FormValue(query, "material"),
                                         queryEither(query, "consumable_type", "consumableType"), amperage,
                                         base::FormValue(query, "source"), *thickness,
                                         queryEither(query, "torch_family", "torchFamily"));
  if (!preset) {
    writeCutChartAPIError(res, "cut_charts:match", preset.error());
    return;
  }
  if (auto st = shopio::writeRecord(res, 200, *preset); !st) {
    recordDiagError("cut_charts:match_encode", st.error());
  }
}

}  // namespace spindrake::server
