// The front door in a running server: routes, answers of the router itself,
// request safety, bodies, static files and the live-reload stream.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "assets/assets.h"
#include "base/embedfs.h"
#include "server/http_server.h"
#include "server/routes.h"
#include "server/server.h"
#include "vexoapi/client.h"
#include "server/live_reload.h"
#include "support/temp_dir.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;

// What the router let through to a handler.
struct Seen {
  // Besides handler names this holds the router's own outcomes, such as "404", "redirect",
  // "refused" and "413", so a test can tell who gave an answer even when the status is the same.
  std::string handler;
  std::string cookie;
  // Size of the body already held in memory when the hook runs; it stays 0 for routes that read
  // their body as it arrives.
  std::size_t bodySize = 0;
  std::size_t files = 0;
  std::size_t params = 0;
};

// Runs a real Server behind its router on a loopback port, with the accept loop on a thread of its
// own. The route hook records each reported request in last_ while the test thread reads it, so
// both sides go through mu_. One record is kept: a test must look at it before it sends the next
// request.
class RoutedServer {
 public:
  // Fatal assertions cannot be used in a constructor, so a failed step records a test failure and
  // returns early. The object then exists only in part: server_ may be null and serving_ may never
  // have started, which is why the destructor tests both.
  explicit RoutedServer(bool devMode = false) {
    // An engine address where nothing listens: handlers that call it fail
    // cleanly instead of finding no client.
    auto client = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New("http://127.0.0.1:1", "t"));
    auto made = Server::NewServer(client, (tmp_.path() / "examples").string(), devMode,
                                  ServerOptions{(tmp_.path() / "rates").string(), (tmp_.path() / "meta").string()});
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    server_ = std::move(*made);
    RouterOptions opts;
    opts.hostName = "shop-pc";
    // The hook captures this, so the object must not move, and it must outlive the serving thread;
    // the destructor sees to the latter by joining.
    opts.onRouteForTest = [this](std::string_view name, const httplib::Request& req) {
      std::lock_guard lock(mu_);
      last_ = Seen{std::string(name), req.get_header_value("Cookie"), req.body.size(), req.files.size(),
                   req.params.size()};
    };
    // Routes go in before the port opens, so even the first connection finds the complete router.
    buildRouter(*server_, devMode, http_, opts);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // number is known only after Listen, through Port().
    auto st = http_.Listen("127.0.0.1:0");
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return;
    }
    // Serve blocks until the server is closed, hence the separate thread.
    serving_ = std::thread([this] { (void)http_.Serve(); });
  }
  ~RoutedServer() {
    // Close has to come before the join, because it is what makes Serve return. The Server is
    // closed last, when the serving thread that leads to its handlers is gone.
    http_.Close();
    if (serving_.joinable()) {
      serving_.join();
    }
    if (server_) {
      (void)server_->Close();
    }
  }

  // The read timeout turns an answer that never comes into a failed result after ten seconds
  // instead of a hung test.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", http_.Port());
    c.set_read_timeout(10, 0);
    return c;
  }
  // Returns a copy made under the lock, so the caller can inspect it while further requests
  // arrive.
  Seen Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Call this before a request whose route matters: without it, a request that never reaches the
  // hook would be judged by the record of the one before.
  void Forget() {
    std::lock_guard lock(mu_);
    last_ = {};
  }
  // Valid only when construction succeeded, since it dereferences server_ without a test.
  Server& server() { return *server_; }
  HTTPServer& http() { return http_; }
  int Port() const { return http_.Port(); }

 private:
  // Declared first and therefore destroyed last: the rates and meta folders inside it must outlast
  // the server that was given their paths.
  TempDir tmp_{"routes-it"};
  std::unique_ptr<Server> server_;
  HTTPServer http_;
  std::thread serving_;
  std::mutex mu_;
  Seen last_;  // guarded by mu_
};

// Builds the request by hand so that one call covers any method and lets a case supply headers
// such as Host or Origin itself. The result is empty when no answer came back, so test it before
// reading the status.
httplib::Result send(httplib::Client& c, const std::string& method, const std::string& path,
                     const httplib::Headers& headers = {}, const std::string& body = "",
                     const std::string& type = "text/plain") {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  // An empty POST or PUT still gets a Content-Type, while a GET, HEAD or DELETE without a body
  // carries none.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body = body;
    req.set_header("Content-Type", type);
  }
  return c.send(req);
}

