// Bends: one bend's relief cuts, the solid's bend mode with its die, and
// the printable mandrel bend card.

#include <httplib.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_edits.h"
#include "base/ascii.h"
#include "base/form.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/features/feature_handlers.h"
#include "server/path_segment.h"
#include "server/request_safety.h"
#include "app/engine_requests.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_bend.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_session.h"
#include "web/template/template.h"

namespace spindrake::server {

namespace {

using base::Json;

// Carries bend requests from the URL and body to the engine and shapes what comes back. A bend
// edit builds its patch from the form, lays a JSON body over it, and answers with JSON or with a
// script that hands the reply to the page. The bend-mode change decodes a record and answers with
// JSON. The card changes nothing: it fetches the session detail, picks one solid and gives its
// figures to a template. Each handler checks its URL before it calls the engine and returns as
// soon as it has written an error.
constexpr std::string_view kProcessPrefix = "/process/";

// The session id of /process/{id}{suffix} or /api/process/{id}{suffix};
// none when it is empty or holds a "/".
std::optional<std::string> sessionIDBefore(std::string_view path, std::string_view suffix) {
  // "/api/process/s1/bend-mode" loses "/api", then "/process/", then "/bend-mode", which leaves
  // "s1". Each part is removed only if it is there, so a path of another shape keeps its slashes
  // and is turned down by the last step.
  if (path.starts_with("/api")) {
    path.remove_prefix(4);
  }
  if (path.starts_with(kProcessPrefix)) {
    path.remove_prefix(kProcessPrefix.size());
  }
  if (path.ends_with(suffix)) {
    path.remove_suffix(suffix.size());
  }
  return singlePathSegment(path);
}

// Every piece of `text` between occurrences of `sep`.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view sep) {
  // Gives at least one piece, since text without the separator comes back whole; "s1/bend/2" split
  // at "/bend/" gives "s1" and "2". The separator must not be empty: an empty one is found at 0
  // each time and the loop would not end.
  std::vector<std::string_view> out;
  while (true) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(at + sep.size());
  }
}

// "bend_2" or "2": the bend index; none unless a whole number of 0 or more.
std::optional<std::int64_t> bendIndexOf(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() >= 5 && text.starts_with("bend_")) {
    text.remove_prefix(5);
  }
  // The prefix is gone by now, so "bend_2" and "2" both read as 2, while "bend_-1" reads as -1 and
  // is refused by the sign check.
  auto n = base::ParseInt(text);
  if (!n || *n < 0) {
    return std::nullopt;
  }
  return n;
}

// An absent field, text that is no whole number, and 0 or less all give none, so the caller can
// leave the key out or try another spelling.
std::optional<std::int64_t> positiveInt(const base::FormValues& form, std::string_view key) {
  if (!base::hasFormField(form, {key})) {
    return std::nullopt;
  }
  auto n = base::ParseInt(base::FormValue(form, key));
  if (!n || *n <= 0) {
    return std::nullopt;
  }
  return n;
}

// Looks at every value of a key, not just the first, so a field posted as both "false" and "true"
// counts as checked. The word "yes" does not count here.
bool anyValueChecked(const base::FormValues& form, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto it = form.find(std::string(key));
    if (it == form.end()) {
      continue;
    }
    for (const auto& v : it->second) {
      const std::string word = base::ToLowerASCII(base::TrimSpace(v));
      if (word == "true" || word == "on" || word == "1") {
        return true;
      }
    }
  }
  return false;
}

