/*
 * Runs whole batch export jobs through BatchExportManager against a fake engine. A test prepares
 * the fake, starts a job, polls its status until it has completed or failed, then looks at the
 * status, the archive and the engine calls recorded. The job works on its own thread, so the fake
 * guards its call log with a mutex, and a Gate can hold a generation open while the test cancels,
 * closes or competes with the job. A hand-moved clock drives the eviction tests. Most cases also
 * check that the pack's starting group is switched back once.
 */
#include "shopsuite/batch_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "base/zip.h"
#include "shopsuite/batch_export_json.h"

namespace spindrake::shopsuite {
namespace {

using namespace std::chrono_literals;

// A latch the fake engine waits on; a call waiting on it also ends when the
// job's context does.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter cannot check the flag, miss the notification and then sleep
    // on it.
    open_ = true;
    cv_.notify_all();
  }
  // False when the context ended first.
  bool Wait(const base::Ctx& ctx) {
    std::unique_lock lock(mu_);
    // The flag is tested before the context, so an open gate lets a call through even when its
    // context has ended.
    while (!open_) {
      if (ctx.Done()) {
        return false;
      }
      // The end of a context does not signal this condition variable, so the wait is cut into 2 ms
      // slices and the context is looked at between them.
      cv_.wait_for(lock, 2ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Makes one part for each solid id and keeps ids, key and label as given, blanks and padding
// included, so that trimming is left to the code under test.
BOMProfileBatch Batch(std::string id, std::string key, std::string label, std::vector<std::string> solids) {
  BOMProfileBatch b;
  b.BatchID = std::move(id);
  b.ProfileKey = std::move(key);
  b.DisplayLabel = std::move(label);
  for (auto& s : solids) {
    BOMPartLineSummary part;
    part.SolidID = std::move(s);
    b.Parts.push_back(std::move(part));
  }
  return b;
}

// The engine side of a job: a plan, a pack whose active group follows the
// switches, and programs per group. Hooks override single calls.
class FakeCAM : public BatchExportCAMClient {
 public:
  // Left empty, the plan call succeeds but returns no plan, which is a different case from an
  // error.
  std::optional<BOMJobPlan> plan;
  // Follows successful switches only; a refused switch leaves it as it was.
  std::string activeGroup = "g0";
  std::map<std::string, std::vector<BatchGCodeFileRef>> programs;  // by group
  // Looked up by file name alone; the program set's id is recorded in the call log but does not
  // take part in the lookup.
  std::map<std::string, std::string> stored;                       // fetched by file name
  // Adding "g0" here makes the switch back fail, as no batch in these tests uses that group.
  std::set<std::string> failSwitch;
  // Replaces the default reply completely, so the programs map is not read while this is set.
  std::function<base::Result<std::optional<BatchGCodeResult>>(const base::Ctx&, const std::string&)> onGenerate;
  // Runs before the plan is returned and can only turn the call into a failure; on success the
  // plan above is still used.
  std::function<base::Status(const base::Ctx&)> onPlan;
  std::optional<base::Error> packStateError;
  // Not owned. The gate has to outlive every job that may wait on it, so tests declare it before
  // the manager, or outside the manager's scope.
  Gate* gate = nullptr;  // every generation waits on it

  // Returns a copy under the lock, because the job's thread may be adding calls while the test
  // reads.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Restores() {
    std::lock_guard lock(mu_);
    return restores_;
  }
  bool RestoreCtxWasLive() {
    std::lock_guard lock(mu_);
    return restoreCtxLive_;
  }

  base::Result<std::optional<BOMJobPlan>> GetBOMJobPlan(const base::Ctx& ctx, const std::string& pid) override {
    // Calls are logged on entry, so a call that fails or blocks still shows up in the list.
    record("plan:" + pid);
    if (onPlan) {
      if (auto st = onPlan(ctx); !st) {
        return base::Fail(st.error());
      }
    }
    return plan;
  }
  base::Result<std::optional<BatchPackState>> GetPackState(const base::Ctx&, const std::string&) override {
    record("state");
    if (packStateError) {
      return base::Fail(*packStateError);
    }
    std::lock_guard lock(mu_);
    BatchPackState s;
    // Padded on purpose: the job has to trim the id, or the last call would not read "switch:g0".
    s.ActiveProfileGroupID = " " + activeGroup + " ";
    return s;
  }
  base::Result<std::optional<BatchPackState>> SwitchPackProfileGroup(const base::Ctx& ctx, const std::string&,
                                                                     const std::string& group) override {
    record("switch:" + group);
    std::lock_guard lock(mu_);
    // "g0" is the starting group and belongs to no batch, so a switch to it can only be the
    // restore. It is counted before the refusal below, which means a failed restore counts too.
    if (group == "g0") {
      ++restores_;
      // Notes whether the restore ran under a context that was still alive and had a time limit,
      // even when the job's own context was already cancelled.
      restoreCtxLive_ = !ctx.Done() && ctx.Deadline().has_value();
    }
    if (failSwitch.contains(group)) {
      return base::Fail("engine said no");
    }
    activeGroup = group;
    BatchPackState s;
    s.ActiveProfileGroupID = group;
    return s;
  }
  base::Result<std::optional<BatchGCodeResult>> GeneratePackGCode(const base::Ctx& ctx, const std::string&,
                                                                  const std::string& group) override {
    record("gen:" + group);
    // Waits without holding the fake's mutex; otherwise a test could not read the call log while a
    // generation is held.
    if (gate != nullptr && !gate->Wait(ctx)) {
      return base::Fail(*ctx.Err());
    }
    if (onGenerate) {
      // Called outside the lock as well, and it may throw: one test uses that to raise a fault
      // inside the job.
      return onGenerate(ctx, group);
    }
    std::lock_guard lock(mu_);
    BatchGCodeResult r;
    r.GCodeID = "gc-" + group;
    // A group without an entry gets an empty list here, which the job treats as having generated
    // no programs.
    r.Files = programs[group];
    return r;
  }
  base::Result<std::string> GetGCodeFile(const base::Ctx&, const std::string&, const std::string& gcodeID,
                                         const std::string& name) override {
    record("file:" + gcodeID + ":" + name);
    std::lock_guard lock(mu_);
    auto it = stored.find(name);
    if (it == stored.end()) {
      return base::Fail("no such program");
    }
    return it->second;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  int restores_ = 0;
  bool restoreCtxLive_ = false;
};

// Two tube batches and a plate; the first tube's second program comes
// without content and is fetched.
std::shared_ptr<FakeCAM> ThreeProfiles() {
  auto cam = std::make_shared<FakeCAM>();
  BOMJobPlan plan;
  plan.JobName = " Job 42.step ";
  // The target group is the first solid id that is not blank after trimming: "" is passed over, "
  // s1 " gives "s1", and "s1b" is not used. The second batch has no key and the third no label, to
  // exercise both fallbacks.
  plan.Batches = {Batch("batch_1", "HSS 2x2x1/8 (A500)", "HSS 2x2 ", {"", " s1 ", "s1b"}),
                  Batch("batch_2", "", "Plate 3 mm", {"s2"}), Batch("batch_3", "round|od=50.8", "", {"s3"})};
  plan.TotalParts = 3;
  plan.TotalQuantity = 9;
  plan.TotalCutLengthMm = 812.25;
  cam->plan = plan;
  // Two programs share one name and the second has no content. The job must fetch it by name and
  // then store it as stick_1_2.nc.
  cam->programs["s1"] = {{"stick_1.NC", "G0 X0\nM30\n"}, {"stick_1.NC", ""}};
  cam->stored["stick_1.NC"] = "G1 X1\nM30\n";
  cam->programs["s2"] = {{"C:\\out\\part.gcode", "G1 X2\n"}};
  // Without a name the program is called after its position in the profile, stick_01.nc.
  cam->programs["s3"] = {{"", "G1 X3\n"}};
  return cam;
}

// Polls every 2 ms for up to 10 seconds. On a vanished or stuck job it records a failure and
// returns an empty status, so the caller's own checks go on. The process id must be the trimmed
// one, because GetStatus compares exactly.
BatchExportJobStatus WaitDone(const BatchExportManager& m, const std::string& pid, const std::string& job) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto s = m.GetStatus(pid, job);
    if (!s) {
      ADD_FAILURE() << "job vanished";
      return {};
    }
    if (s->Status == "completed" || s->Status == "failed") {
      return *s;
    }
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "job did not finish";
  return {};
}

std::vector<std::string> ProfileStates(const BatchExportJobStatus& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Profiles) {
    out.push_back(p.Status);
  }
  return out;
}

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because jobs may read the time on their own threads while the test moves it.
  std::atomic<std::int64_t> secs{1709647629};  // 2024-03-05T14:07:09Z
  std::function<SysTime()> Func() {
    // The function keeps a pointer to this clock, so the clock must be declared before the manager
    // that uses it.
    return [this] { return std::chrono::system_clock::from_time_t(secs.load()); };
  }
};

TEST(BatchExportManager, CompletedJobArchiveAndStatus) {
  FakeClock clock;
  BatchExportManager m({.Now = clock.Func()});
  auto cam = ThreeProfiles();
  BatchExportOptions opts;
  // Root files come from two sources here, a fixed list and a builder. The builder gets the plan
  // and the manifest, and its output repeats values from both to show that they were filled in by
  // then.
  opts.ExtraRootFiles = {{"notes", "bring gloves"}};
  opts.ExtraRootFilesBuilder = [](const base::Ctx&, const BOMJobPlan& plan,
                                  const BatchExportManifest& man) -> base::Result<std::vector<BatchExtraFile>> {
    return std::vector<BatchExtraFile>{
        {"00_SHOP_TRAVELER.pdf", "%PDF " + man.JobName + " " + std::to_string(plan.Batches.size())}};
  };

  // The padded process id is trimmed before it is stored and before it goes into the download
  // address.
  auto first = m.Start(base::Ctx::Background(), " p1 ", cam, opts);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "queued");
  EXPECT_EQ(first->ProcessID, "p1");
  // The plan has not been read when Start returns, so the job's name is unknown and the archive
  // carries the default name.
  EXPECT_EQ(first->ZipFilename, "bom_job_batch_gcode.zip");
  EXPECT_EQ(first->DownloadURL, "/api/process/p1/bom/batch-export/" + first->JobID + "/download");
  auto firstJSON = vexoapi::MarshalJSON(*first);
  ASSERT_TRUE(firstJSON);
  // Pins the whole text of a queued status: empty lists appear as [], and there is no manifest
  // field yet.
  EXPECT_EQ(*firstJSON, R"({"job_id":")" + first->JobID +
                            R"(","process_id":"p1","status":"queued","total_profiles":0,"completed_profiles":0,)"
                            R"("current_profile":"","zip_filename":"bom_job_batch_gcode.zip","download_url":")" +
                            first->DownloadURL + R"(","error":"","profiles":[],"warnings":[]})");

  const BatchExportJobStatus done = WaitDone(m, "p1", first->JobID);
  ASSERT_EQ(done.Status, "completed") << done.Error;
  EXPECT_EQ(done.CurrentProfile, "");
  EXPECT_EQ(done.TotalProfiles, 3);
  EXPECT_EQ(done.CompletedProfiles, 3);
  // Once the plan is read its name replaces the default: " Job 42.step " is trimmed, loses .step
  // and gets the fixed suffix.
  EXPECT_EQ(done.ZipFilename, "Job_42_batch_gcode.zip");
  EXPECT_TRUE(done.Warnings.empty());
  ASSERT_EQ(done.Profiles.size(), 3u);
  EXPECT_EQ(done.Profiles[0].FolderName, "01_HSS_2x2x1_8_A500");
  EXPECT_EQ(done.Profiles[0].DisplayLabel, "HSS 2x2");
  EXPECT_EQ(done.Profiles[0].FileCount, 2);
  // An empty profile key falls back to the label, and further down an empty label falls back to
  // the key.
  EXPECT_EQ(done.Profiles[1].ProfileKey, "Plate 3 mm");
  EXPECT_EQ(done.Profiles[1].FolderName, "02_Plate_3_mm");
  EXPECT_EQ(done.Profiles[2].DisplayLabel, "round|od=50.8");
  EXPECT_EQ(done.Profiles[2].BatchID, "batch_3");

  // Each batch's first solid id names its group; the starting group comes back last.
  EXPECT_EQ(cam->Calls(), (std::vector<std::string>{"plan:p1", "state", "switch:s1", "gen:s1",
                                                    "file:gc-s1:stick_1.NC", "switch:s2", "gen:s2", "switch:s3",
                                                    "gen:s3", "switch:g0"}));
  EXPECT_TRUE(cam->RestoreCtxWasLive());

  ASSERT_TRUE(done.Manifest);
  // The manifest keeps the extension that the archive's file name drops; only the padding is
  // removed.
  EXPECT_EQ(done.Manifest->JobName, "Job 42.step");
  EXPECT_EQ(done.Manifest->GeneratedAtISO, "2024-03-05T14:07:09Z");
  EXPECT_EQ(done.Manifest->Summary.TotalCutLengthMm, 812.25);

  auto archive = m.GetZipBytes("p1", first->JobID);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(archive->Filename, "Job_42_batch_gcode.zip");
  auto reader = base::ZipReader::OpenBytes(*archive->Bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  std::vector<std::string> names;
  for (const auto& e : reader->Entries()) {
    names.push_back(e.name);
  }
  // The manifest comes first, then fixed root files, then the builder's, then programs in plan
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"00_MANIFEST.json", "notes", "00_SHOP_TRAVELER.pdf",
                                              "01_HSS_2x2x1_8_A500/stick_1.nc", "01_HSS_2x2x1_8_A500/stick_1_2.nc",
                                              "02_Plate_3_mm/part.gcode", "03_round_od_50_8/stick_01.nc"}));
  EXPECT_EQ(*reader->ReadAll("00_SHOP_TRAVELER.pdf"), "%PDF Job 42.step 3");
  EXPECT_EQ(*reader->ReadAll("01_HSS_2x2x1_8_A500/stick_1_2.nc"), "G1 X1\nM30\n");

  auto text = reader->ReadAll("00_MANIFEST.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '\n');
  auto doc = base::ParseJSON(*text);
  ASSERT_TRUE(doc);
  // Two programs from the first profile and one from each other. The root files are in the archive
  // but not in this list.
  ASSERT_EQ((*doc)["files"].size(), 4u);
  for (const auto& f : (*doc)["files"]) {
    auto content = reader->ReadAll(f["path"].get<std::string>());
    ASSERT_TRUE(content);
    EXPECT_EQ(f["sha256"], base::SHA256Hex(*content));
    EXPECT_EQ(f["bytes"], content->size());
    EXPECT_TRUE(f.contains("display_label"));
  }
  EXPECT_EQ((*doc)["warnings"], base::Json::array());

  // The same bytes serve every download; the job stays until evicted.
  auto again = m.GetZipBytes("p1", first->JobID);
  ASSERT_TRUE(again);
  // Comparing pointers shows that the archive is shared between downloads and not copied.
  EXPECT_EQ(again->Bytes.get(), archive->Bytes.get());

  auto statusJSON = vexoapi::MarshalJSON(done);
  ASSERT_TRUE(statusJSON);
  // A finished status carries the manifest as a nested object, unlike the queued one above.
  EXPECT_NE(statusJSON->find(R"(,"manifest":{"schema_version":"1.0",)"), std::string::npos);
}

