// The stand-in's Smart CAM: a plan built from the session's cuts that
// follows the settings and overrides it is sent, raises its revision on
// each change, scopes a pack plan and survives a snapshot and hydrate.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "engine_standin/standin.h"
#include "spindrake/v1/smart_cam.grpc.pb.h"

namespace spindrake::standin {
namespace {

using base::Json;

constexpr const char* kSmartCamToken = "smartcam-standin-token";
// Get reads the plan at this path and Post appends an action to it. The snapshot, evict and gRPC
// steps spell out the same session id themselves, so a change here has to reach those too.
constexpr const char* kPlanPath = "/v1/process/fx-rect-tube/smart-cam";

class SmartCamStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = EngineStandin::Start({.token = kSmartCamToken});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // engine_ or cli_.
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    // The port is asked of the running engine, so this has to come after the start.
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", engine_->port());
    auth_ = {{"Authorization", std::string("Bearer ") + kSmartCamToken}};
  }

  // Returns the parsed reply, or a null Json when there is no reply or the body does not parse. A
  // status other than 200 is recorded as a failure, but its body is still parsed and returned.
  Json Get(const std::string& path) {
    auto r = cli_->Get(path.c_str(), auth_);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns Json.
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no reply");
    return r ? base::ParseJSON(r->body).value_or(Json()) : Json();
  }

