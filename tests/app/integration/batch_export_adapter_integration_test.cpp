// The batch export's engine side against the stand-in engine, over HTTP and
// gRPC: the plan and the session facts it caches, switches of the active
// profile group with their cut-preset findings, pack G-code, the fall-backs
// of a program fetch, the session pack lock, and a whole export whose
// traveler data is built from what the adapter cached.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/batch_export_adapter.h"
#include "app/services.h"
#include "base/base64.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/standin.h"
#include "support/standin_client.h"
#include "shopbridge/traveler_builder.h"
#include "shopconfig/store.h"
#include "shopsuite/traveler_data.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_backend.h"
#include "vexoapi/records_gcode.h"

namespace spindrake::app {
namespace {

using base::Json;

constexpr const char* kAdapterToken = "batch-adapter-token";
constexpr const char* kAdapterSession = "batch-mix";

// Two round tubes of one size and a flat plate, in inches on a named table,
// and a rectangular tube whose wall is unknown.
Json SessionDetail() {
  // The padded, capitalised units and machine name are deliberate input: the tests expect them
  // back as "in" and "Table 2". The feed of 2400 is the session's own, which no matched preset in
  // these tests uses, so it can be told apart in a program. Keep the order of the solids, since
  // EachGroupCutsWithTheTravelersPreset reaches the plate by index 2.
  return {{"process_id", kAdapterSession},
          {"status", "completed"},
          {"units", " Inches "},
          {"machine_name", " Table 2 "},
          {"settings", {{"material", "Mild Steel"}, {"feed_rate", 2400}, {"pierce_time_seconds", 0.5}}},
          {"solids",
           {testsupport::RoundTubeSolid("tube-a", 2000, testsupport::HoleFeatures()),
            testsupport::RoundTubeSolid("tube-b", 1500, testsupport::HoleFeatures()),
            {{"id", "plate"},
             {"name", "Base plate"},
             {"stock", {{"profile", "Flat"}, {"thickness", 3.0}, {"length", 500.0}, {"od_x", 400.0}}}},
            {{"id", "rect"},
             {"name", "Rect"},
             {"stock", {{"profile", "Rectangular"}, {"od_x", 50.0}, {"od_y", 30.0}, {"length", 800.0}}}}}}};
}

// Collects what an adapter reports through its diagnostic callback. The function from Sink holds a
// plain pointer to this object, so a Diag must outlive every adapter it was given to. The mutex
// covers the append, for reports that come from another thread.
struct Diag {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // tag, message
  BatchExportClientAdapter::DiagFunc Sink() {
    return [this](std::string_view tag, const base::Error& err) {
      std::lock_guard lock(mu);
      got.emplace_back(std::string(tag), err.message());
    };
  }
};

class BatchAdapterRoads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start(kAdapterToken, GRPC()));
    engine_ = &standin_.engine();
    engine_->sessions().Put(kAdapterSession, SessionDetail());
    client_ = standin_.client();
    adapter_ = std::make_unique<BatchExportClientAdapter>(&client_, &manual_, diag_.Sink());
  }
  // Destroying the adapter releases a session pack it still holds. The locals of the test body are
  // gone by now, so a test whose lock handle writes to a local must reset the adapter itself, as
  // SessionPackHeldFromSwitchToGeneration does.
  void TearDown() override { adapter_.reset(); }
  bool GRPC() const { return GetParam(); }

  shopsuite::BOMJobPlan ReadPlan() {
    // The result has two layers: an error, or a success that may hold no plan. An error is
    // recorded without stopping the test, and both cases give an empty plan. Many callers drop the
    // return value because they need only the side effect, which is that the adapter now knows
    // each group's material and thickness.
    auto plan = adapter_->GetBOMJobPlan(base::Ctx::Background(), kAdapterSession);
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
    return plan && plan->has_value() ? **plan : shopsuite::BOMJobPlan{};
  }

  // The next program record read answers `record` (the engine's JSON).
  void AnswerNextRecordRead(const std::string& gcodeID, const Json& record) {
    standin::Fault f;
    // Both branches deliver the same record. gRPC carries it as base64 in a JSON envelope, and
    // HTTP sends it as the plain body. The id is part of the HTTP path, but on gRPC the path names
    // just the method.
    if (GRPC()) {
      f.method = standin::kGRPCMethod;
      f.path = "/spindrake.v1.GCodeService/GetGCodeRecord";
      f.grpc_reply = Json{{"gcodeId", gcodeID}, {"recordJson", base::Base64Encode(record.dump())}};
    } else {
      f.method = "GET";
      f.path = "/v1/gcode/" + gcodeID;
      f.status = 200;
      f.body = record.dump();
    }
    engine_->controls().AddFault(std::move(f));
  }
  void FailNextRecordRead(const std::string& gcodeID) {
    standin::Fault f;
    if (GRPC()) {
      f.method = standin::kGRPCMethod;
      f.path = "/spindrake.v1.GCodeService/GetGCodeRecord";
      // Code 13 is INTERNAL in gRPC, the counterpart of the HTTP status 500 below, so the adapter
      // meets the same kind of failure on either transport.
      f.grpc_code = 13;
      f.grpc_message = "record store offline";
    } else {
      f.method = "GET";
      f.path = "/v1/gcode/" + gcodeID;
      f.status = 500;
      f.body = R"({"error":"record store offline"})";
    }
    engine_->controls().AddFault(std::move(f));
  }

  testsupport::StandinWithClient standin_;
  standin::EngineStandin* engine_ = nullptr;
  vexoapi::VexoClient client_;
  shopsuite::ManualBOMStore manual_;
  Diag diag_;
  std::unique_ptr<BatchExportClientAdapter> adapter_;
};