TEST(RoutesIntegration, ChainMountsAndRedirects) {
  RoutedServer s;
  auto c = s.Client();
  struct Case {
    const char* method;
    const char* path;
    // 0 leaves the status unchecked: the handler's own answer is not the subject there, only that
    // the router reached it.
    int status;
    // The name separates equal statuses: an unknown path gives 404 as "404", while a missing file
    // below /static/ gives 404 as "static", because the mount did take the request.
    const char* handler;   // what the router reached
    bool noCache;          // "Cache-Control: no-cache, no-store, must-revalidate"
    const char* location;  // for redirects
  };
  // Redirect targets show the path cleaning: in /process/./x/../y the "." is dropped and "x/.."
  // cancels out, leaving /process/y. A query is carried over unchanged, as in /process//x?a=1 to
  // /process/x?a=1. The client does not follow redirects by default, so the 301 itself is seen.
  const Case cases[] = {
      {"GET", "/nope", 404, "404", true, ""},
      {"POST", "/", 0, "handleIndex", true, ""},
      {"HEAD", "/metrics", 0, "handleMetrics", true, ""},
      {"HEAD", "/dev/live-reload", 404, "404", true, ""},
      {"POST", "/dev/live-reload", 404, "404", true, ""},
      {"GET", "/dev/ping", 200, "handlePing", true, ""},
      {"PUT", "/process/abc/feature/batch", 0, "handleBatchUpdateFeatures", true, ""},
      {"GET", "/api/machines/m1", 404, "404", true, ""},
      {"GET", "/static", 301, "redirect", false, "/static/"},
      {"GET", "/examples?x=1", 301, "redirect", false, "/examples/?x=1"},
      {"GET", "/process//x?a=1", 301, "redirect", false, "/process/x?a=1"},
      {"GET", "/process/./x/../y", 301, "redirect", false, "/process/y"},
      {"GET", "/static/htmx.min.js", 200, "static", true, ""},
      {"GET", "/static/no-such-file.js", 404, "static", true, ""},
      {"GET", "/examples/none.step", 0, "examples", false, ""},
      {"GET", "/favicon.ico", 0, "favicon", false, ""},
  };
  for (const auto& cs : cases) {
    s.Forget();
    auto r = send(c, cs.method, cs.path);
    ASSERT_TRUE(r) << cs.path;
    if (cs.status != 0) {
      EXPECT_EQ(r->status, cs.status) << cs.method << " " << cs.path;
    }
    EXPECT_EQ(s.Last().handler, cs.handler) << cs.method << " " << cs.path;
    // Comparing two booleans checks both directions: the exact value must be there when noCache is
    // true, and must not be there when it is false. In the second case another Cache-Control value
    // is still accepted.
    EXPECT_EQ(r->get_header_value("Cache-Control") == std::string(kNoCacheValue), cs.noCache)
        << cs.method << " " << cs.path << ": " << r->get_header_value("Cache-Control");
    // Guards against two layers each adding the header to the same answer.
    EXPECT_EQ(r->get_header_value_count("Cache-Control") <= 1, true) << cs.path;
    EXPECT_EQ(r->get_header_value("Location"), cs.location) << cs.path;
  }
  auto nf = send(c, "GET", "/nope");
  EXPECT_EQ(nf->body, "404 page not found\n");
  EXPECT_EQ(nf->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST(RoutesIntegration, CutChartListIsServedUnderBothPrefixes) {
  RoutedServer s;
  auto c = s.Client();
  for (const char* path : {"/api/cut-charts", "/cut-charts"}) {
    s.Forget();
    auto r = send(c, "GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(s.Last().handler, "handleListCutCharts") << path;
    // With no engine listening the handler may well report an error, so only "not implemented" is
    // ruled out.
    EXPECT_NE(r->status, 501) << path;
  }
}

TEST(RoutesIntegration, GuestCookieIsSetOnceAndSeenByTheFirstHandler) {
  RoutedServer s;
  auto c = s.Client();
  auto first = send(c, "GET", "/dev/ping");
  ASSERT_TRUE(first);
  std::string setCookie = first->get_header_value("Set-Cookie");
  ASSERT_TRUE(setCookie.starts_with("vexo_guest_session=guest_")) << setCookie;
  EXPECT_TRUE(setCookie.ends_with("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax")) << setCookie;
  // Everything before the first semicolon is the name=value pair, which is the part a client sends
  // back; Path, Max-Age and the rest are instructions to the browser.
  std::string pair = setCookie.substr(0, setCookie.find(';'));
  EXPECT_EQ(s.Last().cookie, pair);  // the handler already saw it

  // Another browser gets another id; one that sends the cookie gets none.
  auto other = send(c, "GET", "/dev/ping");
  // Compares only as many characters as the first pair has, so the attributes that follow, which
  // are the same for both, do not matter.
  EXPECT_NE(other->get_header_value("Set-Cookie").substr(0, pair.size()), pair);
  // The cookie counts as present by its name alone: an empty value, a value without the guest_
  // prefix and any position in the list all prevent a new one, and the header reaches the handler
  // unaltered.
  for (const char* cookie : {"vexo_guest_session=guest_abc", "a=1; vexo_guest_session=", "vexo_guest_session=x; b=2"}) {
    auto again = send(c, "GET", "/dev/ping", {{"Cookie", cookie}});
    EXPECT_FALSE(again->has_header("Set-Cookie")) << cookie;
    EXPECT_EQ(s.Last().cookie, cookie);
  }
  // Other cookies are kept, the guest one is added to them.
  send(c, "GET", "/dev/ping", {{"Cookie", "theme=dark"}});
  EXPECT_TRUE(s.Last().cookie.starts_with("theme=dark; vexo_guest_session=guest_")) << s.Last().cookie;
  // The static files get one too.
  auto st = send(c, "GET", "/static/htmx.min.js");
  EXPECT_TRUE(st->has_header("Set-Cookie"));
}

TEST(RoutesIntegration, ForeignHostAndCrossSiteWritesAreRefused) {
  RoutedServer s;
  auto c = s.Client();
  // Carries the port that was really assigned, because the same-origin case below needs an Origin
  // that matches the address the client connects to.
  const std::string self = "127.0.0.1:" + std::to_string(s.Port());
  struct Case {
    const char* method;
    const char* path;
    httplib::Headers headers;
    int status;  // 0: not refused (the route's own answer)
  };
  // Most cases aim at /nope, which has no route, so a 404 proves that the request passed the
  // safety check and went on to routing. The Host check applies to reads and writes alike, whereas
  // Origin and Sec-Fetch-Site matter only for writes: the same cross-site headers are refused on
  // DELETE and let through on GET. The port in Host is not compared, as localhost:3000 passes on a
  // server with another port.
  const Case cases[] = {
      {"GET", "/nope", {{"Host", "evil.example:3000"}}, 403},
      {"GET", "/static/htmx.min.js", {{"Host", "rebind.evil.example"}}, 403},
      {"POST", "/nope", {{"Host", "evil.example"}}, 403},
      {"POST", "/nope", {{"Origin", "http://evil.example"}}, 403},
      {"DELETE", "/api/sessions/abc", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"PUT", "/nope", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST", "/nope", {{"Origin", "null"}}, 403},
      {"POST", "/nope", {}, 404},  // no browser: curl, the MCP server
      {"POST", "/nope", {{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}}, 404},
      {"GET", "/nope", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 404},
      {"GET", "/nope", {{"Host", "localhost:3000"}}, 404},
      // This machine's name and LAN address: only once it listens on every
      // interface (it does not by default).
      {"GET", "/nope", {{"Host", "Shop-PC:3000"}}, 403},
      {"GET", "/nope", {{"Host", "192.168.1.20:3000"}}, 403},
      {"GET", "/nope", {{"Host", "[::1]:3000"}}, 404},
  };
  for (const auto& cs : cases) {
    s.Forget();
    auto r = send(c, cs.method, cs.path, cs.headers);
    ASSERT_TRUE(r) << cs.method << " " << cs.path;
    if (cs.status == 403) {
      EXPECT_EQ(r->status, 403) << cs.method << " " << cs.path;
      EXPECT_EQ(s.Last().handler, "refused");
      // A refusal happens before a guest session is handed out, so a refused caller gets no
      // cookie.
      EXPECT_FALSE(r->has_header("Set-Cookie"));
    } else {
      EXPECT_EQ(r->status, cs.status) << cs.method << " " << cs.path;
    }
  }
}

// Another origin must not frame any answer: pages, fragments, JSON, static
// files, the router's own refusals and the server's header-limit answer.
TEST(RoutesIntegration, EveryAnswerRefusesFramingByOtherOrigins) {
  RoutedServer s;
  auto c = s.Client();
  struct Case {
    const char* method;
    const char* path;
    httplib::Headers headers;
  };
  // Each case takes a different way out: a page, a static file, an unknown path, JSON, a redirect,
  // a refused write and a 64 KiB header that exceeds the header limit.
  const Case cases[] = {
      {"GET", "/", {}},
      {"GET", "/static/htmx.min.js", {}},
      {"GET", "/nope", {}},
      {"GET", "/api/cut-charts", {}},
      {"GET", "/static", {}},
      {"POST", "/nope", {{"Origin", "http://evil.example"}}},
      {"GET", "/nope", {{"X-Big", std::string(64 * 1024, 'x')}}},
  };
  for (const auto& cs : cases) {
    auto r = send(c, cs.method, cs.path, cs.headers);
    ASSERT_TRUE(r) << cs.method << " " << cs.path;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "SAMEORIGIN") << cs.method << " " << cs.path << " " << r->status;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'self'")
        << cs.method << " " << cs.path << " " << r->status;
    // Exactly one, so a layer that repeats a header already set by another is caught too.
    EXPECT_EQ(r->get_header_value_count("X-Frame-Options"), 1u) << cs.path;
  }
}

TEST(RoutesIntegration, BodiesAreReadUnderEachRoutesLimit) {
  RoutedServer s;
  auto c = s.Client();
  const std::size_t fourMiB = kDefaultBodyLimit;

  // The default limit: exactly 4 MiB passes, one byte more is refused
  // before the handler runs.
  auto ok = send(c, "POST", "/process/abc/gcode", {}, std::string(fourMiB, 'a'), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.Last().handler, "handleGenerateGCode");
  EXPECT_EQ(s.Last().bodySize, fourMiB);
  // Clears the accepted request, so the "413" below can only come from the oversized one.
  s.Forget();
  auto big = send(c, "POST", "/process/abc/gcode", {}, std::string(fourMiB + 1, 'a'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(s.Last().handler, "413");

  // Url-encoded bodies far past 8 KiB reach the handler whole, and their
  // values are not merged into the query's.
  std::string form = "name=" + std::string(100 * 1024, 'x');
  send(c, "POST", "/process/abc/gcode?stick=2", {}, form, "application/x-www-form-urlencoded");
  EXPECT_EQ(s.Last().handler, "handleGenerateGCode");
  EXPECT_EQ(s.Last().bodySize, form.size());
  // The single parameter is stick from the query. Had the form been merged in, name would make it
  // 2.
  EXPECT_EQ(s.Last().params, 1u);

  // A handler with a limit of its own gets one byte past it and decides.
  const std::size_t oneMiB = std::size_t{1} << 20;
  // Of the 2 MiB sent, the handler sees 1048577 bytes. The one byte above its limit is enough to
  // tell it that the body is too long, without the rest being held in memory.
  send(c, "PUT", "/api/shop-rates", {}, std::string(2 * oneMiB, '{'), "application/json");
  EXPECT_EQ(s.Last().handler, "handleUpdateShopRates");
  EXPECT_EQ(s.Last().bodySize, oneMiB + 1);

  // A multipart form arrives as its parts.
  httplib::MultipartFormDataItems items = {{"file", "solid", "part.png", "image/png"},
                                           {"note", "hello", "", ""}};
  auto parts = c.Post("/process/abc/gcode", items);
  ASSERT_TRUE(parts);
  EXPECT_EQ(s.Last().handler, "handleGenerateGCode");
  EXPECT_EQ(s.Last().files, 2u);

  // The upload, the shop logo and a BOM CSV read their own bodies as they
  // arrive: nothing is read ahead.
  for (const char* path : {"/upload", "/api/shop-rates/logo", "/process/abc/bom/csv/preview"}) {
    auto streamed = c.Post(path, items);
    ASSERT_TRUE(streamed) << path;
    // Zero parts and zero bytes at the hook mean the body was still unread when the route was
    // chosen, although the same items gave two parts above.
    EXPECT_EQ(s.Last().files, 0u) << path;
    EXPECT_EQ(s.Last().bodySize, 0u) << path;
  }

  // The connection stays usable after a refused body.
  auto after = send(c, "GET", "/dev/ping");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(RoutesIntegration, StaticFilesFromTheEmbeddedTree) {
  RoutedServer s;
  auto c = s.Client();
  // The expected bytes come straight from the embedded tree, so the test keeps working when the
  // asset is replaced.
  auto want = assets::EmbeddedAssets().ReadFile("static/htmx.min.js");
  ASSERT_TRUE(want);

  auto js = c.Get("/static/htmx.min.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->body, *want);

  auto head = c.Head("/static/htmx.min.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD announces the length of the full file although it sends no body.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(want->size()));
  EXPECT_TRUE(head->body.empty());

  // Both ends of a byte range are inclusive, so 10-19 is ten bytes, matching substr(10, 10).
  auto part = c.Get("/static/htmx.min.js", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, want->substr(10, 10));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 10-19/" + std::to_string(want->size()));

  auto wasm = c.Head("/static/vendor/occt-import-js.wasm");
  ASSERT_TRUE(wasm);
  EXPECT_EQ(wasm->get_header_value("Content-Type"), "application/wasm");

  // A folder without its final slash redirects to a relative target: "vendor/" resolved against
  // /static/vendor gives /static/vendor/.
  auto dir = c.Get("/static/vendor");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->status, 301);
  EXPECT_EQ(dir->get_header_value("Location"), "vendor/");
}

TEST(RoutesIntegration, DotDotNeverLeavesTheStaticTree) {
  RoutedServer s;
  auto c = s.Client();
  // Every spelling is cleaned before any mount sees it: the answer is a
  // redirect out of /static/, never a file from beyond it.
  for (const char* path : {"/static/../templates/start.html", "/static/%2e%2e/templates/start.html",
                           "/static/vendor/..%2f..%2f..%2fetc/passwd", "/static/./../../etc/passwd"}) {
    // Escapes are decoded before cleaning: in the third path %2f becomes a slash, three ".." steps
    // climb past vendor and static and stop at the root, and /etc/passwd remains as the redirect
    // target.
    s.Forget();
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 301) << path;
    EXPECT_FALSE(r->get_header_value("Location").starts_with("/static/")) << path;
    EXPECT_EQ(s.Last().handler, "redirect") << path;
    EXPECT_EQ(r->body.find("root:"), std::string::npos);
  }
  // A mount prefix spelled with escapes is not the mount.
  auto escaped = c.Get("/%73tatic/htmx.min.js");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->status, 404);
}

// Reads a live-reload stream on its own thread.
class StreamReader {
 public:
  // The thread starts in the constructor's body, when all members, including those declared after
  // thread_, are already initialised.
  explicit StreamReader(int port) {
    thread_ = std::thread([this, port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30, 0);
      // httplib calls this for each piece of the body, and returning false cancels the request.
      // stop_ is therefore noticed only when more data arrives.
      auto r = c.Get("/dev/live-reload", [this](const char* data, std::size_t n) {
        std::lock_guard lock(mu_);
        text_.append(data, n);
        cv_.notify_all();
        return !stop_;
      });
      std::lock_guard lock(mu_);
      // A cancelled or failed request gives an empty result, so status_ stays 0; ended_ is set
      // either way.
      if (r) {
        status_ = r->status;
        type_ = r->get_header_value("Content-Type");
      }
      ended_ = true;
      cv_.notify_all();
    });
  }
  // The join can last until the next piece of data, the end of the stream or the read timeout,
  // whichever comes first.
  ~StreamReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Waits until the text holds `needle` `count` times.
  bool WaitFor(std::string_view needle, int count, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return occurrences(needle) >= count; });
  }
  int Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    return occurrences(needle);
  }
  bool WaitEnded(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return ended_; });
  }
  // Only asks for the end and does not wait; the stream must still deliver something before the
  // reader lets go.
  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
  }

 private:
  // The caller must hold mu_, because the text grows on the reader's thread.
  int occurrences(std::string_view needle) const {
    int n = 0;
    for (auto p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1)) {
      ++n;
    }
    return n;
  }
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // guarded by mu_
  bool stop_ = false;
  bool ended_ = false;
  int status_ = 0;
  std::string type_;
};

