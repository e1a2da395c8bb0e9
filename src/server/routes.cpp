#include "server/routes.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/embedfs.h"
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

bool begins(std::string_view p, std::string_view prefix) { return p.starts_with(prefix); }
bool ends(std::string_view p, std::string_view suffix) { return p.ends_with(suffix); }
bool contains(std::string_view p, std::string_view part) { return p.find(part) != std::string_view::npos; }
bool P(std::string_view p) { return begins(p, "/process/"); }
bool A(std::string_view p) { return P(p) || begins(p, "/api/process/"); }
// "/x" or "/api/x"
bool isA(std::string_view p, std::string_view x) {
  return p == x || (p.starts_with("/api") && p.substr(4) == x);
}
bool beginsA(std::string_view p, std::string_view x) {
  return begins(p, x) || (p.starts_with("/api") && begins(p.substr(4), x));
}
// A session's Smart CAM routes, and any other path below them: its handler
// answers what it does not know with its own JSON refusal.
bool smartCAMPath(std::string_view p) {
  return begins(p, "/api/sessions/") && (ends(p, "/smart-cam") || contains(p, "/smart-cam/"));
}

using Handler = void (*)(Handlers&, const httplib::Request&, httplib::Response&);

// A row's handler: the method `Method` of the area `Area` of the handlers.
template <auto Area, auto Method>
void dispatch(Handlers& h, const httplib::Request& req, httplib::Response& res) {
  ((h.*Area).*Method)(req, res);
}
using PathTest = bool (*)(std::string_view);