// The bend patch of the row's form.
std::map<std::string, Json> bendPatchFromForm(const base::FormValues& form, const base::FormValues& query) {
  std::map<std::string, Json> patch;
  // A blank id in the form does not hide one in the query, and when both are blank the patch
  // carries no "solid_id" at all.
  std::string solidID = base::TrimmedCopy(base::FormValue(form, "solid_id"));
  if (solidID.empty()) {
    solidID = base::TrimmedCopy(base::FormValue(query, "solid_id"));
  }
  if (!solidID.empty()) {
    patch["solid_id"] = solidID;
  }
  // "num_slots" is tried when "slot_count" is absent and also when it is unusable: "slot_count=0"
  // with "num_slots=3" stores 3.
  if (auto n = positiveInt(form, "slot_count")) {
    patch["slot_count"] = *n;
  } else if (auto m = positiveInt(form, "num_slots")) {
    patch["slot_count"] = *m;
  }
  // A length that does not parse as a finite number is left out of the patch, not stored as 0.
  for (const char* key : {"bridge_width_mm", "inner_clearance_mm"}) {
    if (base::hasFormField(form, {key})) {
      if (auto v = base::ParseFiniteFloat(base::FormValue(form, key))) {
        patch[key] = *v;
      }
    }
  }
  // An unticked checkbox posts nothing, so the "_present" field alone has to be enough to store
  // false. With none of the three fields the key stays out of the patch.
  if (base::hasFormField(form, {"include_inner_clearance", "includeInnerClearance", "include_inner_clearance_present"})) {
    patch["include_inner_clearance"] = anyValueChecked(form, {"include_inner_clearance", "includeInnerClearance"});
  }
  return patch;
}

// "in" for a session in inches ("in", "inch" or "inches", in any case and
// with blanks around), else "mm".
std::string cardUnitsOf(std::string_view units) {
  const std::string u = base::ToLowerASCII(base::TrimSpace(units));
  return (u == "in" || u == "inch" || u == "inches") ? "in" : "mm";
}

// Uses the server's local time zone. localtime_r fills the caller's own struct, so requests
// running at once do not share a buffer. If the text did not fit, strftime would return 0 and the
// result would be empty.
std::string localMinuteNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

// A record that cannot be converted becomes JSON null, so the card is still rendered, without that
// part.
Json jsonOf(const auto& record) {
  auto v = vexoapi::ToJSONValue(record);
  return v ? std::move(*v) : Json();
}

// The solid whose card is printed: the one named, else the first with a
// card, else the first; nullptr without solids.
const vexoapi::SolidDetail* cardSolidOf(const vexoapi::SessionDetailResponse& detail, std::string_view solidID) {
  if (!detail.Solids || detail.Solids->empty()) {
    return nullptr;
  }
  // The returned pointer points into this list, so the detail must outlive it.
  const auto& solids = *detail.Solids;
  // The search for a card runs only without an id. An id that matches no solid goes straight to
  // the first solid, with or without a card.
  if (!solidID.empty()) {
    for (const auto& s : solids) {
      if (s.ID == solidID) {
        return &s;
      }
    }
  } else {
    for (const auto& s : solids) {
      if (s.Stock.MandrelLRACard) {
        return &s;
      }
    }
  }
  return &solids.front();
}

}  // namespace

// Saves one bend. The index travels beside the patch, not in it, and the reply is JSON text in
// both forms of answer: sent as it is, or placed inside a script.
void FeatureHandlers::handleUpdateBend(const HTTPRequest& req, HTTPResponse& res) {
  std::string_view rest = req.path;
  rest.remove_prefix(kProcessPrefix.size());
  const std::vector<std::string_view> pieces = splitAll(rest, "/bend/");
  if (pieces.size() != 2) {
    writePlainError(res, 400, "Invalid bend update URL");
    return;
  }
  const std::string processID(pieces[0]);
  const std::optional<std::int64_t> index = bendIndexOf(pieces[1]);
  if (!index) {
    writePlainError(res, 400, "Invalid bend index");
    return;
  }

  const base::FormValues form = formValues(req);
  std::map<std::string, Json> patch = bendPatchFromForm(form, queryValues(req));
  if (isJSONRequest(req)) {
    // A body that does not read must not be saved as the form's defaults.
    auto body = base::ParseJSON(req.body);
    if (!body || !body->is_object()) {
      recordDiagError("handleUpdateBend.DecodeJSON", body ? base::Error("JSON body is not an object") : body.error());
      writePlainError(res, 400, "Invalid JSON payload");
      return;
    }
    // Runs after the form values are in, so a key of the body replaces the same key read from the
    // form.
    for (auto& [k, v] : body->items()) {
      patch[k] = v;
    }
  }

  auto reply = edits_.UpdateBend(caller(req), processID, *index, patch);
  if (!reply) {
    writeEngineFailure(res, reply.error());
    return;
  }

  // Encoded before the kind of answer is chosen, since both need the text. A 500 here comes after
  // the engine has accepted the edit.
  auto text = vexoapi::MarshalJSON(*reply);
  if (!text) {
    writePlainError(res, 500, text.error().message());
    return;
  }
  if (acceptsJSON(req) || templates().Names().empty()) {
    writeJSONText(res, 200, *text);
    return;
  }
  // Only the literals "true" and "false" can come out, so the posted text itself does not reach
  // the script.
  auto flag = [&](std::string_view key) { return base::FormValue(form, key) == "true" ? "true" : "false"; };
  res.status = 200;
  // The JSON is escaped because it stands inside a script element, where a closing tag within a
  // string would end the script early. For bend 2 with only the drawer open the call ends in "2,
  // true, false".
  res.set_content("<script>(function(){ if (window.showSavedToast) { window.showSavedToast('Bend saved'); } "
                  "const resp = " +
                      base::EscapeJSONForHTML(*text) + "; if (window.onBendUpdated) { window.onBendUpdated(resp, " +
                      std::to_string(*index) + ", " + flag("bend_drawer_open") + ", " + flag("bend_cuts_open") +
                      "); } })();</script>",
                  "text/html; charset=utf-8");
}

