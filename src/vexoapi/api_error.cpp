/*
 * Turns failed engine calls into base::Error values that carry an APIError, and converts keep-out
 * diagnostics to and from JSON. An HTTP error response goes through parseAPIError, which reads the
 * JSON body field by field with the small setters and the diagnostic decoders, then hands the
 * filled APIError to ToError. Decoding is tolerant: a bad field makes the result false, but
 * whatever was readable stays in the target. Timeouts and a stopped engine have no response to
 * parse, so their errors are built here with a fixed status and code.
 */
#include "vexoapi/api_error.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "vexoapi/executor.h"

namespace spindrake::vexoapi {

namespace {

using base::Json;

// Each setter leaves the target unchanged on a wrong type and returns false;
// null leaves it unchanged and counts as fine.
bool SetString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool SetDouble(const Json& obj, const char* key, double* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return true;
  }
  if (!it->is_number()) {
    return false;
  }
  *out = it->get<double>();
  return true;
}

bool SetBool(const Json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return true;
  }
  if (!it->is_boolean()) {
    return false;
  }
  *out = it->get<bool>();
  return true;
}

// A list of strings: a wrong-typed element becomes empty text; a value that
// is not a list leaves the target unchanged.
bool SetStringList(const Json& obj, const char* key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    return true;
  }
  // Unlike the scalar setters, an explicit null empties the target, while a missing key leaves it
  // as it was.
  if (it->is_null()) {
    out->clear();
    return true;
  }
  if (!it->is_array()) {
    return false;
  }
  bool ok = true;
  std::vector<std::string> list;
  for (const Json& e : *it) {
    if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      list.emplace_back();
      // A null element counts as fine, another wrong type does not, and the list is stored either
      // way: ["a", null, 3] stores "a", "", "" and returns false.
      ok = ok && e.is_null();
    }
  }
  *out = std::move(list);
  return ok;
}

}  // namespace

Json ToJSON(const KeepOutResolutionSuggestion& s) {
  Json j = Json::object();
  j["action"] = s.Action;
  j["label"] = s.Label;
  j["detail"] = s.Detail;
  // An unset delta leaves the key out altogether, so a reader can tell it from a delta of 0.
  if (s.DeltaMm) {
    j["delta_mm"] = *s.DeltaMm;
  }
  return j;
}

Json ToJSON(const KeepOutCollisionDiagnostic& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["kind"] = d.Kind;
  j["severity"] = d.Severity;
  j["zone_label"] = d.ZoneLabel;
  j["zone_start_x_mm"] = d.ZoneStartXMm;
  j["zone_end_x_mm"] = d.ZoneEndXMm;
  j["overlap_start_x_mm"] = d.OverlapStartXMm;
  j["overlap_end_x_mm"] = d.OverlapEndXMm;
  j["feature_label"] = d.FeatureLabel;
  j["blocked"] = d.Blocked;
  j["m0_pause_injected"] = d.M0PauseInjected;
  j["message"] = d.Message;
  // An unset list is written as null and an empty one as []; the decoder below keeps the same
  // distinction.
  if (d.Suggestions) {
    Json list = Json::array();
    for (const auto& s : *d.Suggestions) {
      list.push_back(ToJSON(s));
    }
    j["suggestions"] = std::move(list);
  } else {
    j["suggestions"] = nullptr;
  }
  return j;
}

bool DecodeKeepOutResolutionSuggestion(const Json& v, KeepOutResolutionSuggestion* out) {
  if (v.is_null()) {
    return true;
  }
  if (!v.is_object()) {
    return false;
  }
  // The setter stands left of && so that it still runs after an earlier failure; with ok first,
  // one bad field would stop the later ones from being read.
  bool ok = SetString(v, "action", &out->Action);
  ok = SetString(v, "label", &out->Label) && ok;
  ok = SetString(v, "detail", &out->Detail) && ok;
  auto it = v.find("delta_mm");
  if (it != v.end()) {
    // An explicit null clears the delta, while a missing key keeps the value already in the
    // target.
    if (it->is_null()) {
      out->DeltaMm.reset();
    } else if (it->is_number()) {
      out->DeltaMm = it->get<double>();
    } else {
      ok = false;
    }
  }
  return ok;
}

bool DecodeKeepOutCollisionDiagnostic(const Json& v, KeepOutCollisionDiagnostic* out) {
  if (v.is_null()) {
    return true;
  }
  if (!v.is_object()) {
    return false;
  }
  bool ok = SetString(v, "id", &out->ID);
  ok = SetString(v, "kind", &out->Kind) && ok;
  ok = SetString(v, "severity", &out->Severity) && ok;
  ok = SetString(v, "zone_label", &out->ZoneLabel) && ok;
  ok = SetDouble(v, "zone_start_x_mm", &out->ZoneStartXMm) && ok;
  ok = SetDouble(v, "zone_end_x_mm", &out->ZoneEndXMm) && ok;
  ok = SetDouble(v, "overlap_start_x_mm", &out->OverlapStartXMm) && ok;
  ok = SetDouble(v, "overlap_end_x_mm", &out->OverlapEndXMm) && ok;
  ok = SetString(v, "feature_label", &out->FeatureLabel) && ok;
  ok = SetBool(v, "blocked", &out->Blocked) && ok;
  ok = SetBool(v, "m0_pause_injected", &out->M0PauseInjected) && ok;
  ok = SetString(v, "message", &out->Message) && ok;
  auto it = v.find("suggestions");
  if (it != v.end()) {
    if (it->is_null()) {
      out->Suggestions.reset();
    } else if (it->is_array()) {
      std::vector<KeepOutResolutionSuggestion> list;
      for (const Json& e : *it) {
        KeepOutResolutionSuggestion s;
        // An element that fails to decode is still appended, with the fields that could be read,
        // so the list keeps the length and order of the input.
        ok = DecodeKeepOutResolutionSuggestion(e, &s) && ok;
        list.push_back(std::move(s));
      }
      out->Suggestions = std::move(list);
    } else {
      ok = false;
    }
  }
  return ok;
}