TEST_P(BatchAdapterRoads, PlanCachesSessionFacts) {
  EXPECT_FALSE(adapter_->CachedSessionMeta().Found);
  shopsuite::ManualBOMLineItem bolt;
  bolt.PartName = "Bolt M10";
  bolt.Quantity = 8;
  // Manual items are stored before the plan is read, because the plan picks them up during that
  // read.
  ASSERT_TRUE(manual_.Set(kAdapterSession, {bolt}));
  auto plan = ReadPlan();
  EXPECT_EQ(plan.JobName, kAdapterSession);
  ASSERT_EQ(plan.ManualItems.size(), 1u);
  EXPECT_EQ(plan.ManualItems[0].PartName, "Bolt M10");
  auto meta = adapter_->CachedSessionMeta();
  EXPECT_TRUE(meta.Found);
  EXPECT_EQ(meta.LengthUnit, "in");
  EXPECT_EQ(meta.MachineName, "Table 2");

  // WithCancel returns the context and its cancel function, which is called before the request.
  // The adapter has already read this session's plan, yet a cancelled context must still be
  // refused and not answered from what is cached.
  auto cancelled = base::Ctx::WithCancel(base::Ctx::Background());
  cancelled.second();
  auto refused = adapter_->GetBOMJobPlan(cancelled.first, kAdapterSession);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "context canceled");
}

// The job reads the pack state right after the plan: that read takes the
// pack the plan read, and only a later one asks the engine again.
TEST_P(BatchAdapterRoads, FirstPackStateIsThePlansPack) {
  const std::string method = GRPC() ? standin::kGRPCMethod : "GET";
  const std::string path =
      GRPC() ? "/spindrake.v1.PackService/GetPack" : std::string("/v1/process/") + kAdapterSession + "/pack";
  ReadPlan();
  // The plan may read the pack more than once, so its count is a baseline and not a fixed number.
  // If the plan made one call, the counts run 1 after the plan, 1 after the first state read and 2
  // after the second.
  const int afterPlan = engine_->controls().CallCount(method, path);
  EXPECT_GE(afterPlan, 1);
  auto first = adapter_->GetPackState(base::Ctx::Background(), kAdapterSession);
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error().message());
  EXPECT_EQ(engine_->controls().CallCount(method, path), afterPlan);
  auto again = adapter_->GetPackState(base::Ctx::Background(), kAdapterSession);
  ASSERT_TRUE(again && again->has_value()) << (again ? "" : again.error().message());
  EXPECT_EQ(engine_->controls().CallCount(method, path), afterPlan + 1);
  EXPECT_EQ((*again)->ActiveProfileGroupID, (*first)->ActiveProfileGroupID);
  EXPECT_EQ((*again)->IsValid, (*first)->IsValid);
}

