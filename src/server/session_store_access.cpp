/*
 * Connects the handlers to the session metadata store through the server's services. Opening a
 * session page turns the engine's detail, plus what the file cache remembers of the upload, into
 * one stored record. Recent-session lists get their time labels first and stored metadata second.
 * Both paths fetch the store afresh through the same accessor and skip the storing part when it is
 * null.
 */
#include "server/session_store_access.h"

#include <any>
#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "server/server.h"
#include "sessionmeta/store.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::server {

namespace {

// The pointer form of any_cast yields null for a value of another type instead of throwing, so a
// missing key and a non-string entry both read as empty text.
std::string cachedText(Server& server, const std::string& key) {
  auto v = server.fileCache().Load(key);
  if (!v) {
    return {};
  }
  if (const auto* s = std::any_cast<std::string>(&*v)) {
    return *s;
  }
  return {};
}

// The date is in the machine's local time zone. tm counts years from 1900 and months from 0, so
// 126, 0, 5 becomes "2026-01-05".
std::string localCalendarDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::shared_ptr<sessionmeta::Store> ensureMetaStore(Server& server) {
  auto store = server.ensureServices()->MetaStore();
  if (!store) {
    return nullptr;
  }
  return *store;
}

void recordSessionOpened(Server& server, const base::Ctx& ctx, const vexoapi::SessionDetailResponse* detail) {
  if (detail == nullptr || base::TrimSpace(detail->ProcessID).empty()) {
    return;
  }
  auto store = ensureMetaStore(server);
  if (!store) {
    return;
  }
  sessionmeta::SessionRecord rec;
  rec.ProcessID = detail->ProcessID;
  rec.FileID = detail->FileID;
  rec.OriginalFilename = cachedText(server, "filename:" + detail->ProcessID);
  // The name may be cached under the file id instead, so that key is tried when the process id
  // finds nothing.
  if (rec.OriginalFilename.empty() && !detail->FileID.empty()) {
    rec.OriginalFilename = cachedText(server, "filename:" + detail->FileID);
  }
  if (detail->Solids && !detail->Solids->empty()) {
    rec.PrimaryProfile = detail->Solids->front().Stock.Profile;
    rec.SolidCount = static_cast<int64_t>(detail->Solids->size());
  }
  rec.Is2DVector = detail->Is2DVector || server.fileCache().LoadFlag("2d_vector:" + detail->ProcessID);
  // One clock reading for both, so the date and the time never disagree.
  const auto now = std::chrono::system_clock::now();
  rec.LastAccessedAt = base::FormatRFC3339Nano(now);
  rec.CreatedOn = localCalendarDate(now);
  if (auto st = store->UpsertSession(ctx, rec); !st) {
    server.recordDiagError("session_meta:record_opened", st.error());
  }
}

void finalizeRecentSessions(Server& server, const base::Ctx& ctx, std::vector<vexoapi::RecentSessionSummary>& list,
                            std::string_view tag) {
  // Labelling comes before the store is fetched, so the early return below still leaves a labelled
  // list.
  for (auto& s : list) {
    if (s.LastAccessedLabel.empty()) {
      s.LastAccessedLabel = vexoapi::FormatRecentTimestamp(s.LastAccessedAt.empty() ? s.CreatedAt : s.LastAccessedAt);
    }
  }
  auto store = ensureMetaStore(server);
  if (!store) {
    return;
  }
  if (auto st = store->EnrichRecentSessions(ctx, list); !st) {
    server.recordDiagError(tag, st.error());
  }
}

}  // namespace spindrake::server