// Each case changes one thing in the three-profile job and gives the outcome expected. A failed
// profile costs the job only if continuing is switched off or no profile is left; findings and a
// failed restore leave only warnings.
TEST(BatchExportManager, ProfileFailures) {
  struct Case {
    const char* label;
    std::function<void(FakeCAM&)> setup;
    // Left unset, the job continues after a failed profile; only an explicit false stops it.
    std::optional<bool> continueOnError;
    std::string jobStatus;
    std::string jobError;
    std::vector<std::string> profileStates;
    std::vector<std::string> warnings;  // messages in order
    std::string firstProfileError;
  };
  const std::string tube = "HSS 2x2";
  const Case cases[] = {
      {"every profile fails, continuing",
       [](FakeCAM& c) { c.failSwitch = {"s1", "s2", "s3"}; },
       std::nullopt,
       "failed",
       "all profiles failed during batch G-code export",
       {"failed", "failed", "failed"},
       {"pack switch failed for HSS 2x2: engine said no", "pack switch failed for Plate 3 mm: engine said no",
        "pack switch failed for round|od=50.8: engine said no"},
       "engine said no"},
      {"continuing off stops at the first failure",
       [](FakeCAM& c) { c.failSwitch = {"s1"}; },
       false,
       "failed",
       "pack switch failed for HSS 2x2: engine said no",
       {"failed", "pending", "pending"},
       {"pack switch failed for HSS 2x2: engine said no"},
       "engine said no"},
      {"a batch without solid ids makes no engine call",
       [](FakeCAM& c) {
         // Both ids are blank after trimming, so there is no group to switch to. The message
         // quotes the profile key, while its prefix uses the label.
         c.plan->Batches[0] = Batch("batch_1", "HSS 2x2x1/8 (A500)", "HSS 2x2", {"", "  "});
       },
       std::nullopt,
       "completed",
       "",
       {"failed", "completed", "completed"},
       {"pack switch failed for HSS 2x2: profile batch \"HSS 2x2x1/8 (A500)\" has no target solid_id"},
       "profile batch \"HSS 2x2x1/8 (A500)\" has no target solid_id"},
      {"no programs",
       [](FakeCAM& c) { c.programs["s1"].clear(); },
       std::nullopt,
       "completed",
       "",
       {"failed", "completed", "completed"},
       {"no G-code files generated for HSS 2x2"},
       "no G-code files generated for HSS 2x2"},
      {"generation fails",
       [](FakeCAM& c) {
         c.onGenerate = [](const base::Ctx&, const std::string& g) -> base::Result<std::optional<BatchGCodeResult>> {
           // Only the first group fails, so the other two show that the job carries on.
           if (g == "s1") {
             return base::Fail("post-processor crashed");
           }
           BatchGCodeResult r;
           r.Files = {{"a.nc", "G0\n"}};
           return r;
         };
       },
       std::nullopt,
       "completed",
       "",
       {"failed", "completed", "completed"},
       {"G-code generation failed for HSS 2x2: post-processor crashed"},
       "post-processor crashed"},
      {"a program that cannot be fetched drops the whole profile",
       [](FakeCAM& c) { c.stored.clear(); },
       std::nullopt,
       "completed",
       "",
       {"failed", "completed", "completed"},
       {"failed to retrieve G-code for HSS 2x2: fetch G-code file \"stick_1.NC\": no such program"},
       "fetch G-code file \"stick_1.NC\": no such program"},
      {"restore failure is a warning",
       [](FakeCAM& c) { c.failSwitch = {"g0"}; },
       std::nullopt,
       "completed",
       "",
       {"completed", "completed", "completed"},
       {"failed to restore original active pack profile group \"g0\": engine said no"},
       ""},
      {"pack findings",
       [](FakeCAM& c) {
         c.onGenerate = [](const base::Ctx&, const std::string& g) -> base::Result<std::optional<BatchGCodeResult>> {
           BatchGCodeResult r;
           r.Files = {{"a.nc", "G0\n"}};
           if (g == "s2") {
             // A collision is reported by a generation that also returned a program, so the
             // profile still counts as completed.
             r.KeepOutCollisionMessages = {"jaw 2"};
           }
           return r;
         };
       },
       std::nullopt,
       "completed",
       "",
       {"completed", "completed", "completed"},
       {"Keep-out collision in Plate 3 mm: jaw 2"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BatchExportManager m;
    auto cam = ThreeProfiles();
    c.setup(*cam);
    BatchExportOptions opts;
    opts.ContinueOnProfileError = c.continueOnError;
    auto first = m.Start(base::Ctx::Background(), "p1", cam, opts);
    ASSERT_TRUE(first) << first.error().message();
    const BatchExportJobStatus s = WaitDone(m, "p1", first->JobID);
    EXPECT_EQ(s.Status, c.jobStatus);
    EXPECT_EQ(s.Error, c.jobError);
    // Profiles the job never reached stay "pending", which tells them apart from those that
    // failed.
    EXPECT_EQ(ProfileStates(s), c.profileStates);
    std::vector<std::string> messages;
    for (const auto& w : s.Warnings) {
      messages.push_back(w.Message);
    }
    EXPECT_EQ(messages, c.warnings);
    ASSERT_FALSE(s.Profiles.empty());
    // The profile holds the bare cause, while the warning puts the failed step and the label
    // before it.
    EXPECT_EQ(s.Profiles[0].Error, c.firstProfileError);
    // One restore attempt in every case, including the one where the restore itself is refused.
    EXPECT_EQ(cam->Restores(), 1);
    if (s.Status == "completed") {
      ASSERT_TRUE(s.Manifest);
      // The restore's own warning has to be in the manifest too, so the group must be switched
      // back before the manifest is final.
      EXPECT_EQ(s.Manifest->Warnings.size(), s.Warnings.size());
      const std::int64_t failed = std::count(c.profileStates.begin(), c.profileStates.end(), "failed");
      EXPECT_EQ(s.Manifest->Summary.FailedProfiles, failed);
      // The plan has three batches and a completed job has tried all of them, so the two counts
      // add up to 3.
      EXPECT_EQ(s.Manifest->Summary.CompletedProfiles, 3 - failed);
      for (const auto& f : s.Manifest->Files) {
        // Folder numbers follow the plan's order, not the count of successes. When the first
        // profile fails, "01_" is simply absent and the others keep "02_" and "03_".
        EXPECT_FALSE(failed > 0 && f.Path.starts_with("01_")) << "a failed profile leaves no files: " << f.Path;
      }
      EXPECT_TRUE(m.GetZipBytes("p1", first->JobID));
    } else {
      // A failed job offers neither a manifest nor an archive, and asking for the bytes gives an
      // error that callers can tell from "not completed".
      EXPECT_FALSE(s.Manifest);
      auto zip = m.GetZipBytes("p1", first->JobID);
      ASSERT_FALSE(zip);
      EXPECT_TRUE(base::Is(zip.error(), ErrBatchExportJobFailed));
    }
    for (const auto& w : s.Warnings) {
      if (w.Message.starts_with("failed to restore")) {
        EXPECT_EQ(w.Severity, "warning");
        // This warning belongs to no profile, so its key field carries the group that could not be
        // restored.
        EXPECT_EQ(w.ProfileKey, "g0");
      } else if (w.Code == "profile_failed") {
        EXPECT_EQ(w.Severity, "error");
      }
    }
  }
}

// These jobs end before the first switch, so there is no group to put back and no profile list to
// show. Start itself succeeds; the failure appears only in the status.
TEST(BatchExportManager, JobFailuresBeforeTheProfiles) {
  struct Case {
    const char* label;
    std::function<void(FakeCAM&)> setup;
    std::string error;
    int restores;
  };
  const Case cases[] = {
      {"plan fails", [](FakeCAM& c) { c.onPlan = [](const base::Ctx&) -> base::Status { return base::Fail("404"); }; },
       "fetch BOM job plan: 404", 0},
      {"no plan", [](FakeCAM& c) { c.plan.reset(); }, "BOM job plan contains no profile batches", 0},
      {"no batches", [](FakeCAM& c) { c.plan->Batches.clear(); }, "BOM job plan contains no profile batches", 0},
      {"pack state fails", [](FakeCAM& c) { c.packStateError = base::Error("pack gone"); },
       "read initial pack state: pack gone", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BatchExportManager m;
    auto cam = ThreeProfiles();
    c.setup(*cam);
    auto first = m.Start(base::Ctx::Background(), "p1", cam, {});
    ASSERT_TRUE(first);
    const BatchExportJobStatus s = WaitDone(m, "p1", first->JobID);
    EXPECT_EQ(s.Status, "failed");
    EXPECT_EQ(s.Error, c.error);
    EXPECT_TRUE(s.Profiles.empty());
    EXPECT_EQ(cam->Restores(), c.restores);
  }

  // No active group before the job: nothing to put back.
  BatchExportManager m;
  auto cam = ThreeProfiles();
  // The fake still pads this to two spaces, so the job must trim it before deciding whether there
  // was an active group.
  cam->activeGroup = "";
  auto first = m.Start(base::Ctx::Background(), "p1", cam, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(WaitDone(m, "p1", first->JobID).Status, "completed");
  EXPECT_EQ(cam->Calls().back(), "gen:s3") << "no switch back";
}

TEST(BatchExportManager, RootFileBuilderFailureIsAWarning) {
  BatchExportManager m;
  auto cam = ThreeProfiles();
  BatchExportOptions opts;
  // An override is known before the plan is read, so the first status already has the final
  // archive name, with the padding removed.
  opts.JobNameOverride = "  Order 7 ";
  opts.ExtraRootFilesBuilder = [](const base::Ctx&, const BOMJobPlan&,
                                  const BatchExportManifest&) -> base::Result<std::vector<BatchExtraFile>> {
    return base::Fail("logo unreadable");
  };
  auto first = m.Start(base::Ctx::Background(), "p1", cam, opts);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ZipFilename, "Order_7_batch_gcode.zip");
  const BatchExportJobStatus s = WaitDone(m, "p1", first->JobID);
  ASSERT_EQ(s.Status, "completed") << s.Error;
  const std::string msg = "extra archive root file generation skipped: logo unreadable";
  // The builder's failure is the only warning; its key is a fixed word because no profile is
  // involved.
  ASSERT_EQ(s.Warnings.size(), 1u);
  EXPECT_EQ(s.Warnings[0].Message, msg);
  EXPECT_EQ(s.Warnings[0].ProfileKey, "extra_root_files");
  EXPECT_EQ(s.Warnings[0].Severity, "warning");
  auto archive = m.GetZipBytes("p1", first->JobID);
  ASSERT_TRUE(archive);
  auto reader = base::ZipReader::OpenBytes(*archive->Bytes);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Entries().size(), 5u);  // the manifest and four programs
  auto doc = base::ParseJSON(*reader->ReadAll("00_MANIFEST.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["job_name"], "Order 7");
  // The builder receives a manifest, yet its failure is recorded in the archived one, so the
  // manifest must be encoded after the builder has run.
  EXPECT_EQ((*doc)["warnings"][0]["message"], msg);
}

TEST(BatchExportManager, CancellationAndFaultsStillRestoreOnce) {
  {
    // Cancelled while the first profile generates.
    Gate gate;
    BatchExportManager m;
    auto cam = ThreeProfiles();
    cam->gate = &gate;
    auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
    auto first = m.Start(ctx, "p1", cam, {});
    ASSERT_TRUE(first);
    // The four calls are plan, state, switch:s1 and gen:s1. Since calls are logged on entry, the
    // first generation has begun by then and is held at the gate.
    while (cam->Calls().size() < 4) {
      std::this_thread::sleep_for(1ms);
    }
    cancel();
    const BatchExportJobStatus s = WaitDone(m, "p1", first->JobID);
    EXPECT_EQ(s.Status, "failed");
    EXPECT_EQ(s.Error, "batch export cancelled: context canceled");
    // The profile in progress is marked failed and the later ones are never started, although
    // continuing after errors is the default.
    EXPECT_EQ(ProfileStates(s), (std::vector<std::string>{"failed", "pending", "pending"}));
    EXPECT_EQ(cam->Restores(), 1);
    EXPECT_TRUE(cam->RestoreCtxWasLive()) << "the restore runs under a context of its own";
  }
  {
    // The caller's deadline holds for the whole job.
    Gate gate;
    BatchExportManager m;
    auto cam = ThreeProfiles();
    cam->gate = &gate;
    // The gate is never opened here, so only the 100 ms deadline can end the generation. Start has
    // long returned by then, so the job must have kept the caller's deadline.
    auto [ctx, cancel] = base::Ctx::WithTimeout(base::Ctx::Background(), 100ms);
    auto first = m.Start(ctx, "p1", cam, {});
    ASSERT_TRUE(first);
    const BatchExportJobStatus s = WaitDone(m, "p1", first->JobID);
    EXPECT_EQ(s.Error, "batch export cancelled: context deadline exceeded");
    EXPECT_EQ(cam->Restores(), 1);
    cancel();
  }
  {
    // A fault thrown by the engine side.
    BatchExportManager m;
    auto cam = ThreeProfiles();
    cam->onGenerate = [](const base::Ctx&, const std::string& g) -> base::Result<std::optional<BatchGCodeResult>> {
      // The first profile succeeds, so the throw comes in the middle of the job, after the pack
      // has been moved away from its starting group.
      if (g == "s2") {
        throw std::runtime_error("engine exploded");
      }
      BatchGCodeResult r;
      r.Files = {{"a.nc", "G0\n"}};
      return r;
    };
    auto first = m.Start(base::Ctx::Background(), "p1", cam, {});
    ASSERT_TRUE(first);
    const BatchExportJobStatus s = WaitDone(m, "p1", first->JobID);
    EXPECT_EQ(s.Status, "failed");
    EXPECT_EQ(s.Error, "batch export failed: engine exploded");
    EXPECT_EQ(cam->Restores(), 1);
    // The exception becomes a failed status, and the switch back still happens after it as the
    // last call.
    EXPECT_EQ(cam->Calls().back(), "switch:g0");
  }
  {
    // Closing the manager ends a running job and still puts the group back.
    auto cam = ThreeProfiles();
    Gate gate;
    cam->gate = &gate;
    {
      // The inner scope makes the manager go first while the fake and the gate live on.
      BatchExportManager m;
      ASSERT_TRUE(m.Start(base::Ctx::Background(), "p1", cam, {}));
      while (cam->Calls().size() < 4) {
        std::this_thread::sleep_for(1ms);
      }
    }
    // Read straight after the manager is gone, without polling, so its destructor has to wait
    // until the job has finished the restore.
    EXPECT_EQ(cam->Restores(), 1);
  }
}

TEST(BatchExportManager, OneLiveJobPerProcess) {
  Gate gate;
  BatchExportManager m;
  auto cam = ThreeProfiles();
  cam->gate = &gate;
  auto first = m.Start(base::Ctx::Background(), "p1", cam, {});
  ASSERT_TRUE(first);
  // This query trims the process id and Start does too, while GetStatus and GetZipBytes compare it
  // as given.
  EXPECT_TRUE(m.HasRunningJob(" p1 "));
  EXPECT_FALSE(m.HasRunningJob("p2"));
  EXPECT_FALSE(m.HasRunningJob(" "));

  // The trailing space makes no difference: the id is trimmed before the check for a live job.
  auto second = m.Start(base::Ctx::Background(), "p1 ", ThreeProfiles(), {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrBatchExportJobRunning));
  EXPECT_EQ(second.error().message(), "a batch export job is already running for this process");

  // The gate still holds the first job, so the answer must be "not completed" and not "failed".
  auto zip = m.GetZipBytes("p1", first->JobID);
  ASSERT_FALSE(zip);
  EXPECT_TRUE(base::Is(zip.error(), ErrBatchExportJobNotCompleted));

  // Ids are compared exactly, and a job of another process stays hidden.
  EXPECT_FALSE(m.GetStatus(" p1", first->JobID));
  EXPECT_FALSE(m.GetStatus("p2", first->JobID));
  zip = m.GetZipBytes("p2", first->JobID);
  ASSERT_FALSE(zip);
  // GetStatus just returns nothing for a foreign job, but the download tells a wrong process from
  // an unknown job id.
  EXPECT_TRUE(base::Is(zip.error(), ErrBatchExportJobProcessMismatch));
  zip = m.GetZipBytes("p1", "batch_unknown");
  ASSERT_FALSE(zip);
  EXPECT_TRUE(base::Is(zip.error(), ErrBatchExportJobNotFound));

  // Concurrent starts for one process: exactly one wins.
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&] {
      auto other = ThreeProfiles();
      // All eight share the closed gate, so the winner cannot finish and free its place while the
      // others are still trying. That makes one win and seven refusals certain.
      other->gate = &gate;
      auto r = m.Start(base::Ctx::Background(), "p3", other, {});
      (r ? won : refused) += 1;
      if (!r) {
        EXPECT_TRUE(base::Is(r.error(), ErrBatchExportJobRunning));
      }
    });
  }
  for (auto& t : starters) {
    t.join();
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);

  // Releases the first job and the winner for "p3" together.
  gate.Open();
  EXPECT_EQ(WaitDone(m, "p1", first->JobID).Status, "completed");
  EXPECT_FALSE(m.HasRunningJob("p1"));
  // A finished job no longer blocks its process, and the new one gets an id of its own.
  auto next = m.Start(base::Ctx::Background(), "p1", ThreeProfiles(), {});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->JobID, first->JobID);
  EXPECT_EQ(WaitDone(m, "p1", next->JobID).Status, "completed");

  EXPECT_FALSE(m.Start(base::Ctx::Background(), "  ", cam, {}));
  auto noClient = m.Start(base::Ctx::Background(), "p4", nullptr, {});
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().message(), "CAM client is required");
  // A refused start must leave nothing behind that would count as a running job.
  EXPECT_FALSE(m.HasRunningJob("p4"));
}

