// Diagnostics endpoints: the engine's metrics, the build identity, the
// browser's error reports relayed to the engine, and the one-click archive
// (report, engine logs, preferences, the error ring) users send to support.

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/shop_config_services.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/embedfs.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "base/zip.h"
#include "server/build_info.h"
#include "server/diagnostics/diagnostics.h"
#include "server/diagnostics/diagnostics_handlers.h"
#include "server/diag_log.h"
#include "app/engine_requests.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/diagnostics/diagnostics_handlers.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_diagnostics.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::server {

namespace {

using base::Json;

// The HTTP layer's plain error answer: the message and a line break.
void plainError(httplib::Response& w, int status, std::string_view message) {
  w.status = status;
  w.set_header("X-Content-Type-Options", "nosniff");
  w.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}


// Reads the query from the raw request target. A target without "?", a query that does not parse,
// an absent key and an empty value all come back as an empty string, so callers cannot tell them
// apart and treat each as "not given". For a repeated key the first value counts.
std::string firstQueryValue(const httplib::Request& r, const std::string& key) {
  std::size_t q = r.target.find('?');
  if (q == std::string::npos) {
    return {};
  }
  auto values = base::ParseQuery(std::string_view(r.target).substr(q + 1)).value_or(base::FormValues{});
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

// Returns a view into the body, not a copy, so the body must outlive it. An object cut off at the
// limit no longer parses as JSON, so the callers see it as malformed rather than as a shorter
// report.
std::string_view limited(const std::string& body, std::size_t limit) {
  return std::string_view(body).substr(0, std::min(body.size(), limit));
}

// The events of a report: the batch form, the pages' {"errors": [...]}, or
// one event on its own.
std::vector<vexoapi::UIErrorEvent> reportedEvents(std::string_view body) {
  // The forms are tried from the most to the least specific. A form that decodes but holds no
  // events falls through to the next one, and a body that fits none gives an empty list, which the
  // caller takes as nothing to relay.
  auto doc = base::ParseJSON(body);
  if (!doc) {
    return {};
  }
  vexoapi::UIErrorBatchRequest batch;
  if (vexoapi::DecodeValue(*doc, batch) && !batch.Events.empty()) {
    return batch.Events;
  }
  if (doc->is_object()) {
    if (auto it = doc->find("errors"); it != doc->end()) {
      std::vector<vexoapi::UIErrorEvent> list;
      if (vexoapi::DecodeValue(*it, list) && !list.empty()) {
        return list;
      }
    }
  }
  vexoapi::UIErrorEvent one;
  // A lone event needs a message: without this test, an object that decodes but says nothing would
  // be relayed as an error.
  if (vexoapi::DecodeValue(*doc, one) && !one.Message.empty()) {
    return {one};
  }
  return {};
}


// Members of the wrong kind are skipped (and reported once); the others are kept.
// What a support archive is made of.
struct ReportContext {
  // Filled in two stages: decodeReportContext sets what the page posted, then reportContextOf
  // fills the gaps. The viewport is kept as raw JSON because pages may send it as text or as an
  // object; viewportText is the form printed in the report.
  std::string activeModel;
  std::string pageURL;
  std::string userAgent;
  Json viewport;  // null when absent
  std::string viewportText;
};

using EngineFacts = app::EngineReportFacts;

// An error does not mean that `out` is empty: for {"active_model": 5, "page_url": "x"} the error
// names active_model, yet pageURL is still set. Only the first wrong member is reported. A JSON
// null counts as no context and is no error, while any other value that is not an object is
// refused before a field is touched.
std::optional<base::Error> decodeReportContext(std::string_view body, ReportContext& out) {
  auto doc = base::ParseJSON(body);
  if (!doc) {
    return doc.error();
  }
  if (doc->is_null()) {
    return std::nullopt;
  }
  if (!doc->is_object()) {
    return base::Errorf("json: cannot unmarshal {} into report context", base::GoTypeName(*doc));
  }
  std::optional<base::Error> failure;
  auto text = [&](const char* key, std::string& into) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) {
      return;
    }
    if (!it->is_string()) {
      if (!failure) {
        failure = base::Errorf("json: cannot unmarshal {} into field {} of type string", base::GoTypeName(*it), key);
      }
      return;
    }
    into = it->get<std::string>();
  };
  text("active_model", out.activeModel);
  text("page_url", out.pageURL);
  text("user_agent", out.userAgent);
  // Taken over whatever its kind, since formatViewport sorts out the kinds later.
  if (auto it = doc->find("viewport"); it != doc->end()) {
    out.viewport = *it;
  }
  return failure;
}

