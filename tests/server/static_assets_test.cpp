/*
 * Checks how static files are served from a disk folder and from the embedded tree, how asset URLs
 * get their version, and which content type an extension gives. No socket is involved: serve()
 * calls a handler with a request built by hand and gathers status, headers and body into an
 * Answer. Disk cases write their files into a temporary folder that goes away with its object. The
 * version tests also switch the working directory, because the static folders on disk are looked
 * up from there; that directory belongs to the whole process, so these tests cannot share it with
 * threads that rely on it.
 */
#include "server/static_assets.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "assets/assets.h"
#include "base/embedfs.h"
#include "base/sha256.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;

void writeAssetFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is in the file before a
  // test reads it.
  std::ofstream(p, std::ios::binary) << text;
}

class AssetTempDir {
 public:
  AssetTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "static-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~AssetTempDir() {
    // With an error_code a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs from `dir` for the life of the object.
class InDir {
 public:
  // The old directory is saved before the switch. Declare an InDir after the AssetTempDir it
  // enters: it is then destroyed first, and the process has left the folder before that is
  // removed.
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

struct Answer {
  int status = 0;
  std::string type;
  std::string location;
  std::string body;
};

// `path` is the part below /static/ that the handler resolves, `target` the URL as requested,
// which matters where a redirect has to keep the query.
Answer serve(const StaticHandler& h, std::string_view path, std::string target = "") {
  httplib::Request req;
  req.method = "GET";
  req.target = target.empty() ? "/static/" + std::string(path) : target;
  httplib::Response res;
  h(req, res, path);
  Answer a;
  // httplib starts a response at -1 and its server sends 200 when a handler leaves that unset; no
  // server runs here, so the same step is done by hand.
  a.status = res.status == -1 ? 200 : res.status;
  a.type = res.get_header_value("Content-Type");
  a.location = res.get_header_value("Location");
  a.body = res.body;
  // A handler may stream instead of filling res.body. The provider is called once for the full
  // length, so it has to write everything in that call.
  if (res.content_provider_) {
    httplib::DataSink sink;
    sink.write = [&](const char* d, std::size_t n) {
      a.body.append(d, n);
      return true;
    };
    res.content_provider_(0, res.content_length_, sink);
  }
  return a;
}

TEST(StaticFileServer, AnswersLikeAPlainFileServerAndStaysInsideItsTree) {
  AssetTempDir tmp;
  writeAssetFile(tmp.path() / "outside.txt", "secret");
  const fs::path root = tmp.path() / "static";
  writeAssetFile(root / "app.js", "console.log(1)");
  writeAssetFile(root / "css" / "app.css", "body{}");
  writeAssetFile(root / "docs" / "index.html", "<p>docs</p>");
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  writeAssetFile(root / "module.wasm", std::string("\0asm", 4));
  writeAssetFile(root / "noext", "plain words");
  auto h = diskStaticHandler(root);

  struct Case {
    const char* path;
    const char* target;  // the request's own URL; empty: /static/<path>
    int status;
    const char* type;      // prefix of the content type, "" for none
    const char* location;  // "" for none
    const char* body;      // expected body, nullptr: not checked
  };
  // Redirects are relative to the requested URL: "css/?x=1" seen from /static/css leads to
  // /static/css/?x=1, and "../app.js" seen from /static/app.js/ leads to /static/app.js. The
  // "..%2f" row reaches the handler undecoded and must not be read as a parent folder.
  const Case cases[] = {
      {"app.js", "", 200, "text/javascript; charset=utf-8", "", "console.log(1)"},
      {"css/app.css", "", 200, "text/css; charset=utf-8", "", "body{}"},
      {"module.wasm", "", 200, "application/wasm", "", nullptr},
      {"noext", "", 200, "text/plain; charset=utf-8", "", "plain words"},
      {"missing.js", "", 404, "text/plain", "", "404 page not found\n"},
      {"../outside.txt", "", 404, "text/plain", "", "404 page not found\n"},
      {"css/../../outside.txt", "", 404, "text/plain", "", "404 page not found\n"},
      {"..%2foutside.txt", "", 404, "text/plain", "", nullptr},
      {"css", "/static/css?x=1", 301, "", "css/?x=1", nullptr},
      {"css/", "", 200, "text/html", "", nullptr},
      {"docs/", "", 200, "text/html", "", "<p>docs</p>"},
      {"docs/index.html", "", 301, "", "./", nullptr},
      {"app.js/", "", 301, "", "../app.js", nullptr},
  };
  for (const auto& c : cases) {
    Answer a = serve(h, c.path, c.target);
    EXPECT_EQ(a.status, c.status) << c.path;
    // Every string starts with "", so the redirect rows leave the type unchecked.
    EXPECT_TRUE(a.type.starts_with(c.type)) << c.path << ": " << a.type;
    EXPECT_EQ(a.location, c.location) << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(a.body, c.body) << c.path;
    }
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << c.path;
  }
  // css has no index.html, unlike docs, so the folder answers with a list of links.
  Answer listing = serve(h, "css/");
  EXPECT_NE(listing.body.find("<a href=\"app.css\">app.css</a>"), std::string::npos) << listing.body;
}

TEST(StaticFileServer, LinksOutOfTheDiskTreeAreNotFollowed) {
  AssetTempDir tmp;
  writeAssetFile(tmp.path() / "outside.txt", "secret");
  const fs::path root = tmp.path() / "static";
  fs::create_directories(root);
  // The requested name has no ".." in it, so checking the path text alone would let this through;
  // the link's target has to be checked.
  fs::create_symlink(tmp.path() / "outside.txt", root / "link.txt");
  Answer a = serve(diskStaticHandler(root), "link.txt");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
}

TEST(StaticFileServer, EmbeddedTreeServesHtmxAsJavaScript) {
  auto want = assets::EmbeddedAssets().ReadFile("static/htmx.min.js");
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_NE(want->find("2.0.10"), std::string::npos);
  auto h = embeddedStaticHandler();
  for (int i = 0; i < 2; ++i) {  // the second answer comes from the kept copy
    Answer a = serve(h, "htmx.min.js");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.type, "text/javascript; charset=utf-8");
    EXPECT_EQ(a.body, *want);
  }
  EXPECT_EQ(serve(h, "vendor/occt-import-js.wasm").type, "application/wasm");
  // The templates are embedded beside the static folder, and must not be reachable through it.
  EXPECT_EQ(serve(h, "../templates/start.html").status, 404);
}

