// The session job plan against the stand-in engine, over HTTP and gRPC: the
// detail and pack the engine holds, a pack that cannot be read, and the
// failures that stop the build.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/standin.h"
#include "support/standin_client.h"
#include "shopbridge/bom_builder.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_backend.h"
#include "vexoapi/records_pack.h"

namespace spindrake::shopbridge {
namespace {

using base::Json;

constexpr const char* kToken = "bom-plan-token";
constexpr const char* kSession = "bom-mix";

// Two round tubes of one size, a flat plate, and a solid whose profile the
// plan does not know.
Json SessionDetail() {
  // At the session's feed rate of 2400 mm/min this hole takes 160 / 2400 * 60 = 4 s of arc time
  // per piece, plus one pierce of 0.5 s.
  Json hole = {{"id", "f1"}, {"enabled", true}, {"type", "hole"}, {"raw_cut_length_mm", 160.0}};
  // Disabled, so it is not machined, yet its text still becomes the part code of tube-a.
  Json label = {{"id", "f2"},
                {"enabled", false},
                {"type", "scribe"},
                {"scribe_mode", "scribe"},
                {"scribe_origin", "auto_part_label"},
                {"label_text", "TA-1"}};
  return {{"process_id", kSession},
          {"status", "completed"},
          {"settings", {{"material", "Mild Steel"}, {"feed_rate", 2400}, {"pierce_time_seconds", 0.5}}},
          {"solids",
           {testsupport::RoundTubeSolid("tube-a", 2000, Json::array({hole, label})),
            testsupport::RoundTubeSolid("tube-b", 1500),
            {{"id", "plate"},
             {"name", "Base plate"},
             {"stock", {{"profile", "Flat"}, {"thickness", 3.0}, {"length", 500.0}, {"od_x", 400.0}}}},
            {{"id", "odd"}, {"name", "Odd"}, {"stock", {{"profile", "round tube"}, {"length", 900.0}}}}}}};
}

// Runs its tests once over HTTP (false) and once over gRPC (true). The parameter picks the
// transport at start-up and also the shape of the injected replies, so the same expectations hold
// for both.
class BOMBuilderRoads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with engine_
    // still null.
    ASSERT_TRUE(standin_.Start(kToken, GetParam()));
    engine_ = &standin_.engine();
    engine_->sessions().Put(kSession, SessionDetail());
    client_ = standin_.client();
  }

  // Stores 4, 3 and 10 pieces in the engine's pack. The assertion leaves this helper alone, so a
  // caller carries on after a failure, though the test is still marked as failed.
  void SetQuantities() {
    vexoapi::PackUpdateRequest update;
    update.Parts = {{"tube-a", std::nullopt, 4}, {"tube-b", std::nullopt, 3}, {"plate", std::nullopt, 10}};
    auto pack = client_.UpdatePack(base::Ctx(), kSession, 0, update);
    ASSERT_TRUE(pack) << pack.error().message();
  }

  // The next pack read answers `pack` (the engine's JSON).
  void AnswerNextPackRead(const Json& pack) {
    standin::Fault f;
    if (GetParam()) {
      f.method = standin::kGRPCMethod;
      f.path = "/spindrake.v1.PackService/GetPack";
      // gRPC carries the pack as base64 text inside packJson, while the HTTP reply is the plain
      // JSON body.
      f.grpc_reply = Json{{"packJson", base::Base64Encode(pack.dump())}};
    } else {
      f.method = "GET";
      f.path = std::string("/v1/process/") + kSession + "/pack";
      f.status = 200;
      f.body = pack.dump();
    }
    engine_->controls().AddFault(std::move(f));
  }

  // Both transports carry the same text, so a test can look for "pack store offline" in the error
  // without knowing which one it runs on.
  void FailNextPackRead() {
    standin::Fault f;
    if (GetParam()) {
      f.method = standin::kGRPCMethod;
      f.path = "/spindrake.v1.PackService/GetPack";
      f.grpc_code = 13;
      f.grpc_message = "pack store offline";
    } else {
      f.method = "GET";
      f.path = std::string("/v1/process/") + kSession + "/pack";
      f.status = 500;
      f.body = R"({"error":"pack store offline"})";
    }
    engine_->controls().AddFault(std::move(f));
  }

  testsupport::StandinWithClient standin_;
  standin::EngineStandin* engine_ = nullptr;
  vexoapi::VexoClient client_;
};