TEST_P(BatchAdapterRoads, SwitchCachesPackAndMatchedPreset) {
  ReadPlan();
  std::vector<std::pair<std::string, double>> asked;
  // Records each question the adapter asks, so the test can check that one switch leads to one
  // match, with the session's material and the group's own thickness.
  adapter_->SetCutPresetMatcher([&](const std::string& material, double t)
                                    -> base::Result<std::optional<vexoapi::CutPreset>> {
    asked.emplace_back(material, t);
    vexoapi::CutPreset p;
    p.Name = "MS 45A";
    p.Amperage = 45;
    return p;
  });
  auto state = adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "tube-a");
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((*state)->ActiveProfileGroupID, "tube-a");
  EXPECT_FALSE((*state)->MissingCutPreset);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "Mild Steel");
  // The tube's wall is set by RoundTubeSolid, so only a lower bound is checked. The plate is
  // exactly 3.0 thick, which means a value above that cannot be the plate's.
  EXPECT_GT(asked[0].second, 3.0);

  auto [packs, presets] = adapter_->SnapshotCaches();
  // The count is asserted before indexing because operator[] on a map inserts an empty pointer for
  // an absent key, and the next line would dereference it.
  ASSERT_EQ(packs.count("tube-a"), 1u);
  EXPECT_FALSE(packs["tube-a"]->IsFlat);
  ASSERT_TRUE(packs["tube-a"]->Sticks.has_value());
  EXPECT_FALSE(packs["tube-a"]->Sticks->empty());
  ASSERT_EQ(presets.count("tube-a"), 1u);
  EXPECT_EQ(presets["tube-a"]->Name, "MS 45A");

  // A later switch to the group (the way back) keeps the earlier preset
  // without matching again.
  int askedAgain = 0;
  adapter_->SetCutPresetMatcher(
      [&](const std::string&, double) -> base::Result<std::optional<vexoapi::CutPreset>> {
        // A second match would show twice: in this counter, and in the cached preset, since this
        // matcher answers with none.
        ++askedAgain;
        return std::nullopt;
      });
  ASSERT_TRUE(adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "tube-a"));
  EXPECT_EQ(adapter_->SnapshotCaches().second.at("tube-a")->Name, "MS 45A");
  EXPECT_EQ(askedAgain, 0);
  EXPECT_TRUE(diag_.got.empty());
}

