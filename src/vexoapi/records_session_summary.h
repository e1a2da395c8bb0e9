#pragma once
// One row of the recent-sessions list, filled by the session store, and the
// relative-time text shown for it.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {

struct RecentSessionSummary {
  std::string ProcessID;         // "process_id"
  std::string FileID;            // "file_id"
  std::string OriginalFilename;  // "original_filename"
  std::string Status;            // "status"
  std::string CreatedAt;         // "created_at"
  std::string LastAccessedAt;    // "last_accessed_at"
  int64_t SolidCount = 0;        // "solid_count"
  std::string PrimaryProfile;    // "primary_profile"
  std::string MachineID;         // "machine_id"
  bool IsSample = false;         // "is_sample"
  bool Is2DVector = false;       // "is_2d_vector"
  std::string LastAccessedLabel;                // "last_accessed_label", left out when empty
  std::map<std::string, std::string> Metadata;  // "metadata", left out when empty

  // The ready-made label when there is one, else the relative time of the
  // last opening, or of the creation when the session was never reopened.
  std::string LastAccessedDisplay() const;
};

struct RecentSessionsResponse {
  std::vector<RecentSessionSummary> Sessions;  // "sessions"
};

const codec::RecordSpec<RecentSessionSummary>& RecordSpecOf(const RecentSessionSummary*);
const codec::RecordSpec<RecentSessionsResponse>& RecordSpecOf(const RecentSessionsResponse*);

// Relative time of a stored time against now: "just now", "5m ago", "3h ago",
// then "Mar 5, 09:07" (this year) or "Mar 5, 2025, 09:07". RFC 3339 and a few
// zone-less forms are read (a zone-less time is UTC; an offset is kept for
// the date text); text that is no time comes back trimmed but unchanged.
std::string FormatRecentTimestamp(std::string_view text);
std::string FormatRecentTimestampAt(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace spindrake::vexoapi
