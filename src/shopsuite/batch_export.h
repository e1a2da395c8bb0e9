#pragma once
// Whole-BOM batch export jobs: for every profile batch of a session's job
// plan, make that batch's profile group the active group of the session's
// nesting pack, generate the pack's G-code, and collect the programs into one
// ZIP archive (layout: batch_export_archive.h). Each job runs on a task of
// its own; callers poll its status and fetch the archive once it is complete.
// Jobs live in memory only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "shopsuite/batch_export_archive.h"
#include "shopsuite/bom_aggregator.h"

namespace spindrake::shopsuite {

using BatchExportStatus = std::string;
inline constexpr std::string_view kBatchExportQueued = "queued";
inline constexpr std::string_view kBatchExportRunning = "running";
inline constexpr std::string_view kBatchExportCompleted = "completed";
inline constexpr std::string_view kBatchExportFailed = "failed";

using BatchExportProfileState = std::string;
inline constexpr std::string_view kBatchProfilePending = "pending";
inline constexpr std::string_view kBatchProfileRunning = "running";
inline constexpr std::string_view kBatchProfileCompleted = "completed";
inline constexpr std::string_view kBatchProfileFailed = "failed";

inline const base::ErrorClass ErrBatchExportJobRunning{"a batch export job is already running for this process"};
inline const base::ErrorClass ErrBatchExportJobNotFound{"batch export job not found"};
inline const base::ErrorClass ErrBatchExportJobProcessMismatch{"batch export job does not belong to process"};
inline const base::ErrorClass ErrBatchExportJobNotCompleted{"batch export job is not yet completed"};
inline const base::ErrorClass ErrBatchExportJobFailed{"batch export job failed"};

// What one job may put into its archive by default. The programs come from
// the engine; a profile whose programs would pass either limit fails like
// one whose programs could not be fetched.
inline constexpr std::int64_t kMaxBatchExportFiles = 10000;
inline constexpr std::int64_t kMaxBatchExportBytes = std::int64_t{512} << 20;

// How long a job may run when the caller sets no deadline of its own, and
// how long the switch back to the starting profile group may take.
inline constexpr std::chrono::minutes kBatchExportJobTimeout{15};
inline constexpr std::chrono::seconds kBatchExportRestoreTimeout{15};

struct BatchExportProfileStatus {
  std::string BatchID;
  std::string ProfileKey;
  std::string DisplayLabel;
  std::string FolderName;
  BatchExportProfileState Status;
  std::int64_t FileCount = 0;
  std::string Error;
};

struct BatchExportJobStatus {
  std::string JobID;  // "batch_" and 32 hexadecimal digits
  std::string ProcessID;
  BatchExportStatus Status;
  std::int64_t TotalProfiles = 0;
  std::int64_t CompletedProfiles = 0;
  std::string CurrentProfile;
  std::string ZipFilename;
  std::string DownloadURL;
  std::string Error;
  std::vector<BatchExportProfileStatus> Profiles;  // in plan order
  std::vector<BatchExportWarning> Warnings;        // in the order they arose
  std::optional<BatchExportManifest> Manifest;     // set once completed
};

// The engine operations a job needs, called in this order. Results that are
// absent without an error count as empty. Implementations are called from
// the job's task and must honour the context they are given.
class BatchExportCAMClient {
 public:
  virtual ~BatchExportCAMClient() = default;
  virtual base::Result<std::optional<BOMJobPlan>> GetBOMJobPlan(const base::Ctx& ctx, const std::string& processID) = 0;
  virtual base::Result<std::optional<BatchPackState>> GetPackState(const base::Ctx& ctx,
                                                                   const std::string& processID) = 0;
  // The profile groups of a pack are named by solid id.
  virtual base::Result<std::optional<BatchPackState>> SwitchPackProfileGroup(const base::Ctx& ctx,
                                                                             const std::string& processID,
                                                                             const std::string& groupID) = 0;
  virtual base::Result<std::optional<BatchGCodeResult>> GeneratePackGCode(const base::Ctx& ctx,
                                                                          const std::string& processID,
                                                                          const std::string& groupID) = 0;
  virtual base::Result<std::string> GetGCodeFile(const base::Ctx& ctx, const std::string& processID,
                                                 const std::string& gcodeID, const std::string& fileName) = 0;
};

// Builds more root files once the manifest is known (the shop traveler).
using BatchExtraRootFilesBuilder = std::function<base::Result<std::vector<BatchExtraFile>>(
    const base::Ctx& ctx, const BOMJobPlan& plan, const BatchExportManifest& manifest)>;

struct BatchExportOptions {
  // Two "%s" for the process id and the job id; blank: the built-in path.
  std::string DownloadURLTemplate;
  std::string JobNameOverride;  // blank: the plan's job name
  std::optional<bool> ContinueOnProfileError;  // absent: true
  std::vector<BatchExtraFile> ExtraRootFiles;
  BatchExtraRootFilesBuilder ExtraRootFilesBuilder;
};

struct BatchExportManagerSettings {
  std::chrono::nanoseconds Retention{0};  // 0 or less: 30 minutes
  std::int64_t MaxJobs = 0;               // 0 or less: 32
  std::function<SysTime()> Now{};         // absent: the wall clock (UTC)
  // Programs and their bytes one archive may hold; 0 or less: the defaults.
  std::int64_t MaxArchiveFiles = 0;
  std::int64_t MaxArchiveBytes = 0;
};

// A finished archive. The bytes are never changed once the job completes, so
// every download shares them.
struct BatchExportArchive {
  std::shared_ptr<const std::string> Bytes;
  std::string Filename;
};

class BatchExportManager {
 public:
  explicit BatchExportManager(BatchExportManagerSettings settings = {});
  // Cancels the jobs still running and waits for their tasks, which still
  // switch their sessions back to the starting profile group.
  ~BatchExportManager();
  BatchExportManager(const BatchExportManager&) = delete;
  BatchExportManager& operator=(const BatchExportManager&) = delete;

