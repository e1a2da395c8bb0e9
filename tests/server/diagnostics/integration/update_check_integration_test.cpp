/*
 * Tests the update check over real loopback HTTP. ChangelogServer publishes a changelog that each
 * test can swap, and records the request headers and the number of fetches. The first tests call
 * CheckForUpdate directly to cover version comparison and failures. The endpoint tests then
 * combine the fetch count with a clock they move by hand to tell a cached answer from a fresh one.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "../../support/engine_fixture.h"
#include "server/build_info.h"
#include "server/diagnostics/update_check.h"
#include "server/handlers.h"

namespace spindrake::server::testing {
namespace {

// A loopback stand-in for the published changelog.
class ChangelogServer {
 public:
  ChangelogServer() {
    svr_.Get("/CHANGELOG.md", [this](const httplib::Request& r, httplib::Response& w) {
      // Counted whatever the status sent, so failed fetches show up too. The counter is atomic
      // because tests read it without taking the mutex.
      ++hits;
      std::lock_guard lock(mu_);
      userAgent_ = r.get_header_value("User-Agent");
      accept_ = r.get_header_value("Accept");
      w.status = status_;
      w.set_content(body_, "text/markdown");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // The address may be used as soon as the constructor returns, so it waits until the server
    // thread is accepting.
    while (!svr_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ChangelogServer() {
    // Stopping makes the listen call return, so the join can finish before the members used by
    // that thread are destroyed.
    svr_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/CHANGELOG.md"; }
  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string UserAgent() {
    // The server thread writes this string, so it is copied out under the lock.
    std::lock_guard lock(mu_);
    return userAgent_;
  }
  std::string Accept() {
    std::lock_guard lock(mu_);
    return accept_;
  }

  std::atomic<int> hits{0};

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;       // guarded by mu_
  std::string body_;       // guarded by mu_
  std::string userAgent_;  // guarded by mu_
  std::string accept_;     // guarded by mu_
};

std::string Changelog(const std::string& version) {
  // The wanted release sits between an unreleased section and an older release, so a reader that
  // takes the first or the last heading gives a wrong answer.
  return "# Changelog\n\n## [Unreleased]\n\n## [" + version + "] - 2026-01-10\n### Added\n- things\n\n## [0.1.0]\n- old\n";
}

TEST(UpdateCheckNetwork, AnnouncesOnlyNewerReleases) {
  ChangelogServer site;
  struct Case {
    const char* running;
    const char* latest;
    bool update;
  };
  // Parts compare as numbers: 10 beats 8, though as text 0.9.10 sorts before 0.9.8. A pre-release
  // is older than its release, letter case makes no difference, and a dev build is not offered an
  // update although the latest version is still reported.
  const Case cases[] = {
      {"0.9.8", "0.9.10", true},
      {"v1.0.0-beta", "1.0.0", true},
      {"1.0.0", "1.0.0-beta", false},
      {"1.0.0-BETA.2", "1.0.0-beta.2", false},
      {"dev", "9.9.9", false},
  };
  for (const Case& c : cases) {
    site.Serve(200, Changelog(c.latest));
    UpdateCheckResponse r = CheckForUpdate(base::Ctx::Background(), c.running, site.URL());
    EXPECT_EQ(r.LatestVersion, c.latest) << c.running;
    EXPECT_EQ(r.UpdateAvailable, c.update) << c.running << " vs " << c.latest;
    EXPECT_EQ(r.Message.empty(), !c.update) << c.running;
    EXPECT_EQ(r.ReleaseTitle, std::string("[") + c.latest + "] - 2026-01-10");
    EXPECT_EQ(r.ReleaseNotes, "### Added\n- things");
    EXPECT_EQ(r.ChangelogURL, site.URL());
    EXPECT_EQ(r.DownloadURL, kDefaultDownloadURL);
  }
  // The header shows the version of the last row, dev. With an empty version, as in the next call,
  // the slash is left off as well.
  EXPECT_EQ(site.UserAgent(), "Spindrake/dev");
  EXPECT_EQ(site.Accept(), "text/markdown, text/plain, */*");
  (void)CheckForUpdate(base::Ctx::Background(), "", site.URL());
  EXPECT_EQ(site.UserAgent(), "Spindrake");
}

