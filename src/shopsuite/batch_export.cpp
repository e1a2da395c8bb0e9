/*
 * Runs batch G-code exports on background threads and keeps their status and finished archives in
 * memory. Start registers a job and launches a thread for runJob, which switches the CAM pack from
 * profile to profile, collects the programs and stores them as one zip. Callers follow a job with
 * GetStatus and fetch the result with GetZipBytes. mu_ guards jobs_, the records both sides share,
 * and tasksMu_ guards tasks_, the threads themselves. Old finished jobs are dropped when a later
 * Start calls cleanupLocked, and the destructor cancels and joins the threads that remain.
 */
#include "shopsuite/batch_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "base/gofmt.h"
#include "base/text_space.h"

namespace spindrake::shopsuite {

namespace {

constexpr std::chrono::minutes kDefaultRetention{30};
constexpr std::int64_t kDefaultMaxJobs = 32;

// A queued job counts as unfinished too, so it blocks its process from the moment it is
// registered.
bool finished(const BatchExportJobStatus& s) {
  return s.Status == kBatchExportCompleted || s.Status == kBatchExportFailed;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Runs `fn` once: when asked, or at the latest when the scope is left, on
// every way out, a thrown fault included.
class RunOnce {
 public:
  explicit RunOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  RunOnce(const RunOnce&) = delete;
  RunOnce& operator=(const RunOnce&) = delete;
  ~RunOnce() {
    try {
      Run();
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may leave a destructor
    }
  }
  void Run() {
    if (!done_) {
      // Set before the call, so that a function that throws is not run a second time by the
      // destructor.
      done_ = true;
      fn_();
    }
  }

 private:
  std::function<void()> fn_;
  bool done_ = false;
};

}  // namespace

struct BatchExportManager::JobRun {
  // The thread's own copies, since Start may have returned before they are used; the shared
  // pointer keeps the client alive for the run.
  std::string jobID;
  std::string processID;
  std::shared_ptr<BatchExportCAMClient> client;
  BatchExportOptions options;
  base::Ctx ctx;
};

// Zero or negative settings select the defaults. The clock function is called with mu_ held, in
// updateJob for instance, so it must not call back into the manager.
BatchExportManager::BatchExportManager(BatchExportManagerSettings settings)
    : ttl_(settings.Retention > std::chrono::nanoseconds::zero() ? settings.Retention
                                                                  : std::chrono::nanoseconds(kDefaultRetention)),
      maxJobs_(settings.MaxJobs > 0 ? settings.MaxJobs : kDefaultMaxJobs),
      nowFunc_(settings.Now ? std::move(settings.Now) : [] { return std::chrono::system_clock::now(); }),
      maxFiles_(settings.MaxArchiveFiles > 0 ? settings.MaxArchiveFiles : kMaxBatchExportFiles),
      maxBytes_(settings.MaxArchiveBytes > 0 ? settings.MaxArchiveBytes : kMaxBatchExportBytes) {}

std::unique_ptr<BatchExportManager> NewBatchExportManager(std::optional<BatchExportManagerSettings> settings) {
  return std::make_unique<BatchExportManager>(settings ? std::move(*settings) : BatchExportManagerSettings{});
}

BatchExportManager::~BatchExportManager() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  // All jobs are told to stop before the first join, so that they wind down side by side. The
  // joins are needed because the threads use this object's members.
  for (Task& t : tasks) {
    t.cancel();
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

// The caller holds tasksMu_. Destroying a std::thread that is still joinable ends the program, so
// each finished one is joined before its entry goes.
void BatchExportManager::reapFinishedTasksLocked() {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) {
      return false;
    }
    t.thread.join();  // the task's last step is done: this returns at once
    return true;
  });
}