TEST_P(BatchAdapterRoads, CutPresetFindings) {
  ReadPlan();
  // Separates "there is no such preset" from "the lookup broke". A not-found answer from the store
  // or a 404 from the engine flags the group and reports nothing. Another failure is reported but
  // does not flag the group, since it says nothing about whether a preset exists. An adapter with
  // no matcher does both.
  struct Case {
    const char* name;
    std::function<base::Result<std::optional<vexoapi::CutPreset>>()> answer;  // empty: no matcher
    bool missing;
    std::string diag;  // expected diagnostic message, empty for none
  };
  const Case cases[] = {
      {"store has none", [] { return base::Fail(base::Error(shopconfig::ErrNotFound, "no preset")); }, true, ""},
      {"engine 404",
       [] {
         // The APIError travels as the value of the error, so the adapter can tell a 404 by its
         // status code and need not rely on the message text.
         vexoapi::APIError e;
         e.StatusCode = 404;
         e.Message = "not found";
         return base::Fail(base::Error::FromValue(e, e.Message));
       },
       true, ""},
      {"other failure", [] { return base::Fail(base::Error("chart database locked")); }, false,
       "chart database locked"},
      {"no matcher", nullptr, true, "cut preset matcher is not configured"},
  };
  for (const auto& c : cases) {
    diag_.got.clear();
    // A new adapter per case starts with no matcher, which the last case depends on, and with no
    // preset kept from an earlier one. It also knows no thicknesses, so it needs its own plan read
    // before the switch.
    BatchExportClientAdapter adapter(&client_, &manual_, diag_.Sink());
    ASSERT_TRUE(adapter.GetBOMJobPlan(base::Ctx::Background(), kAdapterSession));
    if (c.answer) {
      adapter.SetCutPresetMatcher([&](const std::string&, double) { return c.answer(); });
    }
    auto state = adapter.SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "plate");
    ASSERT_TRUE(state && state->has_value()) << c.name;
    EXPECT_EQ((*state)->MissingCutPreset, c.missing) << c.name;
    // The message joins the session's material with the plate's thickness to two decimals, so 3.0
    // becomes "3.00 mm". It stays in millimetres although this session displays inches.
    EXPECT_EQ((*state)->CutPresetMessage, c.missing ? "No cut-chart preset matched Mild Steel (3.00 mm)" : "")
        << c.name;
    if (c.diag.empty()) {
      EXPECT_TRUE(diag_.got.empty()) << c.name;
    } else {
      ASSERT_EQ(diag_.got.size(), 1u) << c.name;
      EXPECT_EQ(diag_.got[0].first, "batch_export:match_cut_preset plate") << c.name;
      EXPECT_EQ(diag_.got[0].second, c.diag) << c.name;
    }
    // The pack is cached whatever the preset lookup gave. A failed lookup leaves no entry at all
    // for the preset, so users of the map can go by presence.
    EXPECT_EQ(adapter.SnapshotCaches().first.count("plate"), 1u) << c.name;
    EXPECT_EQ(adapter.SnapshotCaches().second.count("plate"), 0u) << c.name;
  }
}

TEST_P(BatchAdapterRoads, SwitchOutsideThePlanOrWithoutThicknessMatchesNothing) {
  ReadPlan();
  // One counter serves both adapters' matchers, so the single check for zero further down covers
  // the group outside the plan and the group without a wall.
  int asked = 0;
  adapter_->SetCutPresetMatcher([&](const std::string&, double) -> base::Result<std::optional<vexoapi::CutPreset>> {
    ++asked;
    return base::Fail(base::Error(shopconfig::ErrNotFound, "no preset"));
  });
  // Before any plan read every group is outside the plan, as a restore is.
  BatchExportClientAdapter fresh(&client_, &manual_, diag_.Sink());
  fresh.SetCutPresetMatcher([&](const std::string&, double) -> base::Result<std::optional<vexoapi::CutPreset>> {
    ++asked;
    return std::nullopt;
  });
  auto outside = fresh.SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "tube-b");
  ASSERT_TRUE(outside && outside->has_value()) << (outside ? "" : outside.error().message());
  EXPECT_FALSE((*outside)->MissingCutPreset);
  EXPECT_EQ(fresh.SnapshotCaches().first.count("tube-b"), 1u);

  // The rectangular tube is in the plan but has no thickness, so there is nothing to look up by.
  // That does not count as a missing preset, and the matcher is not asked.
  auto rect = adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "rect");
  ASSERT_TRUE(rect && rect->has_value()) << (rect ? "" : rect.error().message());
  EXPECT_FALSE((*rect)->MissingCutPreset);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(diag_.got.empty());

  // An engine refusal is returned as it came.
  auto unknown = adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "no-such-solid");
  EXPECT_FALSE(unknown);
}

