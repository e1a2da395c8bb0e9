#pragma once
// One row of the recent-sessions list, filled by the session store.
#include <cstdint>
#include <map>
#include <string>

namespace spindrake::vexoapi {

struct RecentSessionSummary {
  std::string ProcessID{};         // "process_id"
  std::string FileID{};            // "file_id"
  std::string OriginalFilename{};  // "original_filename"
  std::string Status{};            // "status"
  std::string CreatedAt{};         // "created_at"
  std::string LastAccessedAt{};    // "last_accessed_at"
  int64_t SolidCount = 0;        // "solid_count"
  std::string PrimaryProfile{};    // "primary_profile"
  std::string MachineID{};         // "machine_id"
  bool IsSample = false;         // "is_sample"
  bool Is2DVector = false;       // "is_2d_vector"
  std::string LastAccessedLabel{};                // "last_accessed_label", left out when empty
  std::map<std::string, std::string> Metadata{};  // "metadata", left out when empty
};

}  // namespace spindrake::vexoapi