TEST(StaticAssetVersion, SpellingsOfOneAssetGiveOneURL) {
  auto bytes = assets::EmbeddedAssets().ReadFile("static/htmx.min.js");
  ASSERT_TRUE(bytes);
  // The version is the first 12 hex digits of the content's SHA-256, so it changes with the bytes
  // and not with the spelling of the name.
  const std::string want = "/static/htmx.min.js?v=" + base::SHA256Hex(*bytes).substr(0, 12);
  AssetTempDir empty;  // no static folder on disk here: the embedded file counts
  InDir in(empty.path());
  for (const char* spelling :
       {"htmx.min.js", "/htmx.min.js", "/static/htmx.min.js", "static/htmx.min.js", "htmx.min.js?x=1", "./htmx.min.js"}) {
    EXPECT_EQ(staticAssetURL(spelling), want) << spelling;
  }
  struct Case {
    const char* in;
    const char* url;
  };
  // Missing files and folders get a cleaned URL without a version. In "a//b/../nope.js" the double
  // slash collapses and ".." removes b, which leaves a/nope.js.
  const Case unversioned[] = {
      {"nope.js", "/static/nope.js"},
      {"a//b/../nope.js", "/static/a/nope.js"},
      {"", "/static/."},
      {"vendor", "/static/vendor"},
      {"/static/vendor/", "/static/vendor"},
  };
  for (const auto& c : unversioned) {
    EXPECT_EQ(staticAssetURL(c.in), c.url) << c.in;
    EXPECT_EQ(staticAssetSHA(c.in), "") << c.in;
  }
}

TEST(StaticAssetVersion, DiskCopyGivesTheVersionAtOnce) {
  AssetTempDir tmp;
  InDir in(tmp.path());
  writeAssetFile(tmp.path() / "static" / "htmx.min.js", "edited");
  EXPECT_EQ(staticAssetSHA("htmx.min.js"), base::SHA256Hex("edited").substr(0, 12));
  writeAssetFile(tmp.path() / "static" / "htmx.min.js", "edited again");
  EXPECT_EQ(staticAssetSHA("/static/htmx.min.js"), base::SHA256Hex("edited again").substr(0, 12));
  // An edit of the same size is seen by its modification time.
  const auto path = tmp.path() / "static" / "htmx.min.js";
  const auto stamp = std::filesystem::last_write_time(path);
  writeAssetFile(path, "edited agaiN");
  // "edited agaiN" has 12 bytes like "edited again", and both writes may fall into one clock tick.
  // Moving the time on by a second makes the change certain to show.
  std::filesystem::last_write_time(path, stamp + std::chrono::seconds(1));
  EXPECT_EQ(staticAssetSHA("htmx.min.js"), base::SHA256Hex("edited agaiN").substr(0, 12));
  std::filesystem::remove(path);
  // A version remembered for the deleted file must not be given out again.
  EXPECT_NE(staticAssetSHA("htmx.min.js"), base::SHA256Hex("edited agaiN").substr(0, 12));
  // The second checkout folder counts as well.
  writeAssetFile(tmp.path() / "vexo-web" / "static" / "only-here.js", "x");
  EXPECT_EQ(staticAssetSHA("only-here.js"), base::SHA256Hex("x").substr(0, 12));
  // What is served stays the embedded file.
  auto served = serve(embeddedStaticHandler(), "htmx.min.js");
  EXPECT_NE(served.body, "edited again");
}

TEST(StaticContentTypes, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"a.js", "text/javascript; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},       {"x/a.WASM", "application/wasm"},
      {"a.svg", "image/svg+xml"},                 {"a.png", "image/png"},
      {"favicon.ico", "image/x-icon"},            {"a.json", "application/json"},
      {"a.html", "text/html; charset=utf-8"},     {"noext", ""},
      {"dir.d/noext", ""},
  };
  // The table holds the edge cases as well: "WASM" matches in upper case, and the dot in
  // "dir.d/noext" belongs to the folder, so it gives no extension.
  for (const auto& c : cases) {
    EXPECT_EQ(contentTypeForName(c.name), c.type) << c.name;
  }
}

}  // namespace
}  // namespace spindrake::server