TEST_P(BatchAdapterRoads, PackGCodeWithCustomPost) {
  ReadPlan();
  ASSERT_TRUE(adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "tube-a"));
  int resolved = 0;
  // The resolver is asked once per generation and gets the session id, not the group. Its error
  // ends the generation and reaches the caller with its message unchanged, as the second resolver
  // below shows.
  adapter_->SetCustomPostResolver([&](const base::Ctx&, const std::string& pid)
                                      -> base::Result<BatchExportClientAdapter::CustomPost> {
    ++resolved;
    EXPECT_EQ(pid, kAdapterSession);
    return BatchExportClientAdapter::CustomPost{"", ""};
  });
  // The last argument names no group of the session and generation still succeeds: the preceding
  // switch decides which pack is cut.
  auto gen = adapter_->GeneratePackGCode(base::Ctx::Background(), kAdapterSession, "ignored");
  ASSERT_TRUE(gen) << gen.error().message();
  ASSERT_TRUE(gen->has_value());
  EXPECT_EQ(resolved, 1);
  EXPECT_FALSE((*gen)->GCodeID.empty());
  ASSERT_FALSE((*gen)->Files.empty());
  EXPECT_FALSE((*gen)->Files[0].Name.empty());
  EXPECT_FALSE((*gen)->Files[0].Content.empty());
  // No matcher is set in this test, so the switch had no preset to offer. That finding belongs to
  // the switch result and is not repeated on the generated program.
  EXPECT_FALSE((*gen)->MissingCutPreset);

  adapter_->SetCustomPostResolver([](const base::Ctx&, const std::string&)
                                      -> base::Result<BatchExportClientAdapter::CustomPost> {
    return base::Fail("post-processor \"shop\" not found");
  });
  auto refused = adapter_->GeneratePackGCode(base::Ctx::Background(), kAdapterSession, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "post-processor \"shop\" not found");
}

// The feed words of a program's cutting moves, in mm/min whatever its units.
std::set<long> CutFeedsMmPerMin(const std::string& program) {
  std::set<long> feeds;
  // The unit is modal: a G20 or G21 applies to the lines after it until the other appears.
  // Millimetres are assumed until one is seen.
  double scale = 1;
  std::istringstream lines(program);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("G20") != std::string::npos) {
      scale = 25.4;
    } else if (line.find("G21") != std::string::npos) {
      scale = 1;
    }
    const auto f = line.find('F');
    if (line.starts_with("G1") && f != std::string::npos) {
      // Rounding absorbs the decimals lost when a feed is written in inches: F49.21 after a G20
      // gives 49.21 * 25.4 = 1249.934, counted as 1250. strtod stops at the first character that
      // is not part of the number, so words after the feed do no harm. Moves without an F word add
      // nothing.
      feeds.insert(std::lround(std::strtod(line.c_str() + f + 1, nullptr) * scale));
    }
  }
  return feeds;
}

// A batch export cuts each group with the preset matched for it, the one
// its traveler row prints, not with the session's own values.
TEST_P(BatchAdapterRoads, EachGroupCutsWithTheTravelersPreset) {
  Json detail = SessionDetail();
  // The plate has no features in the shared detail, so it gets holes to cut here. The changed
  // session replaces the one from SetUp and must be stored before the plan is read.
  detail["solids"][2]["features"] = testsupport::HoleFeatures();
  engine_->sessions().Put(kAdapterSession, detail);
  ReadPlan();
  adapter_->SetCutPresetMatcher([](const std::string& material, double t)
                                    -> base::Result<std::optional<vexoapi::CutPreset>> {
    vexoapi::CutPreset p;
    // The limit of 3.1 lies between the plate's 3.0 and the tube's wall, so each group gets its
    // own preset. Their feeds, 1250 and 3100, both differ from the session's 2400, which makes a
    // program cut with the wrong values visible.
    p.Name = t > 3.1 ? "Tube 3.2" : "Plate 3.0";
    p.Material = material;
    p.FeedRate = t > 3.1 ? 1250 : 3100;
    p.KerfWidth = 1.2;
    p.CutHeight = 1.5;
    p.PierceHeight = 3.8;
    p.PierceTimeSeconds = 0.4;
    return p;
  });
  std::map<std::string, std::set<long>> programFeeds;
  for (const char* group : {"tube-a", "plate"}) {
    ASSERT_TRUE(adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, group));
    // Generation must follow the switch to the same group directly, since it works on the pack
    // that is active at that moment.
    auto gen = adapter_->GeneratePackGCode(base::Ctx::Background(), kAdapterSession, group);
    ASSERT_TRUE(gen && gen->has_value()) << (gen ? "" : gen.error().message());
    ASSERT_FALSE((*gen)->Files.empty()) << group;
    for (const auto& file : (*gen)->Files) {
      for (long f : CutFeedsMmPerMin(file.Content)) {
        programFeeds[group].insert(f);
      }
    }
  }
  const auto presets = adapter_->SnapshotCaches().second;
  for (const char* group : {"tube-a", "plate"}) {
    ASSERT_EQ(presets.count(group), 1u) << group;
    const long feed = std::lround(presets.at(group)->FeedRate);
    // Checks for membership and not for an exact set, so other feeds in a program are allowed.
    // Only the preset's feed is required and only the session's own is ruled out.
    EXPECT_TRUE(programFeeds[group].contains(feed)) << group << " programs lack F" << feed;
    EXPECT_FALSE(programFeeds[group].contains(2400)) << group << " cut at the session's own feed";
  }
}