TEST_P(BOMBuilderRoads, PlanOfTheSessionAndItsPack) {
  SetQuantities();
  shopsuite::ManualBOMLineItem bolt;
  bolt.ID = "manual_1";
  bolt.PartName = "Hex bolt";
  bolt.Quantity = 24;
  std::vector<std::string> reported;
  auto built = BuildSessionBOMJobPlanWithDetail(
      base::Ctx::Background(), &client_, kSession, {bolt}, "", "",
      [&](std::string_view tag, const base::Error&) { reported.emplace_back(tag); });
  ASSERT_TRUE(built) << built.error().message();
  // The callback is for failures the build can get over; with a readable pack it must stay silent.
  EXPECT_TRUE(reported.empty());
  const shopsuite::BOMJobPlan& plan = built->Plan;
  EXPECT_EQ(plan.JobName, kSession);
  ASSERT_TRUE(built->Detail->Solids);
  EXPECT_EQ(built->Detail->Solids->size(), 4u);
  ASSERT_EQ(plan.ManualItems.size(), 1u);
  EXPECT_EQ(plan.ManualItems[0].PartName, "Hex bolt");

  // The "round tube" solid is in no batch.
  ASSERT_EQ(plan.Batches.size(), 2u);
  // The plate comes first although both tubes precede it in the session, so batches do not follow
  // the order of the solids.
  const shopsuite::BOMProfileBatch& flat = plan.Batches[0];
  EXPECT_EQ(flat.BatchID, "batch_1");
  // The material enters the key in lower case with underscores for spaces, so "Mild Steel" becomes
  // mild_steel.
  EXPECT_EQ(flat.ProfileKey, "flat|t=3|mat=mild_steel");
  EXPECT_EQ(flat.TotalQuantity, 10);
  // Ten 500 mm pieces end to end would need 5000 mm, so a single sheet 2438.4 mm long cannot come
  // from adding up lengths as for tubes.
  EXPECT_EQ(flat.StockCount, 1);
  EXPECT_DOUBLE_EQ(flat.StockLengthMm, 2438.4);  // a tube pack sets no sheet

  const shopsuite::BOMProfileBatch& tubes = plan.Batches[1];
  // Both tubes have the same diameter, wall and material, hence one batch with two part lines and
  // 4 + 3 = 7 pieces.
  EXPECT_EQ(tubes.ProfileKey, "round|od=50.8|t=3.2|mat=mild_steel");
  EXPECT_EQ(tubes.PartCount, 2);
  EXPECT_EQ(tubes.TotalQuantity, 7);
  // The pack's 6000 mm bars: 2000+2000+2000, 2000+1500+1500, 1500.
  EXPECT_DOUBLE_EQ(tubes.StockLengthMm, 6000);
  // The pieces add up to 4 * 2000 + 3 * 1500 = 12500 mm, more than two 6000 mm bars hold, so three
  // is the least possible.
  EXPECT_EQ(tubes.StockCount, 3);
  ASSERT_EQ(tubes.Parts.size(), 2u);
  const shopsuite::BOMPartLineSummary& a = tubes.Parts[0];
  EXPECT_EQ(a.SolidID, "tube-a");
  EXPECT_EQ(a.PartCode, "TA-1");
  EXPECT_EQ(a.Quantity, 4);
  // Line values cover the whole quantity, not one piece: 640 mm of cut, 4 pierces, 16 s of arc
  // time and 18 s of runtime.
  EXPECT_DOUBLE_EQ(a.CutLengthMm, 4 * 160.0);
  EXPECT_EQ(a.PierceCount, 4);
  EXPECT_DOUBLE_EQ(a.ArcOnTimeSec, 4 * (160.0 / 2400 * 60));
  EXPECT_DOUBLE_EQ(a.EstimatedRuntimeSec, 4 * (0.5 + 160.0 / 2400 * 60));
  // 10 plates and 7 tubes; the 24 manually added bolts are not counted.
  EXPECT_EQ(plan.TotalQuantity, 17);

  // A material chosen by the caller applies to every solid.
  auto aluminium =
      BuildSessionBOMJobPlanWithDetail(base::Ctx::Background(), &client_, kSession, {}, " Aluminum 6061 ", " Job 9 ");
  ASSERT_TRUE(aluminium) << aluminium.error().message();
  // A given job name is trimmed and used; with the empty one above, the session id took its place.
  EXPECT_EQ(aluminium->Plan.JobName, "Job 9");
  ASSERT_EQ(aluminium->Plan.Batches.size(), 2u);
  EXPECT_EQ(aluminium->Plan.Batches[1].ProfileKey, "round|od=50.8|t=3.2|mat=aluminum_6061");
}