  // Registers a queued job and starts its task; returns the job's first
  // status without waiting. The job runs under `ctx` when that has a
  // deadline, else under `ctx` with a deadline kBatchExportJobTimeout ahead.
  base::Result<BatchExportJobStatus> Start(const base::Ctx& ctx, std::string_view processID,
                                           std::shared_ptr<BatchExportCAMClient> client, BatchExportOptions options);
  // A copy of the status; absent for an unknown job or one of another
  // process (the id compared exactly as given).
  std::optional<BatchExportJobStatus> GetStatus(std::string_view processID, std::string_view jobID) const;
  // Whether a job of the process (trimmed) is queued or running.
  bool HasRunningJob(std::string_view processID) const;
  base::Result<BatchExportArchive> GetZipBytes(std::string_view processID, std::string_view jobID) const;

 private:
  struct JobRecord {
    BatchExportJobStatus status;
    std::shared_ptr<const std::string> zipBytes;  // set once completed
    SysTime createdAt;
    SysTime updatedAt;
  };
  struct JobRun;
  struct Task {
    std::thread thread;
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void cleanupLocked(SysTime now);
  void runJob(JobRun& run);
  void updateJob(const std::string& jobID, const std::function<void(BatchExportJobStatus&)>& change);
  void failJob(const std::string& jobID, const std::string& message);
  void appendWarnings(const std::string& jobID, std::vector<BatchExportWarning>& all,
                      const std::vector<BatchExportWarning>& added);
  void reapFinishedTasksLocked();

  const std::chrono::nanoseconds ttl_;
  const std::int64_t maxJobs_;
  const std::function<SysTime()> nowFunc_;
  const std::int64_t maxFiles_;
  const std::int64_t maxBytes_;

  mutable std::shared_mutex mu_;
  std::map<std::string, JobRecord, std::less<>> jobs_;  // guarded by mu_

  std::mutex tasksMu_;
  std::vector<Task> tasks_;  // guarded by tasksMu_
};

// The manager with the first settings given, or the defaults.
std::unique_ptr<BatchExportManager> NewBatchExportManager(std::optional<BatchExportManagerSettings> settings = {});

}  // namespace spindrake::shopsuite