// Finished jobs leave when they reach the retention age or when a new start needs room; running
// jobs stay in both cases. The checks come after a further start, made once the clock has moved.
TEST(BatchExportManager, EvictionByAgeAndCount) {
  FakeClock clock;
  // The clock stands still while a job runs, so its last change carries the time at which it was
  // started.
  auto finishOne = [&](BatchExportManager& m, const std::string& pid) {
    auto s = m.Start(base::Ctx::Background(), pid, ThreeProfiles(), {});
    EXPECT_TRUE(s) << s.error().message();
    EXPECT_EQ(WaitDone(m, pid, s->JobID).Status, "completed");
    return s->JobID;
  };
  {
    BatchExportManager m({.Now = clock.Func()});
    const std::string old = finishOne(m, "p1");
    // At 1799 seconds the first job is one second short of the 30-minute retention and must
    // survive the start of "p2".
    clock.secs += 30 * 60 - 1;
    finishOne(m, "p2");
    EXPECT_TRUE(m.GetStatus("p1", old)) << "kept until its retention has passed";
    clock.secs += 1;  // exactly 30 minutes after its last change
    finishOne(m, "p3");
    EXPECT_FALSE(m.GetStatus("p1", old));
  }
  {
    BatchExportManager m({.Now = clock.Func()});
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) {
      // One second between jobs makes the order of age definite. The whole run takes 33 seconds of
      // clock time, so only the count can evict here.
      clock.secs += 1;
      ids.push_back(finishOne(m, "p" + std::to_string(i)));
    }
    clock.secs += 1;
    // With 32 finished jobs held, this start is one too many, and just the oldest of them goes.
    const std::string newest = finishOne(m, "p-new");
    EXPECT_FALSE(m.GetStatus("p0", ids[0])) << "the oldest finished job makes room";
    for (int i = 1; i < 32; ++i) {
      EXPECT_TRUE(m.GetStatus("p" + std::to_string(i), ids[i])) << i;
    }
    EXPECT_TRUE(m.GetStatus("p-new", newest));
  }
  {
    // Jobs still running are never evicted, even past the limit.
    Gate gate;
    BatchExportManager m({.Now = clock.Func()});
    std::vector<std::pair<std::string, std::string>> live;
    for (int i = 0; i < 32; ++i) {
      auto cam = ThreeProfiles();
      cam->gate = &gate;
      const std::string pid = "run" + std::to_string(i);
      auto s = m.Start(base::Ctx::Background(), pid, cam, {});
      ASSERT_TRUE(s);
      live.emplace_back(pid, s->JobID);
    }
    // An hour is past the retention, so both the age and the count would allow eviction if these
    // jobs were finished.
    clock.secs += 3600;
    auto cam = ThreeProfiles();
    cam->gate = &gate;
    auto extra = m.Start(base::Ctx::Background(), "one-more", cam, {});
    ASSERT_TRUE(extra);
    for (const auto& [pid, id] : live) {
      EXPECT_TRUE(m.GetStatus(pid, id)) << pid;
    }
    EXPECT_TRUE(m.GetStatus("one-more", extra->JobID));
    // Lets the held jobs run on before the manager is destroyed at the end of the block.
    gate.Open();
  }
  {
    // A retention below 1 takes the default; a limit of 2 evicts at the third start.
    BatchExportManager m({.Retention = -1s, .MaxJobs = 2, .Now = clock.Func()});
    const std::string a = finishOne(m, "a");
    clock.secs += 1;
    const std::string b = finishOne(m, "b");
    clock.secs += 1;
    // Two finished jobs fill the limit, so "a", the older one, goes to make room for "c".
    const std::string c = finishOne(m, "c");
    EXPECT_FALSE(m.GetStatus("a", a));
    EXPECT_TRUE(m.GetStatus("b", b));
    // "b" finished one second before "c". After this step "b" is exactly 1800 seconds old and
    // expires, while "c" is at 1799 and stays.
    clock.secs += 30 * 60 - 1;
    finishOne(m, "d");
    EXPECT_FALSE(m.GetStatus("b", b));
    EXPECT_TRUE(m.GetStatus("c", c));
  }
}