TEST_P(BatchAdapterRoads, ProgramFetchFallbacks) {
  ReadPlan();
  ASSERT_TRUE(adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "tube-a"));
  auto gen = adapter_->GeneratePackGCode(base::Ctx::Background(), kAdapterSession, "");
  ASSERT_TRUE(gen && gen->has_value()) << (gen ? "" : gen.error().message());
  const std::string id = (*gen)->GCodeID;
  // The plain program is fetched before any fault is queued, so it is the real text that the "raw"
  // cases must fall back to.
  auto raw = client_.GetGCodeRaw(base::Ctx(), id);
  ASSERT_TRUE(raw) << raw.error().message();
  ASSERT_FALSE(raw->empty());

  auto file = [](const char* name, const char* gcode) { return Json{{"name", name}, {"gcode", gcode}}; };
  // The cases walk down the order of choice for "stick_1.nc": the file of that name, a single file
  // under another name, the record's own program, then the plain program. An empty program is
  // never taken. When the named file is empty and a second file is listed, the fetch fails instead
  // of returning "B", which would hand over another stick's program.
  struct Case {
    const char* name;
    std::optional<Json> record;  // absent: the record read fails
    std::string want;            // "raw": the plain program
    std::string error;
  };
  const Case cases[] = {
      {"exact name", Json{{"id", id}, {"gcode", "MAIN"}, {"files", {file("a.nc", "A"), file("stick_1.nc", "S1")}}},
       "S1", ""},
      {"exact name without program skipped",
       Json{{"id", id}, {"files", {file("stick_1.nc", ""), file("b.nc", "B")}}}, "",
       "gcode file \"stick_1.nc\" not found in multi-file record " + id},
      {"one file of another name", Json{{"id", id}, {"files", {file("other.nc", "OTHER")}}}, "OTHER", ""},
      {"no files, own program", Json{{"id", id}, {"gcode", "MAIN"}}, "MAIN", ""},
      {"nothing in the record", Json{{"id", id}, {"files", {file("other.nc", "")}}}, "raw", ""},
      {"record unreadable", std::nullopt, "raw", ""},
  };
  for (const auto& c : cases) {
    if (c.record) {
      // One answer is queued for the one fetch that follows, so each case sees its own record and
      // leaves nothing behind for the next.
      AnswerNextRecordRead(id, *c.record);
    } else {
      FailNextRecordRead(id);
    }
    auto got = adapter_->GetGCodeFile(base::Ctx::Background(), kAdapterSession, id, "stick_1.nc");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want == "raw" ? *raw : c.want) << c.name;
  }
}