TEST(RoutesIntegration, LiveReloadStreamGetsConnectedAndReloadEvents) {
  RoutedServer s;
  StreamReader reader(s.Port());
  ASSERT_TRUE(reader.WaitFor("event: connected\ndata: {}\n\n", 1, 5s));
  // Waits up to a second (50 times 20 ms) for the listener to be registered, since a broadcast
  // sent earlier would reach nobody.
  for (int i = 0; i < 50 && s.server().liveReload().reloadChanCountForTest() == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(s.server().liveReload().reloadChanCountForTest(), 1u);
  s.server().liveReload().broadcastReload();
  EXPECT_TRUE(reader.WaitFor("event: reload\ndata: {}\n\n", 1, 5s));
  // The browser goes away: the stream ends and its listener is dropped.
  reader.Stop();
  // This broadcast gives the reader one more piece of data, on which its callback returns false
  // and drops the connection. The server then has up to five seconds to notice.
  s.server().liveReload().broadcastReload();
  for (int i = 0; i < 250 && s.server().liveReload().reloadChanCountForTest() != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(s.server().liveReload().reloadChanCountForTest(), 0u);
}

TEST(RoutesIntegration, ClosingTheServerEndsAnOpenStream) {
  // Held by pointer so that the server can be destroyed while the reader is still connected.
  auto s = std::make_unique<RoutedServer>();
  StreamReader reader(s->Port());
  ASSERT_TRUE(reader.WaitFor("event: connected", 1, 5s));
  auto start = std::chrono::steady_clock::now();
  s.reset();  // closes and joins the serving thread
  // The bound lies well below the reader's 30 second read timeout, so a close that merely waited
  // for the client to give up would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(reader.WaitEnded(10s));
}

TEST(RoutesIntegration, DevelopmentWatcherReloadsOpenPagesOnEdits) {
  TempDir work{"routes-it"};
  fs::create_directories(work.path() / "static");
  // Development mode reads the page templates from disk.
  auto pages = assets::EmbeddedAssets().Glob("templates/*.html");
  ASSERT_TRUE(pages);
  // The names from Glob include the templates folder, so each page lands at the same relative path
  // below the work folder.
  for (const auto& page : *pages) {
    auto bytes = assets::EmbeddedAssets().ReadFile(page);
    ASSERT_TRUE(bytes);
    fs::create_directories((work.path() / page).parent_path());
    std::ofstream(work.path() / page, std::ios::binary) << *bytes;
  }
  // Development mode watches the working directory's folders.
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process. It must be set before the server starts,
  // and the inner block closes that server before the old directory is restored.
  fs::current_path(work.path());
  {
    RoutedServer s(/*devMode=*/true);
    StreamReader reader(s.Port());
    ASSERT_TRUE(reader.WaitFor("event: connected", 1, 5s));
    // The temporary stream is closed at the end of the statement, so the page is complete on disk
    // before the wait begins.
    std::ofstream(work.path() / "templates" / "x.html") << "<p>x</p>";
    EXPECT_TRUE(reader.WaitFor("event: reload", 1, 5s));
    // The disk folder is what development mode serves.
    std::ofstream(work.path() / "static" / "dev.js") << "let dev = 1;";
    auto c = s.Client();
    auto r = c.Get("/static/dev.js");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "let dev = 1;");
  }
  fs::current_path(old);
}

}  // namespace
}  // namespace spindrake::server
