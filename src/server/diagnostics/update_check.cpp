/*
 * Finds out whether the published changelog lists a newer release than the running one, and
 * answers the browser with the result as JSON. The handler first tries the cached answer, which
 * updateCheckMu_ guards, and otherwise has CheckForUpdate download the changelog, pick its latest
 * release and compare the versions. Whatever goes wrong in that check leaves LatestVersion empty,
 * and the handler takes this as the sign not to cache the answer. Fresh and cached answers are
 * written by the same serializer.
 */
#include "server/diagnostics/update_check.h"

#include <httplib.h>

#include <cctype>
#include <regex>
#include <utility>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "base/url.h"
#include "server/build_info.h"
#include "server/changelog.h"
#include "server/http_server_impl.h"
#include "server/diagnostics/diagnostics_handlers.h"

namespace spindrake::server {

namespace {

// Compiled once, on first use. "v1.4.0-rc.1" gives the groups 1, 4, 0 and "rc.1"; "1.4" and
// "1.4.0+5" do not match, as three numbers are required and a "+" part is not accepted.
const std::regex& versionPattern() {
  static const std::regex re(R"(^[vV]?([0-9]+)\.([0-9]+)\.([0-9]+)(?:-([0-9A-Za-z.-]+))?$)");
  return re;
}


int cmp(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The system's certificate bundle: a changelog over HTTPS is only read from
// a server that proves who it is.
constexpr const char* kCABundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

std::string updateCheckJSON(const UpdateCheckResponse& r) {
  nlohmann::ordered_json j;
  j["current_version"] = r.CurrentVersion;
  j["latest_version"] = r.LatestVersion;
  j["update_available"] = r.UpdateAvailable;
  if (!r.Message.empty()) {
    j["message"] = r.Message;
  }
  if (!r.ReleaseTitle.empty()) {
    j["release_title"] = r.ReleaseTitle;
  }
  if (!r.ReleaseNotes.empty()) {
    j["release_notes"] = r.ReleaseNotes;
  }
  j["download_url"] = r.DownloadURL;
  j["changelog_url"] = r.ChangelogURL;
  return base::EscapeJSONForHTML(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<Semver> parseSemver(std::string_view text) {
  // The match results keep iterators into this string, so it has to be a named copy that outlives
  // them.
  std::string t(base::TrimSpace(text));
  std::smatch m;
  if (!std::regex_match(t, m, versionPattern())) {
    return std::nullopt;
  }
  Semver v;
  auto num = [&](int group, std::int64_t& out) {
    // The pattern admits digits of any length, so a number too large for 64 bits is caught here
    // and the whole version is rejected.
    auto n = base::ParseInt(m[group].str());
    if (!n) {
      return false;
    }
    out = *n;
    return true;
  };
  if (!num(1, v.major) || !num(2, v.minor) || !num(3, v.patch)) {
    return std::nullopt;
  }
  // The group is empty when no "-" part was given. Lower case makes "RC.1" and "rc.1" equal.
  v.pre = base::ToLowerASCII(base::TrimmedCopy(m[4].str()));
  return v;
}

// Numbers are compared as numbers, so 1.10.0 is above 1.9.0. Callers must not read 0 as "same
// version", since it also stands for text that does not parse.
int CompareSemver(std::string_view a, std::string_view b) {
  auto x = parseSemver(a);
  auto y = parseSemver(b);
  if (!x || !y) {
    return 0;
  }
  if (int c = cmp(x->major, y->major); c != 0) {
    return c;
  }
  if (int c = cmp(x->minor, y->minor); c != 0) {
    return c;
  }
  if (int c = cmp(x->patch, y->patch); c != 0) {
    return c;
  }
  if (x->pre == y->pre) {
    return 0;
  }
  // A finished release ranks above its own pre-releases: 1.4.0 is newer than 1.4.0-rc.1.
  if (x->pre.empty()) {
    return 1;
  }
  if (y->pre.empty()) {
    return -1;
  }
  return x->pre < y->pre ? -1 : 1;
}

std::string stripVersionPrefix(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) {
    v.remove_prefix(1);
  }
  if (v.starts_with('V')) {
    v.remove_prefix(1);
  }
  return std::string(v);
}

UpdateCheckResponse CheckForUpdate(const base::Ctx& ctx, std::string_view currentVersion,
                                   std::string_view changelogURL) {
  std::string address(base::TrimSpace(changelogURL));
  if (address.empty()) {
    address = std::string(kDefaultChangelogURL);
  }
  const std::string version = stripVersionPrefix(currentVersion);
  UpdateCheckResponse out;
  // Set before the first early return, so that a failed check still tells the running version and
  // both links.
  out.CurrentVersion = version;
  out.DownloadURL = std::string(kDefaultDownloadURL);
  out.ChangelogURL = address;

  auto [cctx, cancel] = base::Ctx::WithTimeout(ctx, kUpdateCheckTimeout);
  // Calls the cancel function on each way out of the function, early returns included.
  struct release {
    base::CancelFunc f;
    ~release() { f(); }
  } releaseCtx{cancel};

  auto url = base::ParseURL(address);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Host.empty()) {
    return out;
  }
  std::string target = url->Path.empty() ? "/" : url->Path;
  if (!url->RawQuery.empty()) {
    target += "?" + url->RawQuery;
  }

  httplib::Client cli(url->Scheme + "://" + url->Host);
  if (!cli.is_valid()) {
    return out;
  }
  if (url->Scheme == "https") {
    cli.enable_server_certificate_verification(true);
    cli.set_ca_cert_path(kCABundle);
  }
  cli.set_follow_location(true);
  cli.set_keep_alive(false);
  cli.set_connection_timeout(kUpdateCheckTimeout);
  cli.set_read_timeout(kUpdateCheckTimeout);
  cli.set_write_timeout(kUpdateCheckTimeout);

  httplib::Headers headers = {
      {"Accept", "text/markdown, text/plain, */*"},
      {"User-Agent", version.empty() ? std::string("Spindrake") : "Spindrake/" + version},
  };
  // The client's timeouts apply to each connect, read or write on its own, so a server sending
  // slowly could stretch the exchange well beyond them. This deadline covers the whole and is
  // checked at the headers and at each chunk.
  const auto deadline = base::Clock::now() + kUpdateCheckTimeout;
  auto overdue = [&] { return cctx.Done() || base::Clock::now() >= deadline; };

  std::string body;
  bool cut = false;
  int status = 0;
  auto res = cli.Get(
      target, headers,
      [&](const httplib::Response& r) {
        // Kept outside the result, because a download stopped on purpose leaves no response to ask
        // for its status.
        status = r.status;
        return r.status == 200 && !overdue();
      },
      [&](const char* data, std::size_t len) {
        if (overdue()) {
          return false;
        }
        // With 262000 of the 262144 bytes read, room is 144: a chunk of 1000 adds 144 bytes and
        // ends the download. Room is never 0 here, as filling it stops the transfer.
        std::size_t room = kChangelogReadLimit - body.size();
        body.append(data, std::min(len, room));
        if (len >= room) {
          cut = true;  // the rest is not needed
          return false;
        }
        return true;
      });
  // Stopping the receiver makes Get report a failure; `cut` tells this intended stop from a real
  // one.
  if (!res && !cut) {
    return out;
  }
  if (status != 200) {
    return out;
  }
  ChangelogRelease latest = ParseLatestChangelogRelease(body);
  if (latest.Version.empty()) {
    return out;
  }
  // Filled in even when the release is not newer, so the page can show it and the answer can be
  // cached.
  out.LatestVersion = latest.Version;
  out.ReleaseTitle = latest.Title;
  out.ReleaseNotes = latest.Notes;
  if (CompareSemver(version, latest.Version) < 0) {
    out.UpdateAvailable = true;
    out.Message = std::string(kUpdateMessage);
  }
  return out;
}

void DiagnosticsHandlers::handleUpdateCheck(const HTTPRequest& req, HTTPResponse& res) {
  std::string refresh;
  if (std::size_t q = req.target.find('?'); q != std::string::npos) {
    auto values = base::ParseQuery(std::string_view(req.target).substr(q + 1)).value_or(base::FormValues{});
    if (auto it = values.find("refresh"); it != values.end() && !it->second.empty()) {
      refresh = it->second.front();
    }
  }
  // A forced refresh skips reading the cache, but its result is still stored below.
  const bool forced = refresh == "1" || base::ToLowerASCII(refresh) == "true";
  const std::string version = stripVersionPrefix(GetBuildInfo().Version);
  std::string address(base::TrimSpace(changelogURL_));
  // The default is resolved here as well, because the cache test compares this address with the
  // resolved one kept in the answer.
  if (address.empty()) {
    address = std::string(kDefaultChangelogURL);
  }
  auto now = [this] { return updateClock_ ? updateClock_() : std::chrono::system_clock::now(); };

  std::optional<UpdateCheckResponse> answer;
  if (!forced) {
    std::optional<UpdateCheckResponse> cached;
    base::SysTime at;
    {
      // Held only while copying, never during the download, so a slow server does not block other
      // requests. Two requests may thus both fetch, and the later store wins.
      std::lock_guard lock(updateCheckMu_);
      cached = cachedUpdate_;
      at = cachedUpdateAt_;
    }
    // Reused only for the same version and address, and for less than 300 seconds: at 299 it still
    // counts, at 300 it is fetched again.
    if (cached && cached->CurrentVersion == version && cached->ChangelogURL == address &&
        now() - at < kUpdateCacheTTL) {
      answer = std::move(cached);
    }
  }
  if (!answer) {
    answer = CheckForUpdate(requestCtx(req), version, address);
    // A failed check is not stored, so the next request tries again and an earlier good answer
    // stays in place.
    if (!answer->LatestVersion.empty()) {
      std::lock_guard lock(updateCheckMu_);
      cachedUpdate_ = *answer;
      cachedUpdateAt_ = now();
    }
  }
  res.status = 200;
  res.set_content(updateCheckJSON(*answer) + "\n", "application/json");
}

}  // namespace spindrake::server