base::Result<BatchExportJobStatus> BatchExportManager::Start(const base::Ctx& ctx, std::string_view processID,
                                                             std::shared_ptr<BatchExportCAMClient> client,
                                                             BatchExportOptions options) {
  std::string pid = trimmed(processID);
  if (pid.empty()) {
    return base::Fail("process_id is required");
  }
  if (!client) {
    return base::Fail("CAM client is required");
  }
  auto jobID = generateBatchJobID();
  if (!jobID) {
    return base::Fail(base::Wrapf(jobID.error(), "generate batch job id: {}"));
  }

  BatchExportJobStatus first;
  first.JobID = *jobID;
  first.ProcessID = pid;
  first.Status = kBatchExportQueued;
  first.ZipFilename = SanitizeZipFilename(options.JobNameOverride);
  first.DownloadURL = formatBatchDownloadURL(options.DownloadURLTemplate, pid, *jobID);

  {
    // The check for an unfinished job and the insertion share one lock; apart, two calls for the
    // same process could both pass the check.
    std::unique_lock lock(mu_);
    const SysTime now = nowFunc_();
    cleanupLocked(now);
    for (const auto& [id, rec] : jobs_) {
      if (rec.status.ProcessID == pid && !finished(rec.status)) {
        return base::Fail(ErrBatchExportJobRunning);
      }
    }
    jobs_.emplace(*jobID, JobRecord{first, nullptr, now, now});
  }

  // A context that already has a deadline keeps it; otherwise the job gets kBatchExportJobTimeout.
  auto [jobCtx, cancel] = ctx.Deadline() ? base::Ctx::WithCancel(ctx)
                                         : base::Ctx::WithTimeout(ctx, kBatchExportJobTimeout);
  auto run = std::make_shared<JobRun>(JobRun{*jobID, pid, std::move(client), std::move(options), jobCtx});
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard tasksLock(tasksMu_);
  reapFinishedTasksLocked();
  try {
    std::thread thread([this, run, done, cancel] {
      try {
        // An exception leaving the thread function would end the program. When a catch block runs,
        // unwinding has already left runJob, and with it made the attempt to restore the pack.
        runJob(*run);
      } catch (const std::exception& e) {
        failJob(run->jobID, fmt::format("batch export failed: {}", e.what()));
      } catch (...) {
        failJob(run->jobID, "batch export failed: unexpected fault");
      }
      cancel();  // releases the job's deadline
      // Comes last because reapFinishedTasksLocked joins the thread, with tasksMu_ held, once it
      // sees the flag.
      done->store(true);
    });
    tasks_.push_back(Task{std::move(thread), cancel, done});
  } catch (const std::system_error& e) {
    cancel();
    // Without this the queued record would go on blocking the process, as cleanupLocked removes
    // only finished jobs. mu_ is taken here while tasksMu_ is held, so code that holds mu_ must
    // not take tasksMu_.
    std::unique_lock lock(mu_);
    jobs_.erase(*jobID);
    return base::Fail(base::Errorf("start batch export job: {}", e.what()));
  }
  // The status as registered; the thread may already have moved the job on.
  return first;
}

// The caller holds mu_ exclusively. Expired jobs go first; then finished ones are removed until
// the count is below maxJobs_, which leaves room for the job about to be added: with a limit of 32
// and 32 records, one goes. Unfinished jobs are kept even if that takes the map over the limit.
void BatchExportManager::cleanupLocked(SysTime now) {
  std::erase_if(jobs_, [&](const auto& kv) { return finished(kv.second.status) && now - kv.second.updatedAt >= ttl_; });
  if (static_cast<std::int64_t>(jobs_.size()) < maxJobs_) {
    return;
  }
  struct Candidate {
    std::string id;
    SysTime updatedAt;
    bool done;
  };
  std::vector<Candidate> all;
  all.reserve(jobs_.size());
  for (const auto& [id, rec] : jobs_) {
    all.push_back(Candidate{id, rec.updatedAt, finished(rec.status)});
  }
  // Finished jobs come first, the one unchanged for longest at the head. The list holds copies of
  // the ids, so erasing from jobs_ does not disturb the loop below.
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    if (a.done != b.done) {
      return a.done;
    }
    return a.updatedAt < b.updatedAt;
  });
  for (const Candidate& c : all) {
    if (static_cast<std::int64_t>(jobs_.size()) < maxJobs_) {
      break;
    }
    if (c.done) {
      jobs_.erase(c.id);
    }
  }
}

std::optional<BatchExportJobStatus> BatchExportManager::GetStatus(std::string_view processID,
                                                                  std::string_view jobID) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(jobID);
  // A job of another process looks the same as a missing one here, unlike in GetZipBytes.
  // processID is compared as given, while the stored one was trimmed by Start.
  if (it == jobs_.end() || it->second.status.ProcessID != processID) {
    return std::nullopt;
  }
  return it->second.status;
}

bool BatchExportManager::HasRunningJob(std::string_view processID) const {
  const std::string_view pid = base::TrimSpace(processID);
  if (pid.empty()) {
    return false;
  }
  std::shared_lock lock(mu_);
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& kv) {
    return kv.second.status.ProcessID == pid && !finished(kv.second.status);
  });
}