TEST_P(BatchAdapterRoads, SessionPackHeldFromSwitchToGeneration) {
  ReadPlan();
  std::vector<std::string> events;
  adapter_->SetSessionPackLocker([&](const std::string& pid) -> std::shared_ptr<void> {
    events.push_back("lock " + pid);
    // The handle stands for the lock: its deleter runs when the last copy is dropped, so "unlock"
    // marks the moment the adapter lets go.
    return std::shared_ptr<void>(new int(0), [&](void* p) {
      delete static_cast<int*>(p);
      events.push_back("unlock");
    });
  });
  ASSERT_TRUE(adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "tube-a"));
  ASSERT_TRUE(adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "tube-a"));
  // The second switch adds no event, because the adapter keeps the lock it already has. Holding it
  // until generation ends stops another holder of the lock from changing the active group in
  // between.
  EXPECT_EQ(events, std::vector<std::string>{std::string("lock ") + kAdapterSession});
  ASSERT_TRUE(adapter_->GeneratePackGCode(base::Ctx::Background(), kAdapterSession, ""));
  EXPECT_EQ(events, (std::vector<std::string>{std::string("lock ") + kAdapterSession, "unlock"}));
  // The restore switch holds it until the adapter goes.
  ASSERT_TRUE(adapter_->SwitchPackProfileGroup(base::Ctx::Background(), kAdapterSession, "plate"));
  // The reset happens here, while the event list is still alive. The four events are then lock,
  // unlock, lock, unlock.
  adapter_.reset();
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back(), "unlock");
}

TEST_P(BatchAdapterRoads, WholeExportFeedsTheTraveler) {
  auto services = Services::NewServices({});
  // The export manager takes a shared pointer, so this test builds its own adapter and leaves the
  // fixture's unused. The services are there for the real session pack lock.
  auto adapter = std::make_shared<BatchExportClientAdapter>(&client_, &manual_, diag_.Sink());
  adapter->SetSessionPackLocker([&](const std::string& pid) { return services->sessionStore.LockSessionPack(pid); });
  adapter->SetCutPresetMatcher([](const std::string& material, double t)
                                   -> base::Result<std::optional<vexoapi::CutPreset>> {
    // Only the 3.0 plate falls below the limit. One export therefore yields both a missing-preset
    // warning and a preset for the tubes.
    if (t < 3.1) {
      return base::Fail(base::Error(shopconfig::ErrNotFound, "no preset"));
    }
    vexoapi::CutPreset p;
    p.Name = material + " tube";
    return p;
  });
  // Select the plate first, so the export has a group to restore.
  ASSERT_TRUE(client_.SelectMatchingPack(base::Ctx(), kAdapterSession, "plate", 0));

  std::optional<shopsuite::ShopTravelerData> traveler;
  shopsuite::BatchExportOptions opts;
  opts.ExtraRootFilesBuilder = [&](const base::Ctx&, const shopsuite::BOMJobPlan& plan,
                                   const shopsuite::BatchExportManifest& manifest)
      -> base::Result<std::vector<shopsuite::BatchExtraFile>> {
    // The restore switch would otherwise hold the pack until the adapter is destroyed, and this
    // test still owns the adapter when it tries the lock at the end.
    adapter->ReleaseSessionPack();
    auto [packs, presets] = adapter->SnapshotCaches();
    auto meta = adapter->CachedSessionMeta();
    traveler = shopsuite::BuildShopTravelerData({.ProcessID = kAdapterSession,
                                                 .Plan = std::make_shared<shopsuite::BOMJobPlan>(plan),
                                                 .PackByGroup = packs,
                                                 .PresetByGroup = presets,
                                                 .Manifest = &manifest,
                                                 .WeightUnit = "kg",
                                                 .LengthUnit = meta.LengthUnit,
                                                 .MachineName = meta.MachineName});
    // No extra file joins the export. The builder serves as a hook that runs while the manifest is
    // available and stores the traveler data for the checks below.
    return std::vector<shopsuite::BatchExtraFile>{};
  };
  // Declared after everything the builder captures by reference, so the manager is destroyed
  // before those objects are.
  shopsuite::BatchExportManager manager;
  auto started = manager.Start(base::Ctx::Background(), kAdapterSession, adapter, std::move(opts));
  ASSERT_TRUE(started) << started.error().message();
  std::optional<shopsuite::BatchExportJobStatus> status;
  // Waits at most about 200 * 50 ms = 10 seconds. A failed job ends the loop too, so its error
  // text is printed at once and not after the full wait.
  for (int i = 0; i < 200; ++i) {
    status = manager.GetStatus(kAdapterSession, started->JobID);
    if (status && (status->Status == "completed" || status->Status == "failed")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Status, "completed") << status->Error;
  bool missingPlate = false;
  for (const auto& w : status->Warnings) {
    // Looks for the plate's thickness in the text, so other warnings of the export do not matter.
    missingPlate |= w.Code == "missing_cut_preset" && w.Message.find("(3.00 mm)") != std::string::npos;
  }
  EXPECT_TRUE(missingPlate);

  // The restore put the plate group back, and the lock is free again.
  auto pack = client_.GetPack(base::Ctx(), kAdapterSession, 0);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->ActiveSolidID.value_or(""), "plate");
  // The lock is tried on another thread, so one that is still held fails the test after 10 seconds
  // and does not hang it.
  auto free = std::async(std::launch::async, [&] { return services->sessionStore.LockSessionPack(kAdapterSession); });
  if (free.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the session's pack is still held after the export";
    // Dropping the adapter gives up its lock handle, which lets the waiting thread finish. Without
    // that, the get below could block forever.
    adapter.reset();
  }
  EXPECT_NE(free.get(), nullptr);

  // Still empty if the export never called the builder, so this comes before the traveler is read.
  ASSERT_TRUE(traveler);
  EXPECT_EQ(traveler->LengthUnit, "in");
  EXPECT_EQ(traveler->MachineName, "Table 2");
  EXPECT_FALSE(traveler->Files.empty());
  ASSERT_GE(traveler->Profiles.size(), 2u);
  int withSticks = 0;
  for (const auto& nest : traveler->Profiles) {
    withSticks += nest.Sticks.empty() ? 0 : 1;
  }
  EXPECT_GE(withSticks, 2);
  // One entry is expected because only the tube size got a preset: the plate's lookup found none,
  // and the rectangular tube has no wall to match by.
  ASSERT_EQ(traveler->Consumables.size(), 1u);
  EXPECT_EQ(traveler->Consumables[0].PresetName, "Mild Steel tube");
}