// Uses gmtime_r with a local tm, so that concurrent requests share no static buffer. strftime
// returns 0 when the text does not fit in the 64 bytes, which would give an empty stamp.
std::string utcStamp(base::SysTime t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::pair<double, bool> toFloat64(const Json& v) {
  if (v.is_number()) {
    return {v.get<double>(), true};
  }
  if (v.is_string()) {
    if (auto f = base::ParseFloat(base::TrimSpace(v.get_ref<const std::string&>()))) {
      return {*f, true};
    }
  }
  return {0, false};
}

// Turns {"width": 1440, "height": 900, "dpr": 2} into "1440x900 @2x", and a ratio of 1.5 into "
// @1.5x". Text is passed on trimmed, and null gives an empty string, which lets the caller fall
// back to the query.
std::string formatViewport(const Json& v) {
  if (v.is_null()) {
    return {};
  }
  if (v.is_string()) {
    return std::string(base::TrimSpace(v.get_ref<const std::string&>()));
  }
  if (!v.is_object()) {
    return base::FormatJSONValueV(v);
  }
  std::optional<double> width, height, ratio;
  for (const auto& [key, value] : v.items()) {
    std::string k = base::ToLowerASCII(key);
    auto [f, ok] = toFloat64(value);
    // A member that is no number is passed over, so one odd value does not spoil the others.
    if (!ok) {
      continue;
    }
    if (k == "w" || k == "width") {
      width = f;
    } else if (k == "h" || k == "height") {
      height = f;
    } else if (k == "dpr" || k == "devicepixelratio" || k == "device_pixel_ratio") {
      ratio = f;
    }
  }
  // Without both sides there is no size to print, so the object is shown as JSON and its content
  // still reaches the report.
  if (!width || !height) {
    return base::DumpJSONForHTML(v);
  }
  std::string out = fmt::format("{:.0f}x{:.0f}", *width, *height);
  if (ratio && *ratio > 0) {
    // The bound keeps the cast within the range of long long, outside which the conversion is
    // undefined. Larger, infinite and fractional ratios go through FormatFloat instead.
    if (std::trunc(*ratio) == *ratio && std::abs(*ratio) < 9.2e18) {
      out += fmt::format(" @{}x", static_cast<long long>(*ratio));
    } else {
      out += " @" + base::FormatFloat(*ratio, 'g', -1) + "x";
    }
  }
  return out;
}

// Gives an engine file its path in the archive and records it in `used`, so one set must be passed
// through all calls for an archive. For example "engine\main.log" becomes "logs/engine/main.log",
// and a second file of that name "logs/engine/main_1.log".
std::string diagnosticEntryName(std::string_view raw, std::set<std::string>& used) {
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') {
      c = '/';
    }
  }
  name = base::CleanSlashPath("/" + name);
  if (name.starts_with('/')) {
    name.erase(0, 1);
  }
  if (name.empty() || name == ".") {
    name = "unknown.log";
  }
  // Names outside the three known folders go under logs/. From here on the name holds at least one
  // slash, which the rfind below relies on.
  if (!name.starts_with("state/") && !name.starts_with("json/") && !name.starts_with("logs/")) {
    name = "logs/" + name;
  }
  if (used.contains(name)) {
    std::size_t slash = name.rfind('/');
    std::string dir = name.substr(0, slash + 1);
    std::string file = name.substr(slash + 1);
    // The dot is sought in the file part only, so a dot in a folder name is not taken for an
    // extension. The number goes before the last extension: "a.tar.gz" becomes "a.tar_1.gz", and a
    // name without a dot gets it at the end.
    std::size_t dot = file.rfind('.');
    std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
    // Counts up until a name is free. It ends because `used` is finite and each n gives a
    // different candidate.
    for (int n = 1;; ++n) {
      std::string candidate = fmt::format("{}{}_{}{}", dir, stem, n, ext);
      if (!used.contains(candidate)) {
        name = std::move(candidate);
        break;
      }
    }
  }
  used.insert(name);
  return name;
}