  Json Post(const std::string& action, const Json& body) {
    const std::string path = std::string(kPlanPath) + "/" + action;
    auto r = cli_->Post(path.c_str(), auth_, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no reply");
    return r ? base::ParseJSON(r->body).value_or(Json()) : Json();
  }

  // Returns a reference into the plan passed in, valid only while that plan lives and is not
  // reassigned. A temporary plan will do only when the result is used within the same expression.
  static const Json& Feature(const Json& plan, const std::string& id) {
    for (const Json& f : plan["features"]) {
      if (f["featureID"] == id) {
        return f;
      }
    }
    // Static, so the reference returned for a missing feature does not dangle. ADD_FAILURE records
    // the miss and lets the function go on to return.
    static const Json none;
    ADD_FAILURE() << "no feature " << id;
    return none;
  }

  static bool HasDecision(const Json& plan, const std::string& kind, const std::string& feature) {
    for (const Json& d : plan["decisions"]) {
      // The default lets a decision without a featureID be compared as an empty name, where a
      // plain lookup would need the key to be there.
      if (d["kind"] == kind && d.value("featureID", "") == feature) {
        return true;
      }
    }
    return false;
  }

  // Members are destroyed in reverse order, so the client goes before the engine it talks to.
  std::unique_ptr<EngineStandin> engine_;
  std::unique_ptr<httplib::Client> cli_;
  httplib::Headers auth_;
};

TEST_F(SmartCamStandinTest, ThePlanFollowsSettingsAndOverridesRevisionByRevision) {
  Json plan = Get(kPlanPath);
  EXPECT_EQ(plan["planRevision"], 1);
  EXPECT_EQ(plan["executionMode"], "advisoryOnly");
  EXPECT_EQ(plan["scope"]["solidID"], "solid-1");
  ASSERT_EQ(plan["features"].size(), 4u);
  // Refers into the first plan, so it must not be used once plan is reassigned by the settings
  // call below.
  const Json& hole = Feature(plan, "f-hole-1");
  EXPECT_EQ(hole["semanticClass"], "unknown");
  EXPECT_EQ(hole["suggestions"][0]["suggestedClass"], "boltHole");
  ASSERT_FALSE(hole["preview3D"]["nominalLoops"].empty());
  EXPECT_TRUE(hole["preview3D"]["nominalLoops"][0]["isClosed"]);
  EXPECT_NE(hole["preview3D"]["nominalLoops"], hole["preview3D"]["compensatedLoops"]) << "the hole is opened";
  EXPECT_GT(hole["ligamentMeasurement3D"]["distanceMm"].get<double>(), 0);
  // This and the heel of 0.0 below are the state before any settings; the first settings change
  // turns the heel into 2.5.
  EXPECT_EQ(Feature(plan, "f-end")["jointContexts"][0]["gapClassification"], "interference");
  EXPECT_TRUE(HasDecision(plan, "chuckKeepOut", "f-start"));
  EXPECT_TRUE(HasDecision(plan, "slotReliefWiden", "f-notch-1"));
  EXPECT_EQ(Feature(plan, "f-end")["cappedResidualHeelMm"], 0.0);

  // One call changes many settings but raises the revision once, from 1 to 2. The repeated,
  // unordered faces 3, 1, 3 come back as 1, 3.
  plan = Post("settings", {{"executionMode", "active"}, {"mode", "single"}, {"bevelCapDeg", 45},
                           {"weldIntent", "productionMIGGeneral"}, {"cosmeticShowFaces", {3, 1, 3}},
                           {"enableSmartIHSSkip", false}, {"sessionRootGapOverrideMm", 1.5}});
  EXPECT_EQ(plan["planRevision"], 2);
  EXPECT_EQ(plan["executionMode"], "active");
  EXPECT_EQ(plan["settings"]["weldIntent"], "productionMIGGeneral");
  EXPECT_EQ(plan["settings"]["cosmeticShowFaces"], Json::parse("[1,3]"));
  EXPECT_EQ(plan["telemetry"]["skippedIHSCount"], 0);
  // With the 45 degree cap the heel goes from 0.0 to 2.5, and a bevelCapResidualHeel decision
  // accounts for it.
  EXPECT_EQ(Feature(plan, "f-end")["cappedResidualHeelMm"], 2.5);
  EXPECT_EQ(Feature(plan, "f-end")["axialRootGapMm"], 1.5);
  EXPECT_TRUE(HasDecision(plan, "bevelCapResidualHeel", "f-end"));
  // A cap the engine refuses and a cleared text leave and clear as asked.
  plan = Post("settings", {{"bevelCapDeg", 89}, {"weldIntent", nullptr}});
  EXPECT_EQ(plan["planRevision"], 3);
  // The refused 89 leaves the earlier 45 in place, while the null in the same call still clears
  // weldIntent and the revision still rises. One bad value does not reject the whole call.
  EXPECT_EQ(plan["settings"]["bevelCapDeg"], 45);
  EXPECT_FALSE(plan["settings"].contains("weldIntent"));

  // Confirming the suggested class makes it the feature's class and empties its suggestions.
  plan = Post("override", {{"featureID", "f-hole-1"}, {"confirmSemanticClass", "boltHole"}, {"solidID", "solid-1"}});
  EXPECT_EQ(Feature(plan, "f-hole-1")["semanticClass"], "boltHole");
  EXPECT_TRUE(Feature(plan, "f-hole-1")["suggestions"].empty());
  plan = Post("override", {{"featureID", "f-hole-1"}, {"revertToRawCAD", true}});
  // Settings calls made revisions 2 and 3, the confirmation 4 and this revert 5.
  EXPECT_EQ(plan["planRevision"], 5);
  const Json& reverted = Feature(plan, "f-hole-1");
  EXPECT_TRUE(reverted["revertedToRawCAD"]);
  EXPECT_EQ(reverted["semanticClass"], "boltHole") << "the confirmed class stays";
  // Before the revert the two loop sets differed because the hole was opened; now they match and
  // the kerf decision is gone.
  EXPECT_EQ(reverted["preview3D"]["nominalLoops"], reverted["preview3D"]["compensatedLoops"]);
  EXPECT_FALSE(HasDecision(plan, "holeKerfCompensation", "f-hole-1"));

  plan = Post("settings", {{"executionMode", "off"}});
  EXPECT_TRUE(plan["decisions"].empty());
  EXPECT_EQ(Get(kPlanPath)["planRevision"], 6) << "a read does not raise it";
}

TEST_F(SmartCamStandinTest, APackPlanCarriesTheSticksOrOnlyThePartItIsAbout) {
  // This test uses another session and the /api/sessions route, with the scope given in the query
  // string.
  Json plan = Get("/api/sessions/fx-ex-flat-showcase/smart-cam?mode=pack&stickIndex=0");
  EXPECT_EQ(plan["scope"], Json::parse(R"({"mode":"pack","stickIndex":0})"));
  // In pack scope the features sit under each stick's parts, so the top-level list is empty.
  EXPECT_TRUE(plan["features"].empty());
  ASSERT_FALSE(plan["sticks"].empty());
  const Json& parts = plan["sticks"][0]["parts"];
  // The checks below index parts[1], so a shorter list has to stop the test here.
  ASSERT_GE(parts.size(), 2u);
  EXPECT_FALSE(plan["sticks"][0]["commonLineDecisions"].empty());
  EXPECT_FALSE(parts[1]["features"].empty());
  EXPECT_TRUE(parts[1]["telemetry"].contains("totalPierces"));

  const std::string sid = parts[1]["solidID"];
  Json one = Get("/api/sessions/fx-ex-flat-showcase/smart-cam?mode=pack&stickIndex=0&partIndex=1&solidID=" + sid);
  ASSERT_EQ(one["sticks"].size(), 1u);
  ASSERT_EQ(one["sticks"][0]["parts"].size(), 1u);
  EXPECT_EQ(one["sticks"][0]["parts"][0]["solidID"], sid);
  // The part keeps its index 1 from the stick although it is now the only element, at position 0,
  // of the answer.
  EXPECT_EQ(one["sticks"][0]["parts"][0]["partIndex"], 1);
}

TEST_F(SmartCamStandinTest, ASnapshotKeepsTheSettingsAndAnEvictForgetsThem) {
  Post("settings", {{"executionMode", "active"}, {"gasMix", "air"}});
  auto snap = cli_->Get("/v1/process/fx-rect-tube/snapshot", auth_);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->status, 200);
  // Evicting first makes the hydrate the only source of the settings checked below.
  ASSERT_EQ(cli_->Post("/__standin/evict/fx-rect-tube", auth_, "{}", "application/json")->status, 200);
  ASSERT_EQ(cli_->Post("/v1/process/hydrate", auth_, snap->body, "application/json")->status, 200);
  Json plan = Get(kPlanPath);
  // The settings call made revision 2, and the snapshot carries that number too: hydrating neither
  // resets nor raises it.
  EXPECT_EQ(plan["planRevision"], 2);
  EXPECT_EQ(plan["settings"]["gasMix"], "air");