TEST_P(BOMBuilderRoads, AnUnreadablePackIsReportedAndTheDefaultsApply) {
  // The engine holds other quantities than the defaults, so a total of 2 tubes below can only mean
  // that the pack was not used.
  SetQuantities();
  FailNextPackRead();
  std::vector<std::string> tags;
  std::vector<std::string> messages;
  auto built = BuildSessionBOMJobPlanWithDetail(base::Ctx::Background(), &client_, kSession, {}, "", "",
                                                [&](std::string_view tag, const base::Error& err) {
                                                  tags.emplace_back(tag);
                                                  messages.push_back(err.message());
                                                });
  ASSERT_TRUE(built) << built.error().message();
  // One entry shows that the callback ran once; the tag names the failed step and the session.
  EXPECT_EQ(tags, std::vector<std::string>{std::string("bom_plan:get_pack:") + kSession});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("pack store offline"), std::string::npos) << messages[0];
  ASSERT_EQ(built->Plan.Batches.size(), 2u);
  const shopsuite::BOMProfileBatch& tubes = built->Plan.Batches[1];
  // One piece per solid on the default 6096 mm bar.
  EXPECT_EQ(tubes.TotalQuantity, 2);
  EXPECT_DOUBLE_EQ(tubes.StockLengthMm, 6096);
  // One piece of each tube takes 2000 + 1500 = 3500 mm, which fits on one bar.
  EXPECT_EQ(tubes.StockCount, 1);

  // Without a callback the failure goes to the log.
  FailNextPackRead();
  std::vector<std::string> lines;
  auto previous = base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto logged = BuildSessionBOMJobPlanWithDetail(base::Ctx::Background(), &client_, kSession, {}, "", "");
  // Put back before the assertions, because a failed ASSERT returns at once and the sink would
  // then refer to the destroyed local lines.
  base::SetLogSink(previous);
  ASSERT_TRUE(logged) << logged.error().message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(std::string("bom_plan:get_pack:") + kSession +
                                   " failed (continuing with defaults): "))
      << lines[0];
}

TEST_P(BOMBuilderRoads, TheLastPackPartOfASolidWins) {
  // The padded id must still match tube-a, so ids from the pack are trimmed before the lookup.
  const Json part = {{"solid_id", " tube-a "}, {"name", "first"}, {"length", 100.0}, {"quantity", 2}};
  Json later = part;
  later["quantity"] = 5;
  // The part with a blank id belongs to no solid, so its quantity of 9 must not show up anywhere.
  AnswerNextPackRead({{"process_id", kSession},
                      {"is_flat", false},
                      {"stock_tube_length", 3000.0},
                      {"parts", {part, later, {{"solid_id", " "}, {"quantity", 9}}}}});
  auto built = BuildSessionBOMJobPlanWithDetail(base::Ctx::Background(), &client_, kSession, {}, "", "");
  ASSERT_TRUE(built) << built.error().message();
  const shopsuite::BOMProfileBatch& tubes = built->Plan.Batches.at(1);
  EXPECT_DOUBLE_EQ(tubes.StockLengthMm, 3000);
  EXPECT_EQ(tubes.Parts.at(0).SolidID, "tube-a");
  EXPECT_EQ(tubes.Parts.at(0).Quantity, 5);
  // tube-b has no part in this pack and falls back to one piece.
  EXPECT_EQ(tubes.Parts.at(1).Quantity, 1);
}

TEST_P(BOMBuilderRoads, FailuresThatStopTheBuild) {
  auto unknown = BuildSessionBOMJobPlanWithDetail(base::Ctx::Background(), &client_, "no-such-session", {}, "", "");
  ASSERT_FALSE(unknown);
  // The engine's error must come through in its own type, with the same 404 status over either
  // transport.
  const auto* api = base::As<vexoapi::APIError>(unknown.error());
  ASSERT_NE(api, nullptr) << unknown.error().message();
  EXPECT_EQ(api->StatusCode, 404);

  // A caller that is gone starts no engine call.
  const auto detailCalls = [&] {
    // Adds the counts of both transports, so the check does not depend on the parameter.
    return engine_->controls().CallCount("GET", std::string("/v1/process/") + kSession) +
           engine_->controls().CallCount(standin::kGRPCMethod, "/spindrake.v1.SessionService/GetSessionDetail");
  };
  const int start = detailCalls();
  // A build with a live context comes first to prove that the counter rises by one; without that,
  // an unchanged count after the cancelled build would show nothing.
  ASSERT_TRUE(BuildSessionBOMJobPlanWithDetail(base::Ctx::Background(), &client_, kSession, {}, "", ""));
  const int before = detailCalls();
  EXPECT_EQ(before, start + 1);
  auto [ctx, cancel] = base::Ctx::WithCancel(base::Ctx::Background());
  // Cancelled before the build starts, so the expected error comes from the context and not from
  // an interrupted call.
  cancel();
  auto gone = BuildSessionBOMJobPlanWithDetail(ctx, &client_, kSession, {}, "", "");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrCanceled));
  EXPECT_EQ(detailCalls(), before);
}

// The name generator makes test names end in http or grpc instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Roads, BOMBuilderRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "grpc" : "http"; });

}  // namespace
}  // namespace spindrake::shopbridge