base::Result<BatchExportArchive> BatchExportManager::GetZipBytes(std::string_view processID,
                                                                 std::string_view jobID) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(jobID);
  if (it == jobs_.end()) {
    return base::Fail(ErrBatchExportJobNotFound);
  }
  const JobRecord& rec = it->second;
  if (rec.status.ProcessID != processID) {
    return base::Fail(ErrBatchExportJobProcessMismatch);
  }
  // Checked before the general test below, so that a caller can tell a job that will never have an
  // archive from one that is still at work.
  if (rec.status.Status == kBatchExportFailed) {
    return base::Fail(ErrBatchExportJobFailed);
  }
  if (rec.status.Status != kBatchExportCompleted || !rec.zipBytes || rec.zipBytes->empty()) {
    return base::Fail(ErrBatchExportJobNotCompleted);
  }
  // The bytes are shared rather than copied, and outlive the record if cleanupLocked drops the job
  // meanwhile.
  return BatchExportArchive{rec.zipBytes, rec.status.ZipFilename};
}

void BatchExportManager::updateJob(const std::string& jobID,
                                   const std::function<void(BatchExportJobStatus&)>& change) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(jobID);
  if (it == jobs_.end()) {
    return;
  }
  // `change` runs with mu_ held, so it must not call a method that takes mu_. The new updatedAt
  // restarts the retention time, which for a finished job therefore counts from its last change.
  change(it->second.status);
  it->second.updatedAt = nowFunc_();
}

void BatchExportManager::failJob(const std::string& jobID, const std::string& message) {
  updateJob(jobID, [&](BatchExportJobStatus& s) {
    s.Status = kBatchExportFailed;
    s.CurrentProfile.clear();
    s.Error = message;
  });
}

void BatchExportManager::appendWarnings(const std::string& jobID, std::vector<BatchExportWarning>& all,
                                        const std::vector<BatchExportWarning>& added) {
  if (added.empty()) {
    return;
  }
  // `all` is the job thread's own list, used later for the manifest; the status gets the same
  // entries at once, so that GetStatus shows them during the run.
  all.insert(all.end(), added.begin(), added.end());
  updateJob(jobID, [&](BatchExportJobStatus& s) { s.Warnings.insert(s.Warnings.end(), added.begin(), added.end()); });
}