  Json bare = base::ParseJSON(snap->body).value_or(Json());
  // Without this key the session still hydrates, but its plan falls back to the default
  // advisoryOnly in place of the active set earlier.
  bare.erase("smart_cam");
  ASSERT_EQ(cli_->Post("/__standin/evict/fx-rect-tube", auth_, "{}", "application/json")->status, 200);
  ASSERT_EQ(cli_->Post("/v1/process/hydrate", auth_, bare.dump(), "application/json")->status, 200);
  EXPECT_EQ(Get(kPlanPath)["executionMode"], "advisoryOnly");
}

// The protocol's tri-state fields and override object reach the same state.
TEST_F(SmartCamStandinTest, GRPCChangesReachThePlanAsTheSessionAPISends) {
  namespace pb = spindrake::v1;
  // gRPC is reached on the same port as the HTTP calls, so both act on one session.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(engine_->port()), grpc::InsecureChannelCredentials());
  auto stub = pb::SmartCamService::NewStub(channel);
  // A ClientContext serves a single call, so each RPC makes a new one. The temporary lives until
  // the end of the full expression, which covers the blocking call. The metadata key is lower
  // case, as gRPC requires.
  auto ctx = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    c->AddMetadata("authorization", std::string("Bearer ") + kSmartCamToken);
    return c;
  };
  // Sets two values over HTTP first: the patch clears gasMix and leaves erwSeamAngleDeg out, which
  // tells an empty field from an absent one.
  Post("settings", {{"gasMix", "air"}, {"erwSeamAngleDeg", 90}});

  pb::PatchSmartCamSettingsRequest patch;
  patch.set_session_id("fx-rect-tube");
  patch.set_mode("active");
  patch.mutable_weld_intent()->set_value("mechanicalSlipFit");
  patch.mutable_gas_mix();  // empty: clears
  patch.mutable_cosmetic_show_faces()->add_values(2);
  patch.set_bevel_cap_deg(60);
  pb::PatchSmartCamSettingsResponse patched;
  ASSERT_TRUE(stub->PatchSmartCamSettings(ctx().get(), patch, &patched).ok());
  Json plan = base::ParseJSON(patched.plan_json()).value_or(Json());
  EXPECT_EQ(plan["executionMode"], "active");
  EXPECT_EQ(plan["settings"]["weldIntent"], "mechanicalSlipFit");
  EXPECT_FALSE(plan["settings"].contains("gasMix"));
  EXPECT_EQ(plan["settings"]["erwSeamAngleDeg"], 90) << "absent leaves it";
  EXPECT_EQ(plan["settings"]["cosmeticShowFaces"], Json::parse("[2]"));
  EXPECT_EQ(plan["settings"]["bevelCapDeg"], 60);

  pb::ApplySmartCamOverrideRequest over;
  over.set_session_id("fx-rect-tube");
  over.mutable_override()->set_feature_id("f-notch-1");
  over.mutable_override()->set_revert_to_raw_cad(true);
  pb::ApplySmartCamOverrideResponse applied;
  ASSERT_TRUE(stub->ApplySmartCamOverride(ctx().get(), over, &applied).ok());
  EXPECT_TRUE(Feature(base::ParseJSON(applied.plan_json()).value_or(Json()), "f-notch-1")["revertedToRawCAD"]);

  pb::GetSmartCamPlanRequest read;
  read.set_session_id("fx-rect-tube");
  read.mutable_scope()->set_mode("pack");
  read.mutable_scope()->set_stick_index(0);
  pb::GetSmartCamPlanResponse got;
  ASSERT_TRUE(stub->GetSmartCamPlan(ctx().get(), read, &got).ok());
  Json pack = base::ParseJSON(got.plan_json()).value_or(Json());
  // The HTTP settings call made revision 2, the patch 3 and the override 4; the read adds nothing.
  EXPECT_EQ(pack["planRevision"], 4);
  EXPECT_EQ(pack["scope"]["mode"], "pack");
  ASSERT_EQ(pack["sticks"].size(), 1u);
  EXPECT_EQ(pack["sticks"][0]["parts"][0]["solidID"], "solid-1");
}

}  // namespace
}  // namespace spindrake::standin