// Decodes the body into a record, not a free patch, and hands that record over by move, so it must
// not be read after the engine call.
void FeatureHandlers::handleUpdateBendMode(const HTTPRequest& req, HTTPResponse& res) {
  const std::optional<std::string> processID = sessionIDBefore(req.path, "/bend-mode");
  if (!processID) {
    writePlainError(res, 400, "Invalid bend-mode URL");
    return;
  }
  const std::string tag = "PUT /process/" + *processID + "/bend-mode";
  vexoapi::BendModeUpdateRequest change;
  if (auto st = vexoapi::DecodeFirstJSON(req.body, change); !st) {
    recordDiagError(tag + " decode", st.error());
    writePlainError(res, 400, "Invalid bend-mode JSON: " + st.error().message());
    return;
  }
  auto detail = edits_.UpdateBendMode(caller(req), *processID, std::move(change));
  if (!detail) {
    recordDiagError(tag, detail.error());
    writeAPIError(res, detail.error());
    return;
  }
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*detail)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

void FeatureHandlers::handleLRACard(const HTTPRequest& req, HTTPResponse& res) {
  const std::optional<std::string> processID = sessionIDBefore(req.path, "/lra-card");
  if (!processID) {
    writePlainError(res, 400, "Invalid LRA card URL");
    return;
  }
  auto detail = engineRequests_.ProcessDetail(caller(req), *processID);
  if (!detail) {
    recordDiagError("GET /process/" + *processID + "/lra-card", detail.error());
    writeAPIError(res, detail.error());
    return;
  }
  const std::string wanted = base::TrimmedCopy(base::FormValue(queryValues(req), "solid_id"));
  const vexoapi::SolidDetail* solid = cardSolidOf(*detail, wanted);
  // The choice of solid can end on one without a card, so the card is checked here before it is
  // dereferenced below.
  if (solid == nullptr || !solid->Stock.MandrelLRACard) {
    writePlainError(res, 404, "No Mandrel LRA bend card available for this part.");
    return;
  }
  const std::string units = cardUnitsOf(detail->Units);
  // The trimmed name only decides whether it is blank; the name shown keeps its own spacing.
  const std::string name = base::TrimSpace(solid->Name).empty() ? solid->ID : solid->Name;
  Json data = Json::object();
  data["ProcessID"] = *processID;
  data["SolidID"] = solid->ID;
  data["SolidName"] = name;
  data["PartName"] = name;
  data["Units"] = units;
  data["UnitLabel"] = units;
  data["IsImperial"] = units == "in";
  // Millimetres times this factor give the card's unit: 50.8 becomes 2 in inches and stays 50.8
  // otherwise.
  data["UnitFactor"] = units == "in" ? 1.0 / 25.4 : 1.0;
  data["Stock"] = jsonOf(solid->Stock);
  data["Card"] = jsonOf(*solid->Stock.MandrelLRACard);
  data["GeneratedAt"] = localMinuteNow();
  render(res, "lra_card.html", std::move(data));
}

}  // namespace spindrake::server