void BatchExportManager::runJob(JobRun& run) {
  const std::string& id = run.jobID;
  const std::string& pid = run.processID;
  BatchExportCAMClient& client = *run.client;
  const bool continueOnError = run.options.ContinueOnProfileError.value_or(true);

  updateJob(id, [](BatchExportJobStatus& s) { s.Status = kBatchExportRunning; });
  if (auto err = run.ctx.Err()) {
    failJob(id, fmt::format("batch export cancelled: {}", err->message()));
    return;
  }

  auto fetched = client.GetBOMJobPlan(run.ctx, pid);
  if (!fetched) {
    failJob(id, fmt::format("fetch BOM job plan: {}", fetched.error().message()));
    return;
  }
  if (!fetched->has_value() || (*fetched)->Batches.empty()) {
    failJob(id, "BOM job plan contains no profile batches");
    return;
  }
  const BOMJobPlan& plan = **fetched;

  std::string jobName = trimmed(run.options.JobNameOverride);
  if (jobName.empty()) {
    jobName = trimmed(plan.JobName);
  }
  if (jobName.empty()) {
    jobName = "bom_job";
  }
  const std::string zipName = SanitizeZipFilename(jobName);

  // Read before the first switch, as afterwards the pack would report a group this job has chosen.
  auto initial = client.GetPackState(run.ctx, pid);
  if (!initial) {
    failJob(id, fmt::format("read initial pack state: {}", initial.error().message()));
    return;
  }
  const std::string startGroup = initial->has_value() ? trimmed((*initial)->ActiveProfileGroupID) : "";

  // Declared before `restore`, whose function refers to it: on an early exit `restore` is
  // destroyed first and may still append here.
  std::vector<BatchExportWarning> warnings;
  // The job moves the pack's active group; put the starting one back whatever
  // happens from here on, under a deadline of its own so that it also runs
  // after the job's context has ended.
  RunOnce restore([&] {
    // No group was active at the start, so there is none to go back to.
    if (startGroup.empty()) {
      return;
    }
    auto [restoreCtx, cancel] = base::Ctx::WithTimeout(base::Ctx::WithoutCancel(run.ctx), kBatchExportRestoreTimeout);
    auto res = client.SwitchPackProfileGroup(restoreCtx, pid, startGroup);
    cancel();
    if (!res) {
      appendWarnings(id, warnings,
                     {BatchExportWarning{std::string(kWarnProfileFailed), std::string(kSeverityWarning), startGroup,
                                         fmt::format("failed to restore original active pack profile group {}: {}",
                                                     base::Quote(startGroup), res.error().message())}});
    }
  });

  struct Profile {
    std::string key;
    std::string label;
    std::string folder;
  };
  std::vector<Profile> profiles;
  std::vector<BatchExportProfileStatus> profileStatus;
  UsedNames folders;
  // `profiles`, `profileStatus` and the Profiles of the status get one entry per batch in plan
  // order, so the index k fits all of them in the main loop.
  for (size_t k = 0; k < plan.Batches.size(); ++k) {
    const BOMProfileBatch& batch = plan.Batches[k];
    Profile p;
    p.key = batchProfileKey(batch);
    p.label = trimmed(batch.DisplayLabel);
    if (p.label.empty()) {
      p.label = p.key;
    }
    p.folder = FormatProfileFolderName(k, p.key, folders);
    profileStatus.push_back(BatchExportProfileStatus{batch.BatchID, p.key, p.label, p.folder,
                                                     std::string(kBatchProfilePending), 0, ""});
    profiles.push_back(std::move(p));
  }
  updateJob(id, [&](BatchExportJobStatus& s) {
    s.TotalProfiles = static_cast<std::int64_t>(profiles.size());
    s.CompletedProfiles = 0;
    s.ZipFilename = zipName;
    s.Profiles = profileStatus;
  });

  std::vector<zipArchiveEntry> entries;
  std::uint64_t totalBytes = 0;
  std::int64_t completed = 0;
  std::int64_t failedCount = 0;
  std::optional<std::string> jobMessage;

  // jobMessage ends the loop early. It is set when the context has ended, or by failProfile when
  // the options do not allow going on after an error.
  for (size_t k = 0; k < plan.Batches.size() && !jobMessage; ++k) {
    if (auto err = run.ctx.Err()) {
      jobMessage = fmt::format("batch export cancelled: {}", err->message());
      break;
    }
    const BOMProfileBatch& batch = plan.Batches[k];
    const Profile& prof = profiles[k];
    updateJob(id, [&](BatchExportJobStatus& s) {
      s.CurrentProfile = prof.key;
      s.Profiles[k].Status = kBatchProfileRunning;
    });

    // Records one failed profile in the warnings, the count and the status. It does not leave the
    // loop body itself, so each use is followed by `continue`, and the loop condition then looks
    // at jobMessage.
    auto failProfile = [&](const std::string& message, const std::string& cause) {
      BatchExportWarning w{std::string(kWarnProfileFailed), std::string(kSeverityError), prof.key, message};
      warnings.push_back(w);
      ++failedCount;
      updateJob(id, [&](BatchExportJobStatus& s) {
        s.Warnings.push_back(w);
        s.Profiles[k].Status = kBatchProfileFailed;
        s.Profiles[k].Error = cause;
      });
      if (!continueOnError) {
        jobMessage = message;
      }
    };

    // The first solid id that is not blank serves as the target of both the switch and the
    // generation. A batch without one fails before the client is called.
    std::string target;
    for (const BOMPartLineSummary& part : batch.Parts) {
      target = trimmed(part.SolidID);
      if (!target.empty()) {
        break;
      }
    }
    if (target.empty()) {
      const std::string cause = fmt::format("profile batch {} has no target solid_id", base::Quote(prof.key));
      failProfile(fmt::format("pack switch failed for {}: {}", prof.label, cause), cause);
      continue;
    }

    auto switched = client.SwitchPackProfileGroup(run.ctx, pid, target);
    if (!switched) {
      failProfile(fmt::format("pack switch failed for {}: {}", prof.label, switched.error().message()),
                  switched.error().message());
      continue;
    }
    const std::vector<BatchExportWarning> packWarnings = detectPackWarnings(prof.key, prof.label, *switched);
    appendWarnings(id, warnings, packWarnings);

    auto generated = client.GeneratePackGCode(run.ctx, pid, target);
    if (!generated) {
      failProfile(fmt::format("G-code generation failed for {}: {}", prof.label, generated.error().message()),
                  generated.error().message());
      continue;
    }
    // Has to come before the file loop, which moves the contents out of *generated.
    appendWarnings(id, warnings, detectGCodeWarnings(prof.key, prof.label, *generated, packWarnings));
    if (!generated->has_value() || (*generated)->Files.empty()) {
      const std::string message = fmt::format("no G-code files generated for {}", prof.label);
      failProfile(message, message);
      continue;
    }

    BatchGCodeResult& result = **generated;
    // Holds the profile's files until all of them are there, so a profile that fails midway adds
    // nothing to the archive or to totalBytes.
    std::vector<zipArchiveEntry> own;
    std::uint64_t ownBytes = 0;
    UsedNames names;
    std::optional<base::Error> fetchErr;
    for (size_t n = 0; n < result.Files.size(); ++n) {
      BatchGCodeFileRef& file = result.Files[n];
      std::string content = std::move(file.Content);
      // Empty content means that the result only names the file, and the program is fetched
      // separately.
      if (content.empty()) {
        auto got = client.GetGCodeFile(run.ctx, pid, result.GCodeID, file.Name);
        if (!got) {
          fetchErr = base::Wrapf(got.error(), "fetch G-code file {}: {}", base::Quote(file.Name));
          break;
        }
        content = std::move(*got);
      }
      // Counts the files of earlier profiles too, before this one is added: with a limit of 10,
      // the tenth file passes at 9 and the next is refused at 10. Passing this limit or the byte
      // limit below fails the current profile as a whole; later ones are still tried when errors
      // are tolerated.
      if (static_cast<std::int64_t>(entries.size() + own.size()) >= maxFiles_) {
        fetchErr = base::Errorf("the archive holds at most {} programs", maxFiles_);
        break;
      }
      // Reaching maxBytes_ exactly is allowed.
      if (totalBytes + ownBytes + content.size() > static_cast<std::uint64_t>(maxBytes_)) {
        fetchErr = base::Errorf("the archive holds at most {} bytes of programs", maxBytes_);
        break;
      }
      ownBytes += content.size();
      own.push_back(zipArchiveEntry{prof.folder + "/" + SanitizeNCFilename(file.Name, n, names), prof.key,
                                    prof.label, std::move(content), true});
    }
    if (fetchErr) {
      failProfile(fmt::format("failed to retrieve G-code for {}: {}", prof.label, fetchErr->message()),
                  fetchErr->message());
      continue;
    }

    const auto fileCount = static_cast<std::int64_t>(own.size());
    entries.insert(entries.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    totalBytes += ownBytes;
    ++completed;
    updateJob(id, [&](BatchExportJobStatus& s) {
      s.CompletedProfiles = completed;
      s.Profiles[k].Status = kBatchProfileCompleted;
      s.Profiles[k].FileCount = fileCount;
    });
  }

  // Runs before the manifest is built, so that a warning about a failed restore is included in it.
  // The destructor of `restore` then does nothing more; it serves the earlier returns and thrown
  // faults.
  restore.Run();
  if (jobMessage) {
    failJob(id, *jobMessage);
    return;
  }
  // One completed profile is enough for an archive; the failed ones are reported through the
  // warnings and failedCount.
  if (completed == 0) {
    failJob(id, "all profiles failed during batch G-code export");
    return;
  }

  const SysTime now = nowFunc_();
  BatchExportManifest manifest =
      BuildBatchExportManifest(jobName, pid, now, entries, warnings, plan, completed, failedCount);
  std::vector<BatchExtraFile> rootFiles = std::move(run.options.ExtraRootFiles);
  if (run.options.ExtraRootFilesBuilder) {
    auto extra = run.options.ExtraRootFilesBuilder(run.ctx, plan, manifest);
    if (!extra) {
      // A failing builder costs only its own files, and the archive is still made. The manifest
      // was built before this warning arose, so the warning is added there as well as to the job's
      // list.
      BatchExportWarning w{std::string(kWarnProfileFailed), std::string(kSeverityWarning), "extra_root_files",
                           fmt::format("extra archive root file generation skipped: {}", extra.error().message())};
      manifest.Warnings.push_back(w);
      appendWarnings(id, warnings, {w});
    } else {
      rootFiles.insert(rootFiles.end(), std::make_move_iterator(extra->begin()), std::make_move_iterator(extra->end()));
    }
  }

  auto zip = assembleBatchZip(manifest, std::move(entries), std::move(rootFiles), now);
  if (!zip) {
    failJob(id, fmt::format("assemble zip archive: {}", zip.error().message()));
    return;
  }
  auto bytes = std::make_shared<const std::string>(std::move(*zip));
  // Status and bytes change under one lock, so GetZipBytes does not meet a completed job that
  // lacks its archive. The zip is assembled before the lock is taken, which keeps other callers
  // from waiting on it.
  std::unique_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    return;
  }
  BatchExportJobStatus& s = it->second.status;
  s.Status = kBatchExportCompleted;
  s.CurrentProfile.clear();
  s.CompletedProfiles = completed;
  s.Warnings = warnings;
  s.Manifest = std::move(manifest);
  it->second.zipBytes = std::move(bytes);
  it->second.updatedAt = nowFunc_();
}

}  // namespace spindrake::shopsuite