struct Row {
  unsigned methods;
  PathTest path;
  std::string_view name;
  Handler handler;
  BodyLimit body{};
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

// Row 1 ("/" with any method) is tested before this list; row n of the
// table is element n-2 here.
const std::array kRows = {
    Row{kGet, [](std::string_view p) { return p == "/dev/live-reload"; }, ROUTE(diagnostics, handleLiveReload)},
    Row{G, [](std::string_view p) { return p == "/overview-window"; }, ROUTE(sessions, handleOverviewWindow)},
    Row{G, [](std::string_view p) { return p == "/gcode-window"; }, ROUTE(sessions, handleGCodeWindow)},
    Row{G, [](std::string_view p) { return p == "/dev/ping"; }, ROUTE(diagnostics, handlePing)},
    Row{G, [](std::string_view p) { return p == "/metrics"; }, ROUTE(diagnostics, handleMetrics)},
    Row{kPost, [](std::string_view p) { return p == "/upload"; }, ROUTE(sessions, handleUpload), stream(kUploadBodyLimit)},
    Row{kPost, [](std::string_view p) { return p == "/upload-sample"; }, ROUTE(sessions, handleUploadSample)},
    Row{G, [](std::string_view p) { return begins(p, "/cad/"); }, ROUTE(sessions, handleCADFile)},
    Row{G, [](std::string_view p) { return P(p) && ends(p, "/cad"); }, ROUTE(sessions, handleCADFile)},
    Row{G, [](std::string_view p) { return P(p) && ends(p, "/status"); }, ROUTE(progress, handleProcessStatus)},
    Row{G, [](std::string_view p) { return P(p) && ends(p, "/events"); }, ROUTE(progress, handleProcessEvents)},
    Row{kPut, [](std::string_view p) { return P(p) && ends(p, "/profile"); }, ROUTE(features, handleUpdateProfile)},
    Row{kPut | kPost,
        [](std::string_view p) { return P(p) && (ends(p, "/features/batch") || ends(p, "/feature/batch")); },
        ROUTE(features, handleBatchUpdateFeatures)},
    Row{kPut, [](std::string_view p) { return P(p) && contains(p, "/feature/"); }, ROUTE(features, handleUpdateFeature)},
    Row{kPut | kPost, [](std::string_view p) { return P(p) && contains(p, "/bend/"); }, ROUTE(features, handleUpdateBend)},
    Row{kPut, [](std::string_view p) { return A(p) && ends(p, "/bend-mode"); }, ROUTE(features, handleUpdateBendMode)},
    Row{G, [](std::string_view p) { return A(p) && ends(p, "/lra-card"); }, ROUTE(features, handleLRACard)},
    Row{G, [](std::string_view p) { return p == "/api/bender-dies"; }, ROUTE(shopConfig, handleListBenderDies)},
    Row{kPost, [](std::string_view p) { return p == "/api/bender-dies"; }, ROUTE(shopConfig, handleCreateBenderDie)},
    Row{kPut, [](std::string_view p) { return begins(p, "/api/bender-dies/"); }, ROUTE(shopConfig, handleUpdateBenderDie)},
    Row{kDelete, [](std::string_view p) { return begins(p, "/api/bender-dies/"); }, ROUTE(shopConfig, handleDeleteBenderDie)},
    Row{kPost, [](std::string_view p) { return A(p) && ends(p, "/scale"); }, ROUTE(settings, handleScalePart)},
    Row{kPost, [](std::string_view p) { return A(p) && ends(p, "/tube-wrap"); }, ROUTE(settings, handleTubeWrap)},
    // The overlay carries its DXF or SVG drawing in Base64.
    Row{kPost, [](std::string_view p) { return A(p) && ends(p, "/wrap-overlay"); }, ROUTE(settings, handleApplyTubeOverlay),
        refuse(16 * MiB)},
    Row{kDelete, [](std::string_view p) { return A(p) && ends(p, "/wrap-overlay"); },
        ROUTE(settings, handleClearTubeOverlay)},
    Row{kPut, [](std::string_view p) { return P(p) && ends(p, "/settings"); }, ROUTE(settings, handleUpdateSettings)},
    Row{kPut, [](std::string_view p) { return P(p) && ends(p, "/machine"); }, ROUTE(settings, handleSetSessionMachine)},
    Row{kPost, [](std::string_view p) { return isA(p, "/machines/import"); }, ROUTE(shopConfig, handleImportMachineProfile),
        deliver(16 * MiB + 1)},
    Row{G, [](std::string_view p) { return isA(p, "/machines/verifications"); },
        ROUTE(shopConfig, handleListMachineVerifications)},
    Row{kPost, [](std::string_view p) { return isA(p, "/post-processors/validate"); },
        ROUTE(shopConfig, handleValidatePostProcessor), deliver(4 * MiB + 1)},
    Row{G, [](std::string_view p) { return isA(p, "/post-processors"); }, ROUTE(shopConfig, handleListPostProcessors)},
    Row{kPost, [](std::string_view p) { return isA(p, "/post-processors"); }, ROUTE(shopConfig, handleCreatePostProcessor),
        deliver(4 * MiB + 1)},
    Row{G, [](std::string_view p) { return beginsA(p, "/post-processors/"); }, ROUTE(shopConfig, handleGetPostProcessor)},
    Row{kPut, [](std::string_view p) { return beginsA(p, "/post-processors/"); },
        ROUTE(shopConfig, handleUpdatePostProcessor), deliver(4 * MiB + 1)},
    Row{kDelete, [](std::string_view p) { return beginsA(p, "/post-processors/"); },
        ROUTE(shopConfig, handleDeletePostProcessor)},
    Row{kPost, [](std::string_view p) { return beginsA(p, "/machines/") && ends(p, "/verification-submit"); },
        ROUTE(shopConfig, handleSubmitMachineVerification)},
    Row{kPut | kPost, [](std::string_view p) { return beginsA(p, "/machines/") && ends(p, "/units"); },
        ROUTE(shopConfig, handleSetMachineUnits), deliver(10 * MiB + 1)},
    Row{G, [](std::string_view p) { return isA(p, "/machines"); }, ROUTE(shopConfig, handleListMachines)},
    Row{kPost, [](std::string_view p) { return isA(p, "/machines"); }, ROUTE(shopConfig, handleCreateMachine),
        deliver(10 * MiB + 1)},
    Row{kPost, [](std::string_view p) { return begins(p, "/machines/") && ends(p, "/duplicate"); },
        ROUTE(shopConfig, handleDuplicateMachine), deliver(10 * MiB + 1)},
    Row{kPost, [](std::string_view p) { return begins(p, "/machines/") && ends(p, "/default"); },
        ROUTE(shopConfig, handleSetDefaultMachine)},
    Row{G, [](std::string_view p) { return begins(p, "/machines/"); }, ROUTE(shopConfig, handleGetMachine)},
    Row{kPut, [](std::string_view p) { return beginsA(p, "/machines/"); }, ROUTE(shopConfig, handleUpdateMachine),
        deliver(10 * MiB + 1)},
    Row{kDelete, [](std::string_view p) { return begins(p, "/machines/"); }, ROUTE(shopConfig, handleDeleteMachine)},
    Row{kPost, [](std::string_view p) { return isA(p, "/cut-charts/import"); }, ROUTE(shopConfig, handleImportCutCharts),
        deliver(16 * MiB + 1)},
    Row{kPost, [](std::string_view p) { return isA(p, "/cut-charts/reset"); }, ROUTE(shopConfig, handleResetCutCharts)},
    Row{G, [](std::string_view p) { return isA(p, "/cut-charts/match"); }, ROUTE(shopConfig, handleMatchCutChart)},
    Row{G, [](std::string_view p) { return isA(p, "/cut-charts"); }, ROUTE(shopConfig, handleListCutCharts)},
    Row{kPost, [](std::string_view p) { return isA(p, "/cut-charts"); }, ROUTE(shopConfig, handleCreateCutChart),
        deliver(10 * MiB + 1)},
    Row{G, [](std::string_view p) { return beginsA(p, "/cut-charts/"); }, ROUTE(shopConfig, handleGetCutChart)},
    Row{kPut, [](std::string_view p) { return beginsA(p, "/cut-charts/"); }, ROUTE(shopConfig, handleUpdateCutChart),
        deliver(10 * MiB + 1)},
    Row{kDelete, [](std::string_view p) { return beginsA(p, "/cut-charts/"); }, ROUTE(shopConfig, handleDeleteCutChart)},
    Row{G, [](std::string_view p) { return isA(p, "/preferences"); }, ROUTE(shopConfig, handleGetUserPreferences)},
    Row{kPut | kPost, [](std::string_view p) { return isA(p, "/preferences"); },
        ROUTE(shopConfig, handleUpdateUserPreferences), deliver(1 * MiB + 1)},
    Row{kDelete, [](std::string_view p) { return isA(p, "/preferences"); }, ROUTE(shopConfig, handleResetUserPreferences)},
    Row{kPost | kDelete, [](std::string_view p) { return isA(p, "/preferences/reset"); },
        ROUTE(shopConfig, handleResetUserPreferences)},
    Row{G, [](std::string_view p) { return p == "/login" || p == "/auth/login"; }, ROUTE(signIn, handleLoginPage)},
    Row{G, [](std::string_view p) { return begins(p, "/auth/login/"); }, ROUTE(signIn, handleOAuthLogin)},
    Row{G, [](std::string_view p) { return begins(p, "/auth/callback/"); }, ROUTE(signIn, handleOAuthCallback)},
    Row{kPost, [](std::string_view p) { return p == "/auth/dev-login"; }, ROUTE(signIn, handleDevLogin)},
    Row{kAnyMethod, [](std::string_view p) { return p == "/auth/logout" || p == "/logout"; },
        ROUTE(signIn, handleLogout)},
    Row{G, [](std::string_view p) { return p == "/api/version" || p == "/version"; }, ROUTE(diagnostics, handleVersion)},
    Row{G, [](std::string_view p) { return p == "/api/update-check" || p == "/update-check"; },
        ROUTE(diagnostics, handleUpdateCheck)},
    Row{G, [](std::string_view p) { return p == "/api/auth/me"; }, ROUTE(signIn, handleAuthMe)},
    Row{G,
        [](std::string_view p) {
          return p == "/api/sessions/recent" || p == "/api/recent-sessions" || p == "/sessions/recent";
        },
        ROUTE(sessions, handleListRecentSessions)},
    Row{kDelete,
        [](std::string_view p) {
          return (begins(p, "/api/sessions/") || begins(p, "/api/process/") || begins(p, "/process/")) &&
                 !ends(p, "/wrap-overlay") && !smartCAMPath(p);
        },
        ROUTE(sessions, handleDeleteSession)},
    Row{kPost, [](std::string_view p) { return isA(p, "/remnants/from-photo"); },
        ROUTE(pack, handleExtractRemnantFromPhoto), refuse(16 * MiB)},
    Row{kPost, [](std::string_view p) { return isA(p, "/parametric/generate"); },
        ROUTE(settings, handleParametricGenerate), deliver(16 * MiB + 1)},
    Row{G, [](std::string_view p) { return p == "/api/shop-rates"; }, ROUTE(shopSuite, handleGetShopRates)},
    Row{kPut, [](std::string_view p) { return p == "/api/shop-rates"; }, ROUTE(shopSuite, handleUpdateShopRates),
        deliver(1 * MiB + 1)},
    Row{G, [](std::string_view p) { return p == "/api/shop-rates/logo"; }, ROUTE(shopSuite, handleGetShopLogo)},
    // The logo and a BOM CSV come as a form or as the raw body; their
    // handlers read either under the limits of their own.
    Row{kPost, [](std::string_view p) { return p == "/api/shop-rates/logo"; }, ROUTE(shopSuite, handleUploadShopLogo),
        stream(2 * MiB + 64 * 1024)},
    Row{kDelete, [](std::string_view p) { return p == "/api/shop-rates/logo"; }, ROUTE(shopSuite, handleDeleteShopLogo)},
    Row{G, [](std::string_view p) { return isA(p, "/bom/csv/sample"); }, ROUTE(shopSuite, handleDownloadSampleBOMCSV)},
    Row{kPost, [](std::string_view p) { return A(p) && ends(p, "/bom/csv/preview"); },
        ROUTE(shopSuite, handlePreviewBOMCSV), stream(2 * MiB + 64 * 1024)},
    Row{kPost, [](std::string_view p) { return A(p) && ends(p, "/bom/csv/apply"); }, ROUTE(shopSuite, handleApplyBOMCSV),
        deliver(2 * MiB + 1)},
    Row{G, [](std::string_view p) { return A(p) && ends(p, "/bom/manual"); }, ROUTE(shopSuite, handleGetManualBOM)},
    Row{G, [](std::string_view p) { return A(p) && ends(p, "/bom/plan"); }, ROUTE(shopSuite, handleGetBOMJobPlan)},
    Row{G, [](std::string_view p) { return A(p) && contains(p, "/bom/batch-export/") && ends(p, "/download"); },
        ROUTE(shopSuite, handleDownloadBatchExportZip)},
    Row{G, [](std::string_view p) { return A(p) && contains(p, "/bom/batch-export/"); },
        ROUTE(shopSuite, handleGetBatchExportStatus)},
    Row{kPost, [](std::string_view p) { return A(p) && ends(p, "/bom/batch-export"); },
        ROUTE(shopSuite, handleStartBatchExport), deliver(1 * MiB + 1)},
    Row{G, [](std::string_view p) { return A(p) && ends(p, "/bom/traveler.pdf"); },
        ROUTE(shopSuite, handleDownloadShopTravelerPDF)},
    Row{kPost, [](std::string_view p) { return A(p) && ends(p, "/quote.pdf"); }, ROUTE(shopSuite, handleDownloadQuotePDF),
        deliver(1 * MiB + 1)},
    Row{kPost, [](std::string_view p) { return A(p) && ends(p, "/quote"); }, ROUTE(shopSuite, handleCalculateJobQuote),
        deliver(1 * MiB + 1)},
    Row{kPost, [](std::string_view p) { return P(p) && ends(p, "/pack/remnant"); },
        ROUTE(pack, handleUpdatePackRemnant), refuse(1 * MiB)},
    Row{kPost, [](std::string_view p) { return P(p) && contains(p, "/pack/select-matching"); },
        ROUTE(pack, handleSelectMatchingPack)},
    Row{kPost, [](std::string_view p) { return P(p) && contains(p, "/pack/clear"); }, ROUTE(pack, handleClearPack)},
    Row{G, [](std::string_view p) { return P(p) && contains(p, "/pack/stick/"); }, ROUTE(pack, handleSwitchStick)},
    Row{G, [](std::string_view p) { return P(p) && ends(p, "/pack/download.zip"); },
        ROUTE(gcode, handleDownloadPackZip)},
    Row{kPut, [](std::string_view p) { return P(p) && ends(p, "/pack"); }, ROUTE(pack, handleUpdatePack),
        refuse(1 * MiB)},
    Row{G, [](std::string_view p) { return P(p) && ends(p, "/pack"); }, ROUTE(pack, handleGetPack)},
    Row{kAnyMethod, smartCAMPath, ROUTE(settings, handleSmartCAM), deliver(256 * 1024 + 1)},
    Row{G, [](std::string_view p) { return A(p) && ends(p, "/metadata"); }, ROUTE(sessions, handleGetSessionMetadata)},
    Row{kPut | kPost, [](std::string_view p) { return A(p) && ends(p, "/metadata"); },
        ROUTE(sessions, handleUpdateSessionMetadata), deliver(1 * MiB + 1)},
    Row{kPost, [](std::string_view p) { return P(p) && ends(p, "/gcode"); }, ROUTE(gcode, handleGenerateGCode)},
    // The rows the session page asks for when it shows another solid.
    Row{G, [](std::string_view p) { return P(p) && ends(p, "/features-table"); }, ROUTE(features, handleFeaturesTable)},
    Row{G, [](std::string_view p) { return P(p); }, ROUTE(sessions, handleProcessDetail)},
    Row{G, [](std::string_view p) { return begins(p, "/gcode/") && ends(p, "/download"); },
        ROUTE(gcode, handleDownloadGCode)},
    Row{kPost, [](std::string_view p) { return isA(p, "/diagnostics/ui-errors"); }, ROUTE(diagnostics, handleReportUIErrors),
        deliver(1 * MiB)},
    // "GET or POST": GET brings HEAD along, as everywhere in the table.
    Row{G | kPost, [](std::string_view p) { return isA(p, "/diagnostics/logs"); },
        ROUTE(diagnostics, handleDiagnosticsLogs), deliver(512 * 1024)},
};

#undef ROUTE

constexpr int kFirstListedRow = 2;

// Row 1, or the listed row, or none.
struct Match {
  int row = 0;
  std::string_view name;
  Handler handler = nullptr;
  BodyLimit body;
};

Match match(std::string_view method, std::string_view path) {
  if (path == "/") {
    return {1, "handleIndex", &dispatch<&Handlers::sessions, &SessionHandlers::handleIndex>, {}};
  }
  const unsigned bit = methodBit(method);
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const Row& r = kRows[i];
    if ((r.methods & bit) != 0 && r.path(path)) {
      return {static_cast<int>(i) + kFirstListedRow, r.name, r.handler, r.body};
    }
  }
  return {};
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

  // Static files answered from the embedded copy: nothing to wait for, so
  // the server may answer them on its I/O thread.
  bool AnswersFromMemory(const httplib::Request& req) const {
    return staticInMemory_ && (req.method == "GET" || req.method == "HEAD") &&
           (req.path.starts_with("/static/") || req.path == "/favicon.ico");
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
    // Byte ranges are the static files' business; a handler's answer is
    // never cut by the server behind its back.
    req.ranges.clear();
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

RouteInfo matchRoute(std::string_view method, std::string_view path) {
  Match m = match(method, path);
  return RouteInfo{m.row, m.name, m.body};
}

std::vector<RouteInfo> routeTable() {
  std::vector<RouteInfo> out;
  out.push_back(RouteInfo{1, "handleIndex", {}});
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    out.push_back(RouteInfo{static_cast<int>(i) + kFirstListedRow, kRows[i].name, kRows[i].body});
  }
  return out;
}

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