TEST(UpdateCheckNetwork, FailuresFindNothing) {
  ChangelogServer site;
  // The heading lies within the first 256 KiB, while 300 KiB of filler push TAIL past the cut. The
  // version must be found and TAIL must not appear in the notes.
  std::string big = "## [3.0.0]\n" + std::string(300 * 1024, 'n') + "\nTAIL\n";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string url;
    const char* latest;
  };
  // In the third row 262144 line feeds fill the limit exactly, so the heading starts at the first
  // byte that is no longer read.
  const Case cases[] = {
      {"not 200", 404, Changelog("2.0.0"), site.URL(), ""},
      {"no release heading", 200, "# Changelog\n## Notes\n", site.URL(), ""},
      {"heading beyond the first 256 KiB", 200, std::string(262144, '\n') + "## 4.0.0\n", site.URL(), ""},
      {"long document cut, not refused", 200, big, site.URL(), "3.0.0"},
      {"nobody listening", 200, "", "http://127.0.0.1:1/CHANGELOG.md", ""},
      {"unusable address", 200, "", "ftp://example/CHANGELOG.md", ""},
  };
  for (const Case& c : cases) {
    site.Serve(c.status, c.body);
    UpdateCheckResponse r = CheckForUpdate(base::Ctx::Background(), "1.0.0", c.url);
    EXPECT_EQ(r.LatestVersion, c.latest) << c.name;
    // An update must not be announced without a version to go with it.
    EXPECT_FALSE(r.UpdateAvailable && std::string(c.latest).empty()) << c.name;
    EXPECT_EQ(r.CurrentVersion, "1.0.0") << c.name;
    EXPECT_EQ(r.ChangelogURL, c.url) << c.name;
    EXPECT_EQ(r.ReleaseNotes.find("TAIL"), std::string::npos) << c.name;
  }
}

// Points the server at the local changelog and replaces the clock of the update cache, so expiry
// can be tested without waiting.
class UpdateEndpointTest : public EngineServerTest {
 protected:
  void SetUp() override {
    EngineServerTest::SetUp();
    server_->ChangelogURL = site_.URL();
    // The callback reads now_ at each call, so a test moves time for the handler just by changing
    // that member.
    server_->handlers().diagnostics.setUpdateClockForTest([this] { return now_; });
    site_.Serve(200, Changelog("99.0.0"));
  }

  base::Json Ask(const std::string& target) {
    auto req = MakeRequest("GET", target);
    httplib::Response res;
    server_->handlers().diagnostics.handleUpdateCheck(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(res.body.ends_with("}\n"));
    return base::ParseJSON(res.body).value_or(base::Json());
  }

  ChangelogServer site_;
  base::SysTime now_ = std::chrono::system_clock::now();
};

TEST_F(UpdateEndpointTest, CacheRefreshAndExpiry) {
  base::Json first = Ask("/api/update-check");
  EXPECT_EQ(first.value("latest_version", ""), "99.0.0");
  EXPECT_EQ(first.value("current_version", "x"), stripVersionPrefix(GetBuildInfo().Version));
  EXPECT_EQ(site_.hits.load(), 1);

  // The published version changes after the first answer was cached, so 99.0.0 below means the
  // cache and 99.1.0 a new fetch.
  site_.Serve(200, Changelog("99.1.0"));
  struct Step {
    const char* target;
    std::chrono::seconds advance;
    int hits;
    const char* latest;
  };
  const Step steps[] = {
      {"/update-check", std::chrono::seconds(10), 1, "99.0.0"},           // cached
      {"/update-check?refresh=yes", std::chrono::seconds(0), 1, "99.0.0"},  // not a refresh
      {"/update-check?refresh=TRUE", std::chrono::seconds(0), 2, "99.1.0"},  // forced
      {"/update-check?refresh=1", std::chrono::seconds(0), 3, "99.1.0"},
      {"/update-check", std::chrono::seconds(299), 3, "99.1.0"},
      {"/update-check", std::chrono::seconds(1), 4, "99.1.0"},  // 300 s old: fetched again
  };
  for (const Step& s : steps) {
    // Time moves before the request, and the expected hits are a running total. Age counts from
    // the last fetch, here the forced one with refresh=1: after 299 s the answer is still served
    // from the cache, and one more second makes it 300 and brings the fourth fetch.
    now_ += s.advance;
    base::Json got = Ask(s.target);
    EXPECT_EQ(site_.hits.load(), s.hits) << s.target;
    EXPECT_EQ(got.value("latest_version", ""), s.latest) << s.target;
  }
}

TEST_F(UpdateEndpointTest, AnswerWithoutReleaseIsNotCached) {
  site_.Serve(500, "");
  base::Json a = Ask("/api/update-check");
  // The fallbacks here and in the next check are the opposite of what is expected, so a missing
  // member fails instead of passing unnoticed.
  EXPECT_EQ(a.value("latest_version", "x"), "");
  EXPECT_FALSE(a.value("update_available", true));
  EXPECT_EQ(a.value("changelog_url", ""), site_.URL());
  Ask("/api/update-check");
  // The clock has not moved, so a second fetch shows that the empty answer was not kept. A short
  // outage thus does not hide a release for the whole cache period.
  EXPECT_EQ(site_.hits.load(), 2);
}

}  // namespace
}  // namespace spindrake::server::testing