// Replaces each exact occurrence of each secret. Secrets shorter than 8 characters are skipped,
// since such short strings could also match ordinary words and numbers all over the logs.
std::string redactSecrets(std::string text, const std::set<std::string>& secrets) {
  constexpr std::string_view kRedacted = "[redacted]";
  for (const std::string& secret : secrets) {
    if (secret.size() < 8) {
      continue;
    }
    // The search resumes behind the marker just written. A secret such as "redacted", 8 characters
    // long, occurs in the marker itself and would otherwise be found again without end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

// A failure of the engine is answered as 502, since this server only passes the metrics on. The
// content type names the Prometheus text format, which scrapers expect.
void DiagnosticsHandlers::handleMetrics(const HTTPRequest& req, HTTPResponse& res) {
  auto metrics = engineRequests_.Metrics(caller(req));
  if (!metrics) {
    plainError(res, 502, "Failed to fetch metrics from backend: " + metrics.error().message());
    return;
  }
  res.status = 200;
  setContent(res, std::move(*metrics), "text/plain; version=0.0.4; charset=utf-8");
}

void DiagnosticsHandlers::handleVersion(const HTTPRequest&, HTTPResponse& res) {
  const BuildInfo info = GetBuildInfo();
  // ordered_json keeps the members in the order they are set here, so the order of these lines is
  // the order in the answer.
  nlohmann::ordered_json j;
  j["arch"] = info.Arch;
  j["build_date"] = info.BuildDate;
  j["build_run_id"] = info.BuildRunID;
  j["commit"] = info.Commit;
  j["local_mode"] = localMode_;
  j["os"] = info.OS;
  j["release_build"] = info.ReleaseBuild;
  j["short_commit"] = info.ShortCommit;
  j["version"] = info.Version;
  // The `replace` handler substitutes bytes that are not valid UTF-8; the default one would throw
  // out of the handler.
  res.status = 200;
  res.set_content(
      base::EscapeJSONForHTML(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n",
      "application/json");
}

// Apart from a wrong method, each outcome is answered with 204: an unreadable body, no engine
// client, or a failed relay, which is only recorded.
void DiagnosticsHandlers::handleReportUIErrors(const HTTPRequest& req, HTTPResponse& res) {
  if (req.method != "POST") {
    plainError(res, 405, "Method Not Allowed");
    return;
  }
  // Best effort by design: the page is told nothing of what happened here.
  std::vector<vexoapi::UIErrorEvent> events = reportedEvents(limited(req.body, kUIErrorBodyLimit));
  if (!events.empty() && hasEngineClient()) {
    if (auto st = engineRequests_.ReportUIErrors(caller(req), events); !st) {
      recordDiagError("report_ui_errors:forward", st.error());
    }
  }
  res.status = 204;
}

namespace {

// The page's context: the posted one, then the query and the headers.
ReportContext reportContextOf(const httplib::Request& req, diagLogRing& diag) {
  // Each field takes the first source that is not empty: posted value, query, header, then a fixed
  // or built default. A GET therefore relies on query and headers alone.
  ReportContext rc;
  if (req.method == "POST" && !req.body.empty()) {
    // The error is only recorded; fields decoded in spite of it stay in rc and take precedence
    // below.
    if (auto err = decodeReportContext(limited(req.body, kDiagnosticsMetaLimit), rc)) {
      diag.Record("diagnostics_logs:decode_meta_json", *err);
    }
  }
  // An empty source leaves v empty, so the next one is tried. Each list ends in a text that is
  // never empty, so the three filled fields always have a value.
  auto fill = [](std::string& v, std::initializer_list<std::string> sources) {
    for (const std::string& s : sources) {
      if (!v.empty()) {
        return;
      }
      v = s;
    }
  };
  fill(rc.activeModel, {firstQueryValue(req, "active_model"), "None"});
  fill(rc.userAgent, {firstQueryValue(req, "user_agent"), req.get_header_value("User-Agent"), "Unknown"});
  {
    // Only the exact value "https" in the forwarded header selects https; a missing or different
    // one means http.
    std::string scheme = req.get_header_value("X-Forwarded-Proto") == "https" ? "https" : "http";
    std::string host = req.get_header_value("Host");
    fill(rc.pageURL, {firstQueryValue(req, "page_url"), req.get_header_value("Referer"),
                      scheme + "://" + (host.empty() ? std::string("localhost") : host) + "/"});
  }
  // The posted viewport wins; the query is used only when that one formats to nothing, and is then
  // taken as plain text without being parsed.
  rc.viewportText = formatViewport(rc.viewport);
  if (rc.viewportText.empty()) {
    rc.viewportText = base::TrimmedCopy(firstQueryValue(req, "viewport"));
  }
  return rc;
}


// Writes one fact per line. The viewport line is left out when empty, and the engine part shows
// either its health facts or the error met in asking for them, or neither when both are absent.
std::string reportText(const ReportContext& rc, const EngineFacts& engine, const BuildInfo& info, base::SysTime now) {
  std::string report;
  auto line = [&report](const std::string& text) { report += text + "\n"; };
  line("Spindrake Diagnostic Report");
  line("Version: " + info.Version);
  line("Commit: " + info.Commit);
  line("Build Date: " + info.BuildDate);
  line("Build Run ID: " + info.BuildRunID);
  line("Platform: " + (info.OS.empty() && info.Arch.empty() ? std::string("windows/amd64") : info.OS + "/" + info.Arch));
  line(std::string("Mode: ") + (info.ReleaseBuild ? "Offline Release" : "Development"));
  line("Active Model: " + rc.activeModel);
  line("URL: " + rc.pageURL);
  line("User-Agent: " + rc.userAgent);
  line("Timestamp: " + utcStamp(now, "%Y-%m-%dT%H:%M:%SZ"));
  if (!rc.viewportText.empty()) {
    line("Viewport: " + rc.viewportText);
  }
  line("Engine API URL: " + engine.baseURL);
  if (engine.health) {
    line("Engine Service: " + engine.health->Service);
    line("Engine Version: " + engine.health->Version);
    // The full commit is preferred; the short one stands in when it is empty.
    line("Engine Commit: " + (engine.health->Commit.empty() ? engine.health->ShortCommit : engine.health->Commit));
    line("Engine Build Date: " + engine.health->BuildDate);
  } else if (engine.healthErr) {
    line("Engine Health Error: " + engine.healthErr->message());
  }
  return report;
}

// The report, the engine's logs, the preferences and the error ring,
// secrets redacted.
std::vector<base::ZipWriteEntry> archiveEntries(std::string report, const EngineFacts& engine,
                                                app::PreferenceServices& preferences, diagLogRing& diag,
                                                base::SysTime now) {
  std::vector<base::ZipWriteEntry> entries;
  // The archive's own top-level names are reserved before the engine's files are named.
  std::set<std::string> used = {"diagnostics-report.txt", "web-proxy.log"};
  entries.push_back({"diagnostics-report.txt", std::move(report)});
  for (const vexoapi::DiagnosticLogFile& f : engine.files) {
    // Files are named in the engine's order, so the first of several equal names keeps it and the
    // later ones get a number.
    std::string name = diagnosticEntryName(f.Filename.empty() ? f.Name : f.Filename, used);
    std::string content;
    if (!f.ContentBase64.empty()) {
      if (auto decoded = base::Base64Decode(f.ContentBase64)) {
        content = std::move(*decoded);
      } else {
        // Content that does not decode is kept as it was sent, so support still gets it, and the
        // failure goes to the ring that is written out below.
        diag.Record("diagnostics_logs:base64_decode:" + name, decoded.error());
        content = f.ContentBase64;
      }
    }
    entries.push_back({std::move(name), std::move(content)});
  }
  // A preferences file delivered by the engine takes precedence; the local read only fills the
  // gap. If that read or the marshalling fails, the entry is missing and the ring says why.
  if (!used.contains("state/user_preferences.json")) {
    auto prefs = preferences.GetUserPreferences();
    if (!prefs) {
      diag.Record("diagnostics_logs:get_user_preferences", prefs.error());
    } else if (auto text = vexoapi::MarshalJSON(*prefs); !text) {
      diag.Record("diagnostics_logs:marshal_user_preferences", text.error());
    } else {
      // Parsed again only to indent it, with ordered_json so that the members keep their order.
      // Exceptions are off: text that does not parse comes back as discarded and is written
      // unindented.
      auto ordered = nlohmann::ordered_json::parse(*text, nullptr, false);
      std::string pretty = ordered.is_discarded()
                               ? *text
                               : ordered.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      entries.push_back({"state/user_preferences.json", base::EscapeJSONForHTML(pretty)});
    }
  }
  // Last, so that it holds what went wrong above.
  entries.push_back({"web-proxy.log", diag.Format()});
  // Must run after the last push_back: an entry added later would get neither the redaction nor
  // the date.
  for (base::ZipWriteEntry& e : entries) {
    e.data = redactSecrets(std::move(e.data), engine.secrets);
    // Dated when the archive was made, so that an unpacked report tells when.
    e.modified = now;
  }
  return entries;
}

}  // namespace

// HEAD takes the same path as GET and builds the whole archive too.
void DiagnosticsHandlers::handleDiagnosticsLogs(const HTTPRequest& req, HTTPResponse& res) {
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    plainError(res, 405, "Method Not Allowed");
    return;
  }
  // Read before the archive is built, so that a context that failed to decode already shows in the
  // archived ring.
  const ReportContext rc = reportContextOf(req, core().diag);
  // The report's engine calls run as long as the browser waits.
  const EngineFacts engine = engineRequests_.ReportFacts(caller(req, RequestContext(req)));
  // One instant serves the report's timestamp, the entry dates and the download's name, so the
  // three agree.
  const base::SysTime now = std::chrono::system_clock::now();
  auto archive = base::WriteZipBytes(
      archiveEntries(reportText(rc, engine, GetBuildInfo(), now), engine, preferences_, core().diag, now));
  // The response is not touched until the archive exists, so a failure can still be answered with
  // a plain 500.
  if (!archive) {
    recordDiagError("diagnostics_logs:zip_close", archive.error());
    plainError(res, 500, "Failed to create diagnostic archive");
    return;
  }
  res.status = 200;
  res.set_header("Content-Disposition",
                 "attachment; filename=\"spindrake-diagnostics-" + utcStamp(now, "%Y%m%d-%H%M%S") + ".zip\"");
  setContent(res, std::move(*archive), "application/zip");
}

}  // namespace spindrake::server