TEST(BatchExportManager, ProgramsFromTheEngineAreBounded) {
  // Limits for the whole archive, not for one profile: 5 programs and 1000 bytes across all
  // groups.
  BatchExportManager m({.MaxArchiveFiles = 5, .MaxArchiveBytes = 1000});
  auto cam = ThreeProfiles();
  cam->onGenerate = [](const base::Ctx&, const std::string& g) -> base::Result<std::optional<BatchGCodeResult>> {
    BatchGCodeResult r;
    if (g == "s3") {
      // Five programs fit the limit on their own, but the first profile has already added one,
      // which would make six. The bytes are no obstacle, at 501 + 15.
      r.Files.assign(5, BatchGCodeFileRef{"p.nc", "G0\n"});
    } else {
      // The first 501 bytes fit; the second profile would bring the total to 1002, above the 1000
      // allowed.
      r.Files = {{"big.nc", std::string(501, 'G')}};
    }
    return r;
  };
  auto first = m.Start(base::Ctx::Background(), "p1", cam, {});
  ASSERT_TRUE(first);
  const BatchExportJobStatus s = WaitDone(m, "p1", first->JobID);
  ASSERT_EQ(s.Status, "completed") << s.Error;
  EXPECT_EQ(ProfileStates(s), (std::vector<std::string>{"completed", "failed", "failed"}));
  EXPECT_EQ(s.Profiles[1].Error, "the archive holds at most 1000 bytes of programs");
  EXPECT_EQ(s.Profiles[2].Error, "the archive holds at most 5 programs");
  // The first profile gives no warning, so index 1 belongs to the third one.
  EXPECT_EQ(s.Warnings[1].Message,
            "failed to retrieve G-code for round|od=50.8: the archive holds at most 5 programs");
  ASSERT_TRUE(s.Manifest);
  // A profile that goes over a limit is dropped as a whole, not cut down to what would still fit,
  // so only the first profile's program remains.
  EXPECT_EQ(s.Manifest->Files.size(), 1u);
}

}  // namespace
}  // namespace spindrake::shopsuite
