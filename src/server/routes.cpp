#include "server/routes.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/embedfs.h"
#include "base/check.h"
#include "base/random.h"
#include "server/build_info.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/request_safety.h"
#include "server/handlers.h"
#include "server/live_reload.h"
#include "server/server.h"
#include "server/static_assets.h"
#include "server/upload.h"

namespace spindrake::server {

namespace {

// Method sets. "GET" in the table means GET or HEAD.
enum : unsigned {
  kGet = 1u << 0,
  kHead = 1u << 1,
  kPost = 1u << 2,
  kPut = 1u << 3,
  kPatch = 1u << 4,
  kDelete = 1u << 5,
  kOptions = 1u << 6,
  kAnyMethod = ~0u,
};
constexpr unsigned G = kGet | kHead;

unsigned methodBit(std::string_view m) {
  // Compared exactly: "get" is no method of the table.
  if (m == "GET") {
    return kGet;
  }
  if (m == "HEAD") {
    return kHead;
  }
  if (m == "POST") {
    return kPost;
  }
  if (m == "PUT") {
    return kPut;
  }
  if (m == "PATCH") {
    return kPatch;
  }
  if (m == "DELETE") {
    return kDelete;
  }
  if (m == "OPTIONS") {
    return kOptions;
  }
  return 1u << 31;  // some other method: only "any" rows take it
}

using Handler = void (*)(Handlers&, const httplib::Request&, httplib::Response&);

// A row's handler: the method `Method` of the area `Area` of the handlers.
template <auto Area, auto Method>
void dispatch(Handlers& h, const httplib::Request& req, httplib::Response& res) {
  ((h.*Area).*Method)(req, res);
}

// Up to three patterns of a row; a row takes a path that one of them takes.
using Patterns = std::array<RoutePattern, 3>;

struct Row {
  unsigned methods;
  Patterns paths;
  std::string_view name;
  Handler handler;
  BodyLimit body{};
  RoutePattern unless{};  // a path this takes is not the row's
};

constexpr std::size_t MiB = std::size_t{1} << 20;
// Handlers that read their bodies under limits of their own get one byte
// more than that limit, so that they can tell an oversized body apart.
constexpr BodyLimit deliver(std::size_t max) { return BodyLimit{max, BodyLimit::Over::Deliver}; }
constexpr BodyLimit refuse(std::size_t max) { return BodyLimit{max, BodyLimit::Over::Refuse}; }
constexpr BodyLimit stream(std::size_t max) { return BodyLimit{max, BodyLimit::Over::Stream}; }

// The handler's name (as tests and the diagnostic ring see it) and the
// area's method that answers.
#define ROUTE(area, h) std::string_view(#h), &dispatch<&Handlers::area, &decltype(Handlers::area)::h>
// A session's path below "/process/" (P), or below "/process/" or
// "/api/process/" (A); a path with and without "/api" in front (ISA), and
// everything below such a path (BELOWA).
#define P(s) Patterns{"/process/*" s}
#define A(s) Patterns{"/process/*" s, "/api/process/*" s}
#define ISA(s) Patterns{s, "/api" s}
#define BELOWA(s) Patterns{s "*", "/api" s "*"}

// Row n of the table is element n-1. The order is the rows' numbering only:
// the most specific pattern that takes a request wins (RoutePattern::Rank).
const std::array kRows = {
    Row{kAnyMethod, {"/"}, ROUTE(sessions, handleIndex)},
    Row{kGet, {"/dev/live-reload"}, ROUTE(diagnostics, handleLiveReload)},
    Row{G, {"/overview-window"}, ROUTE(sessions, handleOverviewWindow)},
    Row{G, {"/gcode-window"}, ROUTE(sessions, handleGCodeWindow)},
    Row{G, {"/dev/ping"}, ROUTE(diagnostics, handlePing)},
    Row{G, {"/metrics"}, ROUTE(diagnostics, handleMetrics)},
    Row{kPost, {"/upload"}, ROUTE(sessions, handleUpload), stream(kUploadBodyLimit)},
    Row{kPost, {"/upload-sample"}, ROUTE(sessions, handleUploadSample)},
    Row{G, {"/cad/*"}, ROUTE(sessions, handleCADFile)},
    Row{G, P("/cad"), ROUTE(sessions, handleCADFile)},
    Row{G, P("/status"), ROUTE(progress, handleProcessStatus)},
    Row{G, P("/events"), ROUTE(progress, handleProcessEvents)},
    Row{kPut, P("/profile"), ROUTE(features, handleUpdateProfile)},
    Row{kPut | kPost, {"/process/*/features/batch", "/process/*/feature/batch"},
        ROUTE(features, handleBatchUpdateFeatures)},
    Row{kPut, P("/feature/*"), ROUTE(features, handleUpdateFeature)},
    Row{kPut | kPost, P("/bend/*"), ROUTE(features, handleUpdateBend)},
    Row{kPut, A("/bend-mode"), ROUTE(features, handleUpdateBendMode)},
    Row{G, A("/lra-card"), ROUTE(features, handleLRACard)},
    Row{G, {"/api/bender-dies"}, ROUTE(shopConfig, handleListBenderDies)},
    Row{kPost, {"/api/bender-dies"}, ROUTE(shopConfig, handleCreateBenderDie)},
    Row{kPut, {"/api/bender-dies/*"}, ROUTE(shopConfig, handleUpdateBenderDie)},
    Row{kDelete, {"/api/bender-dies/*"}, ROUTE(shopConfig, handleDeleteBenderDie)},
    Row{kPost, A("/scale"), ROUTE(settings, handleScalePart)},
    Row{kPost, A("/tube-wrap"), ROUTE(settings, handleTubeWrap)},
    // The overlay carries its DXF or SVG drawing in Base64.
    Row{kPost, A("/wrap-overlay"), ROUTE(settings, handleApplyTubeOverlay), refuse(16 * MiB)},
    Row{kDelete, A("/wrap-overlay"), ROUTE(settings, handleClearTubeOverlay)},
    Row{kPut, P("/settings"), ROUTE(settings, handleUpdateSettings)},
    Row{kPut, P("/machine"), ROUTE(settings, handleSetSessionMachine)},
    Row{kPost, ISA("/machines/import"), ROUTE(shopConfig, handleImportMachineProfile), deliver(16 * MiB + 1)},
    Row{G, ISA("/machines/verifications"), ROUTE(shopConfig, handleListMachineVerifications)},
    Row{kPost, ISA("/post-processors/validate"), ROUTE(shopConfig, handleValidatePostProcessor),
        deliver(4 * MiB + 1)},
    Row{G, ISA("/post-processors"), ROUTE(shopConfig, handleListPostProcessors)},
    Row{kPost, ISA("/post-processors"), ROUTE(shopConfig, handleCreatePostProcessor), deliver(4 * MiB + 1)},
    Row{G, BELOWA("/post-processors/"), ROUTE(shopConfig, handleGetPostProcessor)},
    Row{kPut, BELOWA("/post-processors/"), ROUTE(shopConfig, handleUpdatePostProcessor), deliver(4 * MiB + 1)},
    Row{kDelete, BELOWA("/post-processors/"), ROUTE(shopConfig, handleDeletePostProcessor)},
    Row{kPost, {"/machines/*/verification-submit", "/api/machines/*/verification-submit"},
        ROUTE(shopConfig, handleSubmitMachineVerification)},
    Row{kPut | kPost, {"/machines/*/units", "/api/machines/*/units"}, ROUTE(shopConfig, handleSetMachineUnits),
        deliver(10 * MiB + 1)},
    Row{G, ISA("/machines"), ROUTE(shopConfig, handleListMachines)},
    Row{kPost, ISA("/machines"), ROUTE(shopConfig, handleCreateMachine), deliver(10 * MiB + 1)},
    Row{kPost, {"/machines/*/duplicate"}, ROUTE(shopConfig, handleDuplicateMachine), deliver(10 * MiB + 1)},
    Row{kPost, {"/machines/*/default"}, ROUTE(shopConfig, handleSetDefaultMachine)},
    Row{G, {"/machines/*"}, ROUTE(shopConfig, handleGetMachine)},
    Row{kPut, BELOWA("/machines/"), ROUTE(shopConfig, handleUpdateMachine), deliver(10 * MiB + 1)},
    Row{kDelete, {"/machines/*"}, ROUTE(shopConfig, handleDeleteMachine)},
    Row{kPost, ISA("/cut-charts/import"), ROUTE(shopConfig, handleImportCutCharts), deliver(16 * MiB + 1)},
    Row{kPost, ISA("/cut-charts/reset"), ROUTE(shopConfig, handleResetCutCharts)},
    Row{G, ISA("/cut-charts/match"), ROUTE(shopConfig, handleMatchCutChart)},
    Row{G, ISA("/cut-charts"), ROUTE(shopConfig, handleListCutCharts)},
    Row{kPost, ISA("/cut-charts"), ROUTE(shopConfig, handleCreateCutChart), deliver(10 * MiB + 1)},
    Row{G, BELOWA("/cut-charts/"), ROUTE(shopConfig, handleGetCutChart)},
    Row{kPut, BELOWA("/cut-charts/"), ROUTE(shopConfig, handleUpdateCutChart), deliver(10 * MiB + 1)},
    Row{kDelete, BELOWA("/cut-charts/"), ROUTE(shopConfig, handleDeleteCutChart)},
    Row{G, ISA("/preferences"), ROUTE(shopConfig, handleGetUserPreferences)},
    Row{kPut | kPost, ISA("/preferences"), ROUTE(shopConfig, handleUpdateUserPreferences), deliver(1 * MiB + 1)},
    Row{kDelete, ISA("/preferences"), ROUTE(shopConfig, handleResetUserPreferences)},
    Row{kPost | kDelete, ISA("/preferences/reset"), ROUTE(shopConfig, handleResetUserPreferences)},
    Row{G, {"/login", "/auth/login"}, ROUTE(signIn, handleLoginPage)},
    Row{G, {"/auth/login/*"}, ROUTE(signIn, handleOAuthLogin)},
    Row{G, {"/auth/callback/*"}, ROUTE(signIn, handleOAuthCallback)},
    Row{kPost, {"/auth/dev-login"}, ROUTE(signIn, handleDevLogin)},
    Row{kAnyMethod, {"/auth/logout", "/logout"}, ROUTE(signIn, handleLogout)},
    Row{G, {"/api/version", "/version"}, ROUTE(diagnostics, handleVersion)},
    Row{G, {"/api/update-check", "/update-check"}, ROUTE(diagnostics, handleUpdateCheck)},
    Row{G, {"/api/auth/me"}, ROUTE(signIn, handleAuthMe)},
    Row{G, {"/api/sessions/recent", "/api/recent-sessions", "/sessions/recent"},
        ROUTE(sessions, handleListRecentSessions)},
    // A session's overlay is cleared under "/process/" and "/api/process/"
    // only; below "/api/sessions/" it is no session to delete either.
    Row{kDelete, {"/api/sessions/*", "/api/process/*", "/process/*"}, ROUTE(sessions, handleDeleteSession), {},
        "*/wrap-overlay"},
    Row{kPost, ISA("/remnants/from-photo"), ROUTE(pack, handleExtractRemnantFromPhoto), refuse(16 * MiB)},
    Row{kPost, ISA("/parametric/generate"), ROUTE(settings, handleParametricGenerate), deliver(16 * MiB + 1)},
    Row{G, {"/api/shop-rates"}, ROUTE(shopSuite, handleGetShopRates)},
    Row{kPut, {"/api/shop-rates"}, ROUTE(shopSuite, handleUpdateShopRates), deliver(1 * MiB + 1)},
    Row{G, {"/api/shop-rates/logo"}, ROUTE(shopSuite, handleGetShopLogo)},
    // The logo and a BOM CSV come as a form or as the raw body; their
    // handlers read either under the limits of their own.
    Row{kPost, {"/api/shop-rates/logo"}, ROUTE(shopSuite, handleUploadShopLogo), stream(2 * MiB + 64 * 1024)},
    Row{kDelete, {"/api/shop-rates/logo"}, ROUTE(shopSuite, handleDeleteShopLogo)},
    Row{G, ISA("/bom/csv/sample"), ROUTE(shopSuite, handleDownloadSampleBOMCSV)},
    Row{kPost, A("/bom/csv/preview"), ROUTE(shopSuite, handlePreviewBOMCSV), stream(2 * MiB + 64 * 1024)},
    Row{kPost, A("/bom/csv/apply"), ROUTE(shopSuite, handleApplyBOMCSV), deliver(2 * MiB + 1)},
    Row{G, A("/bom/manual"), ROUTE(shopSuite, handleGetManualBOM)},
    Row{G, A("/bom/plan"), ROUTE(shopSuite, handleGetBOMJobPlan)},
    Row{G, A("/bom/batch-export/*/download"), ROUTE(shopSuite, handleDownloadBatchExportZip)},
    Row{G, A("/bom/batch-export/*"), ROUTE(shopSuite, handleGetBatchExportStatus)},
    Row{kPost, A("/bom/batch-export"), ROUTE(shopSuite, handleStartBatchExport), deliver(1 * MiB + 1)},
    Row{G, A("/bom/traveler.pdf"), ROUTE(shopSuite, handleDownloadShopTravelerPDF)},
    Row{kPost, A("/quote.pdf"), ROUTE(shopSuite, handleDownloadQuotePDF), deliver(1 * MiB + 1)},
    Row{kPost, A("/quote"), ROUTE(shopSuite, handleCalculateJobQuote), deliver(1 * MiB + 1)},
    Row{kPost, P("/pack/remnant"), ROUTE(pack, handleUpdatePackRemnant), refuse(1 * MiB)},
    Row{kPost, P("/pack/select-matching*"), ROUTE(pack, handleSelectMatchingPack)},
    Row{kPost, P("/pack/clear*"), ROUTE(pack, handleClearPack)},
    Row{G, P("/pack/stick/*"), ROUTE(pack, handleSwitchStick)},
    Row{G, P("/pack/download.zip"), ROUTE(gcode, handleDownloadPackZip)},
    Row{kPut, P("/pack"), ROUTE(pack, handleUpdatePack), refuse(1 * MiB)},
    Row{G, P("/pack"), ROUTE(pack, handleGetPack)},
    // Any path below a session's Smart CAM routes: its handler answers what
    // it does not know with its own JSON refusal.
    Row{kAnyMethod, {"/api/sessions/*/smart-cam", "/api/sessions/*/smart-cam/*"}, ROUTE(settings, handleSmartCAM),
        deliver(256 * 1024 + 1)},
    Row{G, A("/metadata"), ROUTE(sessions, handleGetSessionMetadata)},
    Row{kPut | kPost, A("/metadata"), ROUTE(sessions, handleUpdateSessionMetadata), deliver(1 * MiB + 1)},
    Row{kPost, P("/gcode"), ROUTE(gcode, handleGenerateGCode)},
    // The rows the session page asks for when it shows another solid.
    Row{G, P("/features-table"), ROUTE(features, handleFeaturesTable)},
    Row{G, P("/feature/*/drawer"), ROUTE(features, handleFeatureDrawer)},
    // Every other GET below a session: its page.
    Row{G, {"/process/*"}, ROUTE(sessions, handleProcessDetail)},
    Row{G, {"/gcode/*/download"}, ROUTE(gcode, handleDownloadGCode)},
    Row{kPost, ISA("/diagnostics/ui-errors"), ROUTE(diagnostics, handleReportUIErrors), deliver(1 * MiB)},
    // "GET or POST": GET brings HEAD along, as everywhere in the table.
    Row{G | kPost, ISA("/diagnostics/logs"), ROUTE(diagnostics, handleDiagnosticsLogs), deliver(512 * 1024)},
    // The start page's large dialogs, fetched when first opened.
    Row{G, {"/dialogs/*"}, ROUTE(sessions, handleDialog)},
};

#undef BELOWA
#undef ISA
#undef A
#undef P
#undef ROUTE

// The table as tests see it, checked once: no two rows take one method
// with the same pattern, which would leave the choice to their order.
const std::vector<RouteInfo>& table() {
  static const std::vector<RouteInfo> rows = [] {
    std::vector<RouteInfo> out;
    out.reserve(kRows.size());
    for (std::size_t i = 0; i < kRows.size(); ++i) {
      const Row& r = kRows[i];
      RouteInfo info{static_cast<int>(i) + 1, r.name, r.body, r.methods, {}, r.unless};
      for (const RoutePattern& p : r.paths) {
        if (!p.empty()) {
          info.patterns.push_back(p);
        }
      }
      SPINDRAKE_CHECK(!info.patterns.empty());
      for (const RouteInfo& earlier : out) {
        if ((earlier.methods & info.methods) == 0) {
          continue;
        }
        for (const RoutePattern& p : info.patterns) {
          for (const RoutePattern& q : earlier.patterns) {
            SPINDRAKE_CHECK(p.text() != q.text());
          }
        }
      }
      out.push_back(std::move(info));
    }
    return out;
  }();
  return rows;
}

// The row's most specific pattern that takes `path`; none when none does.
std::optional<RoutePattern::Rank> rowRank(const RouteInfo& r, std::string_view path) {
  if (!r.unless.empty() && r.unless.matches(path)) {
    return std::nullopt;
  }
  std::optional<RoutePattern::Rank> best;
  for (const RoutePattern& p : r.patterns) {
    if (p.matches(path) && (!best || p.rank() > *best)) {
      best = p.rank();
    }
  }
  return best;
}

struct Match {
  int row = 0;
  std::string_view name;
  Handler handler = nullptr;
  BodyLimit body;
};

Match match(std::string_view method, std::string_view path) {
  auto i = pickRoute(table(), method, path);
  if (!i) {
    return {};
  }
  const Row& r = kRows[*i];
  return {static_cast<int>(*i) + 1, r.name, r.handler, r.body};
}

// ---- answers ----

void plainText(httplib::Response& res, int status, std::string body) {
  res.status = status;
  setContent(res, std::move(body), "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void notFound(httplib::Response& res) { plainText(res, 404, "404 page not found\n"); }

void keepLastHeader(httplib::Response& res, const std::string& name) {
  auto [first, last] = res.headers.equal_range(name);
  if (first == last || std::next(first) == last) {
    return;
  }
  auto keep = std::prev(last);
  std::string value = keep->second;
  res.headers.erase(first, last);
  res.headers.emplace(name, std::move(value));
}

void setHeaderOnce(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

// Go's url.URL{Path: p}.String() escaping of a path.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    bool keep = std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void movedPermanently(const httplib::Request& req, httplib::Response& res, std::string_view path) {
  std::string location = escapePath(path);
  std::string_view target = req.target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    location += target.substr(q);
  }
  res.status = 301;
  res.set_header("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.set_content("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
  }
}

bool methodMayCarryBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// The request's own path before decoding, without the query.
std::string_view rawPath(const httplib::Request& req) {
  std::string_view t = req.target;
  return t.substr(0, t.find('?'));
}

bool hasGuestCookie(const httplib::Request& req) {
  RequestView view;
  auto [first, last] = req.headers.equal_range("Cookie");
  for (auto it = first; it != last; ++it) {
    view.Headers.emplace_back(it->first, it->second);
  }
  return view.Headers.empty() ? false : view.Cookie(kGuestCookieName).has_value();
}

class Router {
 public:
  Router(Server& server, bool devMode, RouterOptions options)
      : server_(server), options_(std::move(options)) {
    if (options_.hostName.empty()) {
      options_.hostName = localHostName();
    }
    std::error_code ec;
    if (devMode && !IsReleaseBuild() && std::filesystem::exists("static", ec)) {
      static_ = diskStaticHandler(std::filesystem::absolute("static", ec));
    } else {
      static_ = embeddedStaticHandler();
      staticInMemory_ = true;
    }
    if (server_.devMode()) {
      // The router is built once, right after the Server; its watcher runs
      // for the Server's life.
      server_.liveReload().startWatcher();
    }
  }

  // Static files answered from the embedded copy and kept programs: nothing
  // to wait for, so the server may answer them on its I/O thread.
  bool AnswersFromMemory(const httplib::Request& req) const {
    if (staticInMemory_ && (req.method == "GET" || req.method == "HEAD") &&
        (req.path.starts_with("/static/") || req.path == "/favicon.ico")) {
      return true;
    }
    return server_.handlers().gcode.PinKeptDownload(req);
  }

  void Serve(const httplib::Request& creq, httplib::Response& res, const httplib::ContentReader* reader) {
    // The request is ours for its lifetime; handlers of this very request
    // must see the guest cookie and the body read here.
    auto& req = const_cast<httplib::Request&>(creq);
    res.set_header("X-Frame-Options", std::string(kFrameOptionsValue));
    res.set_header("Content-Security-Policy", std::string(kFrameAncestorsPolicy));
    bool bodyRead = false;
    serve(req, res, reader, bodyRead);
    if (reader != nullptr && !bodyRead && methodMayCarryBody(req)) {
      // What was not read cannot be parsed as the next request.
      setHeaderOnce(res, "Connection", "close");
      req.set_header("Connection", "close");
    }
  }

 private:
  void observed(std::string_view name, const httplib::Request& req) {
    if (options_.onRouteForTest) {
      options_.onRouteForTest(name, req);
    }
  }

  void serve(httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader, bool& bodyRead) {
    if (auto refusal = checkRequestSafety(req.method, req.get_header_value("Host"), req.get_header_value("Origin"),
                                          req.get_header_value("Sec-Fetch-Site"), req.has_header("Origin"),
                                          req.has_header("Sec-Fetch-Site"),
                                          HostPolicy{.listenAll = options_.listenAll,
                                                     .machineHostName = options_.hostName})) {
      observed("refused", req);
      plainText(res, refusal->status, refusal->message);
      return;
    }
    guestSession(req, res);

    const std::string& path = req.path;
    if (req.method != "CONNECT") {
      if (std::string clean = cleanRequestPath(path); clean != path) {
        observed("redirect", req);
        movedPermanently(req, res, clean);
        return;
      }
    }
    if (path == "/static" || path == "/examples") {
      observed("redirect", req);
      movedPermanently(req, res, path + "/");
      return;
    }
    if (path == "/favicon.ico") {
      observed("favicon", req);
      req.ranges.clear();
      static_(req, res, "/favicon.ico");
      return;
    }
    if (path.starts_with("/static/")) {
      observed("static", req);
      if (!rawPath(req).starts_with("/static/")) {
        notFound(res);
        return;
      }
      setHeaderOnce(res, "Cache-Control", std::string(kNoCacheValue));
      static_(req, res, std::string_view(path).substr(std::string_view("/static/").size()));
      return;
    }
    if (path.starts_with("/examples/")) {
      observed("examples", req);
      req.ranges.clear();
      server_.handlers().sessions.handleGetExampleFile(req, res);
      return;
    }
    chain(req, res, reader, bodyRead);
  }

  void guestSession(httplib::Request& req, httplib::Response& res) {
    if (hasGuestCookie(req)) {
      return;
    }
    std::string id = newGuestSessionID();
    res.set_header("Set-Cookie", guestCookieHeader(id));
    std::string pair = std::string(kGuestCookieName) + "=" + id;
    auto it = req.headers.find("Cookie");
    if (it != req.headers.end() && !it->second.empty()) {
      it->second += "; " + pair;
    } else {
      req.headers.erase("Cookie");
      req.headers.emplace("Cookie", pair);
    }
  }

  void chain(httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader, bool& bodyRead) {
    setHeaderOnce(res, "Cache-Control", std::string(kNoCacheValue));
    Match m = match(req.method, req.path);
    if (m.row == 0) {
      observed("404", req);
      notFound(res);
      return;
    }
    std::optional<StreamedBody> streamed;
    if (reader != nullptr && m.body.over == BodyLimit::Over::Stream) {
      streamed.emplace(req, *reader, m.body.max);
    } else if (reader != nullptr) {
      bodyRead = true;
      BodyOutcome got = readRequestBody(req, *reader, m.body);
      if (got == BodyOutcome::TooLarge) {
        observed("413", req);
        bodyRead = false;
        std::size_t max = m.body.max != 0 ? m.body.max
                                          : (req.is_multipart_form_data() ? kUploadBodyLimit : kDefaultBodyLimit);
        plainText(res, 413, "Request body exceeds " + std::to_string(max >> 20) + " MB limit\n");
        return;
      }
      if (got == BodyOutcome::Failed) {
        observed("400", req);
        bodyRead = false;
        plainText(res, 400, "Failed to read request body\n");
        return;
      }
      if (got == BodyOutcome::Truncated) {
        bodyRead = false;
      }
    }
    // Byte ranges are the business of files: the static ones and the
    // program downloads, which are sent as files are. Any other handler's
    // answer is never cut by the server behind its back.
    if (m.name != "handleDownloadGCode" && m.name != "handleDownloadPackZip") {
      req.ranges.clear();
    }
    observed(m.name, req);
    m.handler(server_.handlers(), req, res);
    if (streamed) {
      bodyRead = streamed->consumed;
    }
    keepLastHeader(res, "Cache-Control");
  }

  Server& server_;
  RouterOptions options_;
  StaticHandler static_;
  bool staticInMemory_ = false;
};

}  // namespace

unsigned routeMethodBit(std::string_view method) { return methodBit(method); }

std::optional<std::size_t> pickRoute(const std::vector<RouteInfo>& rows, std::string_view method,
                                     std::string_view path) {
  const unsigned bit = methodBit(method);
  std::optional<std::size_t> chosen;
  RoutePattern::Rank chosenRank{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if ((rows[i].methods & bit) == 0) {
      continue;
    }
    auto rank = rowRank(rows[i], path);
    if (rank && (!chosen || *rank > chosenRank)) {
      chosen = i;
      chosenRank = *rank;
    }
  }
  return chosen;
}

RouteInfo matchRoute(std::string_view method, std::string_view path) {
  auto i = pickRoute(table(), method, path);
  return i ? table()[*i] : RouteInfo{};
}

std::vector<RouteInfo> routeTable() { return table(); }

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) {
    return "/";
  }
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = base::CleanSlashPath(rooted);
  // A trailing slash survives cleaning, as with Go's mux.
  if (rooted.back() == '/' && out != "/") {
    out += "/";
  }
  return out;
}

std::string newGuestSessionID() {
  auto hex = base::RandomHex(16);
  // The kernel's random source does not fail on a working system; should it,
  // no guessable id is handed out in its place.
  return "guest_" + (hex ? *hex : std::string());
}

std::string guestCookieHeader(std::string_view id) {
  return std::string(kGuestCookieName) + "=" + std::string(id) + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax";
}

void buildRouter(Server& server, bool devMode, HTTPServer& http) { buildRouter(server, devMode, http, {}); }

void buildRouter(Server& server, bool devMode, HTTPServer& http, RouterOptions options) {
  auto router = std::make_shared<Router>(server, devMode, std::move(options));
  // Bodies are read by the router under each row's limit.
  http.SetHandler([router](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    router->Serve(req, res, reader);
  });
  http.SetInlineFilter([router](const httplib::Request& req) { return router->AnswersFromMemory(req); });
}

}  // namespace spindrake::server