base::Error ToError(APIError e) {
  // The text is copied before e is moved, since the order in which call arguments are evaluated is
  // not fixed.
  std::string msg = e.Message;
  return base::Error::FromValue(std::move(e), std::move(msg));
}

// Whole seconds print without a decimal and others with one: 30000 ms gives "30 s", 1500 ms gives
// "1.5 s".
std::string EngineTimeoutMessage(std::chrono::milliseconds budget) {
  const auto ms = budget.count();
  if (ms % 1000 == 0) {
    return fmt::format("The CAM engine did not answer within {} s.", ms / 1000);
  }
  return fmt::format("The CAM engine did not answer within {:.1f} s.", static_cast<double>(ms) / 1000.0);
}

// The caller's text becomes the error's own text, while the APIError inside carries the message
// with the time budget.
base::Error EngineTimeoutError(std::chrono::milliseconds budget, std::string text, const base::ErrorClass& cls) {
  APIError e;
  e.StatusCode = 504;
  e.Code = "DEADLINE_EXCEEDED";
  e.ErrorType = e.Code;
  e.Message = EngineTimeoutMessage(budget);
  return base::Error::FromValue(std::move(e), std::move(text), cls);
}

base::Error EngineStoppedError(std::string text) {
  APIError e;
  e.StatusCode = 503;
  e.Code = "UNAVAILABLE";
  e.ErrorType = e.Code;
  e.Message = std::string(kEngineStoppedMessage);
  return base::Error::FromValue(std::move(e), std::move(text));
}

// Reads leading digits after optional whitespace and a sign, and ignores what follows: " 120"
// gives 120, "12abc" gives 12, "-5" gives -5. Text with no leading number, such as an HTTP date,
// and a number too large for 64 bits give 0. Whitespace and "+" are skipped by hand because
// std::from_chars accepts neither.
std::int64_t ParseRetryAfterSeconds(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  std::int64_t n = 0;
  const char* first = value.data() + i;
  const char* last = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr == first) {
    return 0;
  }
  return negative ? -n : n;
}

base::Error parseAPIError(const HTTPResponse& resp) {
  APIError e;
  e.StatusCode = resp.status;
  std::string body = resp.body;
  // A body cut off by a read error is kept as it is; the substitute text is used only when nothing
  // arrived. It is not JSON, so it ends up as the message.
  if (resp.body_error && body.empty()) {
    body = fmt::format("HTTP {} (failed reading error body: {})", resp.status, resp.body_error->message());
  }

  // Best effort: a wrong-typed key is skipped, the others are still read,
  // and any failure makes the whole body the message.
  bool decoded = false;
  std::string error_text;
  if (auto parsed = base::ParseJSON(body); parsed) {
    const Json& j = *parsed;
    // A body of null counts as decoded but has no error text, so the message is still the raw
    // body. Arrays and plain values leave decoded false, with the same outcome.
    if (j.is_null()) {
      decoded = true;
    } else if (j.is_object()) {
      decoded = SetString(j, "error", &error_text);
      decoded = SetString(j, "code", &e.Code) && decoded;
      decoded = SetString(j, "error_type", &e.ErrorType) && decoded;
      decoded = SetStringList(j, "reasons", &e.Reasons) && decoded;
      decoded = SetStringList(j, "validation_errors", &e.ValidationErrors) && decoded;
      auto it = j.find("keep_out_collisions");
      if (it != j.end() && !it->is_null()) {
        if (it->is_array()) {
          for (const Json& c : *it) {
            KeepOutCollisionDiagnostic d;
            // As with suggestions, an entry that decodes badly is kept, but it clears decoded and
            // so changes the message.
            decoded = DecodeKeepOutCollisionDiagnostic(c, &d) && decoded;
            e.KeepOutCollisions.push_back(std::move(d));
          }
        } else {
          decoded = false;
        }
      }
    }
  }
  // For {"error":"bad cut","code":5} the wrong-typed code makes decoded false, so the message is
  // the whole JSON text and not "bad cut". The body is copied here because RawBody takes it over
  // below.
  e.Message = (decoded && !error_text.empty()) ? error_text : body;

  if (std::string ra = resp.headers.Get("Retry-After"); !ra.empty()) {
    e.RetryAfter = ParseRetryAfterSeconds(ra);
  }
  e.RawBody = std::move(body);
  return ToError(std::move(e));
}

}  // namespace spindrake::vexoapi