TEST_P(BatchAdapterRoads, SessionMetaFromTheEngine) {
  // A separate sink keeps these reports apart from the fixture's adapter, since the function under
  // test works from the client alone.
  Diag diag;
  auto meta = shopbridge::ResolveTravelerSessionMeta(base::Ctx(), &client_, kAdapterSession, diag.Sink());
  EXPECT_EQ(meta.LengthUnit, "in");
  EXPECT_EQ(meta.MachineName, "Table 2");
  // An unknown session is no failure worth reporting.
  meta = shopbridge::ResolveTravelerSessionMeta(base::Ctx(), &client_, "gone", diag.Sink());
  EXPECT_EQ(meta.LengthUnit, "mm");
  EXPECT_TRUE(diag.got.empty());
  // Without a client the defaults come back: millimetres and no machine name. This call follows
  // the diagnostics check, so only the values are pinned here.
  meta = shopbridge::ResolveTravelerSessionMeta(base::Ctx(), nullptr, kAdapterSession, diag.Sink());
  EXPECT_EQ(meta.LengthUnit, "mm");
  EXPECT_EQ(meta.MachineName, "");
}

// Bool() supplies false and true. The generator turns them into readable suffixes, which
// GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Transports, BatchAdapterRoads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "GRPC" : "HTTP"; });

TEST(BatchAdapter, WithoutAClient) {
  BatchExportClientAdapter adapter(nullptr, nullptr, {});
  const auto ctx = base::Ctx::Background();
  EXPECT_EQ(adapter.GetPackState(ctx, "p").error().message(), "CAM client is nil");
  EXPECT_EQ(adapter.SwitchPackProfileGroup(ctx, "p", "s").error().message(), "CAM client is nil");
  EXPECT_EQ(adapter.GeneratePackGCode(ctx, "p", "s").error().message(), "CAM client is nil");
  EXPECT_EQ(adapter.GetGCodeFile(ctx, "p", "g", "f").error().message(), "CAM client is nil");
  EXPECT_FALSE(adapter.GetBOMJobPlan(ctx, "p"));
}

}  // namespace
}  // namespace spindrake::app
