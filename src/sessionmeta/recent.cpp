// The recent-sessions list: newest first, leaving out sessions whose uploaded
// files are gone from disk.
#include <algorithm>

#include "base/text_space.h"
#include "sessionmeta/internal.h"
#include "sessionmeta/store.h"

namespace spindrake::sessionmeta {

using base::Fail;
using base::Wrapf;
using base::sqlite::Database;
using vexoapi::RecentSessionSummary;

namespace {

// Stands in for a limit of zero or below, so a caller can pass 0 to get the usual page.
constexpr int kDefaultLimit = 20;
// Caps both the sessions returned and the rows read, so near the cap there is less room for
// spares: a limit of 9990 reads 10000 rows, ten of them spare.
constexpr int kMaxLimit = 10000;
// Rows read beyond the limit to make up for sessions skipped as vanished.
constexpr int kSpareRows = 64;

// Carries the two JSON columns as raw text, so that decoding and the disk check can wait until the
// query is done.
struct Row {
  RecentSessionSummary summary;
  std::string pathsJSON;
  std::string metadataJSON;
};

}  // namespace

Result<std::vector<RecentSessionSummary>> Store::ListRecentSessions(const Ctx& ctx, int limit) {
  if (limit <= 0) {
    limit = kDefaultLimit;
  }
  // The cap comes before the addition below, which keeps limit + kSpareRows from overflowing on a
  // huge limit. A limit of 20 reads 84 rows.
  limit = std::min(limit, kMaxLimit);
  const int rowLimit = std::min(limit + kSpareRows, kMaxLimit);
  // Rows are read first and checked on disk afterwards, so that file-system
  // look-ups do not hold the connection.
  auto rows = withDB(ctx, [&](Database& db) -> Result<std::vector<Row>> {
    auto q = db.Prepare(
        "SELECT process_id, file_id, original_filename, primary_profile, solid_count, is_2d_vector, created_at, "
        "last_accessed_at, metadata_json, file_paths_json, status FROM sessions "
        "ORDER BY last_accessed_at DESC, created_at DESC LIMIT ?");
    if (!q) {
      return Fail(Wrapf(q.error(), "list recent sessions: {}"));
    }
    if (auto b = q->BindAll(rowLimit); !b) {
      return Fail(Wrapf(b.error(), "list recent sessions: {}"));
    }
    std::vector<Row> out;
    for (;;) {
      auto more = q->Step();
      if (!more) {
        return Fail(Wrapf(more.error(), "iterate recent sessions: {}"));
      }
      if (!*more) {
        break;
      }
      Row r;
      RecentSessionSummary& s = r.summary;
      s.ProcessID = q->Text(0);
      s.FileID = q->Text(1);
      s.OriginalFilename = q->Text(2);
      s.PrimaryProfile = q->Text(3);
      s.SolidCount = q->Int64(4);
      s.Is2DVector = q->Int64(5) != 0;
      s.CreatedAt = q->Text(6);
      s.LastAccessedAt = q->Text(7);
      r.metadataJSON = q->Text(8);
      r.pathsJSON = q->Text(9);
      s.Status = q->Text(10);
      out.push_back(std::move(r));
    }
    return out;
  });
  if (!rows) {
    return Fail(rows.error());
  }
  std::vector<RecentSessionSummary> list;
  for (Row& r : *rows) {
    // Checked before the look-up on disk, so spare rows that are not needed cost no file-system
    // access.
    if (static_cast<int>(list.size()) >= limit) {
      break;
    }
    // A session is left out only when its paths decode, name something and are gone from disk.
    // Blank, "{}" or undecodable paths give no proof of loss, so the session stays listed.
    if (auto t = base::TrimSpace(r.pathsJSON); !t.empty() && t != "{}") {
      auto paths = UnmarshalFilePaths(r.pathsJSON);
      if (paths && !paths->IsEmpty() && !paths->ExistsOnDisk()) {
        continue;
      }
    }
    RecentSessionSummary& s = r.summary;
    if (base::TrimSpace(s.Status).empty()) {
      s.Status = "completed";
    }
    // A session with no access time is labelled by its creation time.
    s.LastAccessedLabel = vexoapi::FormatRecentTimestamp(s.LastAccessedAt.empty() ? s.CreatedAt : s.LastAccessedAt);
    s.Metadata = parseMetadataJSON(r.metadataJSON);
    list.push_back(std::move(s));
  }
  return list;
}

}  // namespace spindrake::sessionmeta
