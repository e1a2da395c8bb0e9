// Smart CAM against the stand-in, over both roads. The stand-in echoes what
// reached it under "received" in the plan, so the tables below check wire
// presence (absent, cleared, set) and not just what we meant to send.

#include <gtest/gtest.h>

#include "grpc_fixture.h"
#include "standin_fixture.h"
#include "vexoapi/records_smartcam.h"

namespace spindrake::vexoapi::testing {
namespace {

using base::Json;

// Sends Smart CAM plan, patch and override calls over gRPC and then over HTTP, and compares what
// the engine echoes under "received" with what should have reached it. On the gRPC road the client
// turns loose JSON keys into typed fields and refuses bad values before sending; on the HTTP road
// it forwards the map as it is. Table rows drive most of the wire checks, while queued replies
// cover odd plans and refusals. Both roads also check that an evicted session is hydrated once and
// the call repeated.
constexpr const char* kSession = "fx-round-tube";
constexpr const char* kPlanRPC = "/spindrake.v1.SmartCamService/GetSmartCamPlan";
constexpr const char* kPatchRPC = "/spindrake.v1.SmartCamService/PatchSmartCamSettings";
constexpr const char* kOverrideRPC = "/spindrake.v1.SmartCamService/ApplySmartCamOverride";
const base::Ctx kSmartCamBg = base::Ctx::Background();

// Turns a row's JSON text into the argument the client takes. The text "null" gives no map at all,
// while "{}" gives an empty one, so rows can test the two apart. Text that is neither an object
// nor null makes the conversion throw.
NullableMap<Json> MapOf(const char* text) {
  Json j = Json::parse(text);
  if (j.is_null()) {
    return std::nullopt;
  }
  return j.get<std::map<std::string, Json>>();
}

// One patch or override and what the engine must receive (its protocol JSON,
// unset fields left out), or the error that stops it before sending.
struct WireCase {
  // JSON text handed to MapOf, so "null" here stands for a call made without a map.
  const char* input;
  const char* received;  // without "sessionId"; empty when `error` is set
  // Defaults to empty so that a row expecting success needs just two values; RunWireTable tells
  // the two kinds apart by this field.
  const char* error = "";
};

class SmartCamGRPCTest : public GRPCTest {
 protected:
  // The base set-up has to run first, as Attach builds on the fixture it prepares.
  void SetUp() override {
    GRPCTest::SetUp();
    Attach();
  }

  // Sends the rows in order through the raw JSON call of the chosen kind and checks the echo or
  // the error. A failed ASSERT returns from this helper and so skips the remaining rows.
  void RunWireTable(const std::vector<WireCase>& cases, bool override_call) {
    const char* rpc = override_call ? kOverrideRPC : kPatchRPC;
    for (const auto& c : cases) {
      // Counts add up over the table, so a refused row is compared with the count just before it,
      // not with zero.
      const int before = Calls(rpc);
      auto raw = override_call ? client_.ApplySmartCamOverrideJSON(kSmartCamBg, kSession, MapOf(c.input))
                               : client_.PatchSmartCamSettingsJSON(kSmartCamBg, kSession, MapOf(c.input));
      if (*c.error != '\0') {
        ASSERT_FALSE(raw) << c.input;
        EXPECT_EQ(raw.error().message(), c.error) << c.input;
        EXPECT_EQ(Calls(rpc), before) << c.input << ": a refused build must send nothing";
        continue;
      }
      ASSERT_TRUE(raw) << c.input << ": " << raw.error().message();
      Json want = Json::parse(c.received);
      // Rows leave the session id out, and it is added here because the engine echoes the whole
      // request. The comparison is then exact, so an unexpected extra field fails the row.
      want["sessionId"] = kSession;
      EXPECT_EQ(Json::parse(*raw)["received"], want) << c.input;
    }
  }
};

// A clearable field has three states on the wire: left out means leave alone, {} means clear, and
// {"value":...} means set. For example, a null weldIntent arrives as {}, and gasMix "air" arrives
// as {"value":"air"}.
TEST_F(SmartCamGRPCTest, PatchCoercionReachesTheEngineAsTriStateFields) {
  const char* kBuild = "build PatchSmartCamSettings request: ";
  auto err = [&](const char* text) { return std::string(kBuild) + text; };
  // These messages are named locals because the rows keep bare c_str() pointers into them; the
  // strings must outlive the RunWireTable call.
  const std::string e_scope = err("invalid scope type string (expected object)");
  const std::string e_gap = err("invalid sessionRootGapOverrideMm type string (expected number)");
  const std::string e_face = err("invalid cosmeticShowFaces integer value 2.5");
  const std::string e_faces = err("invalid cosmeticShowFaces type string (expected integer array or null)");
  const std::string e_reset = err("invalid resetOverrides type string (expected bool)");
  const std::string e_cap = err("invalid bevelCapDeg type string (expected number)");
  const std::string e_frac = err("invalid stickIndex integer value 1.5");
  // 4294967298 is 2^32 + 2, which would turn into index 2 if it were cut to 32 bits. It has to be
  // refused instead.
  const std::string e_range = err("invalid stickIndex integer value 4294967298");
  // The message gives the nested path in its camel-case form even though the row spells the key
  // stick_index.
  const std::string e_scope_idx = err("invalid scope.stickIndex type string (expected integer)");
  // The loose "mode" key serves two fields. "active" goes to the execution mode, while "Pack" goes
  // to scope.mode with its case kept. An explicit scopeMode beats it, so "pack" with scopeMode
  // "single" gives "single". A scope object likewise beats loose keys: stickIndex 2 inside it wins
  // over 5 outside.
  RunWireTable(
      {
          // Scope and execution mode from the loose keys.
          {R"({"executionMode":"active","mode":"single","solidID":"S1"})",
           R"({"scope":{"mode":"single","solidID":"S1"},"mode":"active"})"},
          {R"({"mode":"active"})", R"({"mode":"active"})"},
          {R"({"mode":"Pack"})", R"({"scope":{"mode":"Pack"}})"},
          {R"({"mode":"pack","scopeMode":"single"})", R"({"scope":{"mode":"single"}})"},
          {R"({"scope":{"stickIndex":2},"stickIndex":5})", R"({"scope":{"stickIndex":2}})"},
          {R"({"scope":{"stick_index":"2"}})", "", e_scope_idx.c_str()},
          {R"({"scope":"x"})", "", e_scope.c_str()},
          {"{}", "{}"},
          {"null", "{}"},
          // Text: null, blank or "null" clears; absent leaves; a value is trimmed.
          {R"({"weldIntent":null})", R"({"weldIntent":{}})"},
          {R"({"weldIntent":"   "})", R"({"weldIntent":{}})"},
          {R"({"weld_intent":"NULL"})", R"({"weldIntent":{}})"},
          {R"({"gasMix":"air"})", R"({"gasMix":{"value":"air"}})"},
          {R"({"weldIntent":"  productionMIGGeneral "})", R"({"weldIntent":{"value":"productionMIGGeneral"}})"},
          // Numbers: text is not a number, but blank or "null" text clears.
          {R"({"sessionRootGapOverrideMm":"1.5"})", "", e_gap.c_str()},
          {R"({"sessionRootGapOverrideMm":null})", R"({"sessionRootGapOverrideMm":{}})"},
          {R"({"session_root_gap_override_mm":1.5})", R"({"sessionRootGapOverrideMm":{"value":1.5}})"},
          {R"({"measuredWallThicknessOverrideMm":"null","erwSeamAngleDeg":90})",
           R"({"measuredWallThicknessOverrideMm":{},"erwSeamAngleDeg":{"value":90}})"},
          // Face lists.
          {R"({"cosmeticShowFaces":[0,2]})", R"({"cosmeticShowFaces":{"values":[0,2]}})"},
          {R"({"cosmeticShowFaces":[]})", R"({"cosmeticShowFaces":{}})"},
          {R"({"cosmetic_show_faces":null})", R"({"cosmeticShowFaces":{}})"},
          {R"({"cosmeticShowFaces":[0,2.5]})", "", e_face.c_str()},
          {R"({"cosmeticShowFaces":"0,2"})", "", e_faces.c_str()},
          // Switches: the first key form present wins, even when null.
          {R"({"enableSmartIhsSkip":true})", R"({"enableSmartIHSSkip":true})"},
          {R"({"enableSmartIHSSkip":null,"enable_smart_ihs_skip":true})", "{}"},
          {R"({"resetOverrides":"true"})", "", e_reset.c_str()},
          {R"({"bevelCapDeg":"70"})", "", e_cap.c_str()},
          {R"({"reset_overrides":false,"bevel_cap_deg":0,"enableThermalSkipSequence":false})",
           R"({"resetOverrides":false,"bevelCapDeg":0,"enableThermalSkipSequence":false})"},
          // Indexes: whole numbers within 32 bits only, so none wraps round.
          {R"({"stickIndex":1.0})", R"({"scope":{"stickIndex":1}})"},
          {R"({"stickIndex":1.5})", "", e_frac.c_str()},
          {R"({"stickIndex":4294967298})", "", e_range.c_str()},
      },
      false);
}

// A present override object is used alone, so the outer featureID "top" is ignored beside "f-1". A
// null override counts as absent and the top-level keys are read, while an array is refused.
TEST_F(SmartCamGRPCTest, OverrideIsReadFromItsObjectOrElseTheTopLevel) {
  const std::string e_type = "build ApplySmartCamOverride request: invalid override type []interface {} (expected object)";
  const std::string e_stick = "build ApplySmartCamOverride request: invalid stickIndex type string (expected integer)";
  // Zero and false are real values here and must arrive: stickIndex 0 and revertToRawCAD false
  // both appear in the echo. An empty map still sends an empty override object.
  RunWireTable(
      {
          {R"({"override":{"featureID":"f-1","revertToRawCAD":false},"featureID":"top"})",
           R"({"override":{"featureID":"f-1","revertToRawCAD":false}})"},
          {R"({"override":null,"feature_id":"top","root_gap_mm":0.5,"stickIndex":0})",
           R"({"override":{"featureID":"top","rootGapMm":0.5,"stickIndex":0}})"},
          {R"({"override":{"holeRecipeOverride":" centerSpotDowngrade ","autoZeroBevel":true,"partIndex":2}})",
           R"({"override":{"holeRecipeOverride":"centerSpotDowngrade","autoZeroBevel":true,"partIndex":2}})"},
          {R"({"override":[]})", "", e_type.c_str()},
          {R"({"stickIndex":"1"})", "", e_stick.c_str()},
          {"{}", R"({"override":{}})"},
      },
      true);
}

TEST_F(SmartCamGRPCTest, PlanGoesOverGRPCWithItsScopeAndOnlyThere) {
  // Index 0 must be sent as a chosen stick, not dropped as a default, and the padded mode must
  // arrive trimmed.
  auto plan = client_.GetSmartCAMPlan(base::Ctx(), kSession, SmartCAMScopeQuery{.StickIndex = 0, .Mode = " pack "});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ((*plan)["received"], Json::parse(R"({"sessionId":"fx-round-tube","scope":{"mode":"pack","stickIndex":0}})"));
  EXPECT_EQ((*plan)["telemetry"]["skippedIHSCount"], 2);
  EXPECT_EQ(Calls(kPlanRPC), 1);
  // The HTTP route on the same engine stays untouched, which shows the client did not use both
  // roads.
  EXPECT_EQ(engine_->controls().CallCount("GET", "/v1/process/fx-round-tube/smart-cam"), 0);

  // With no indexes and blank texts, the scope is left out entirely instead of being sent as an
  // empty object.
  auto bare = client_.GetSmartCamPlanJSON(kSmartCamBg, " fx-round-tube ", std::nullopt, std::nullopt, " ", "");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(Json::parse(*bare)["received"], Json::parse(R"({"sessionId":"fx-round-tube"})"));

  // 1LL << 40 is 1099511627776, too large for a 32-bit index, so the call fails with the original
  // number in its message.
  auto huge = client_.GetSmartCAMPlan(base::Ctx(), kSession, SmartCAMScopeQuery{.PartIndex = 1LL << 40});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "invalid partIndex integer value 1099511627776");

  auto blank = client_.PatchSmartCAMSettings(base::Ctx(), "  ", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "process_id is required");
  // The blank id is caught in the client, before any patch call leaves it.
  EXPECT_EQ(Calls(kPatchRPC), 0);

  auto unknown = client_.ApplySmartCAMOverride(base::Ctx(), "no-such-session", std::nullopt);
  ASSERT_FALSE(unknown);
  // A gRPC failure is presented as the same APIError that HTTP gives, so callers can test for 404
  // on either road.
  EXPECT_EQ(APIErrorOf(unknown.error()).StatusCode, 404);
}

TEST_F(SmartCamGRPCTest, EmptyAndNullPlansAreRefusedNamingTheCall) {
  auto reply = [](const char* plan) {
    pb::GetSmartCamPlanResponse r;
    r.set_plan_json(plan);
    return r;
  };
  // Whitespace alone counts as an empty payload, and the message names the call that returned it.
  ReplyNext(kPlanRPC, reply(" \n "));
  auto blank = client_.GetSmartCamPlanJSON(kSmartCamBg, kSession, std::nullopt, std::nullopt, "", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "GetSmartCamPlan returned empty plan_json payload");

  pb::PatchSmartCamSettingsResponse null_plan;
  // "null" is valid JSON but holds no plan, so the call that returns a map refuses it.
  null_plan.set_plan_json("null");
  ReplyNext(kPatchRPC, null_plan);
  auto null_map = client_.PatchSmartCAMSettings(base::Ctx(), kSession, MapOf(R"({"gasMix":"air"})"));
  ASSERT_FALSE(null_map);
  EXPECT_EQ(null_map.error().message(), "PatchSmartCamSettings plan JSON decoded to empty object");

  pb::ApplySmartCamOverrideResponse empty_plan;
  // An empty object is a valid plan, unlike null. The raw call returns it trimmed to "{}", and the
  // map call returns an empty map.
  empty_plan.set_plan_json(" {} ");
  ReplyNext(kOverrideRPC, empty_plan);
  auto raw = client_.ApplySmartCamOverrideJSON(kSmartCamBg, kSession, std::nullopt);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, "{}");
  // Queued again because the raw call above has already used the first reply.
  ReplyNext(kOverrideRPC, empty_plan);
  auto empty = client_.PostSmartCAMOverride(base::Ctx(), kSession, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(SmartCamGRPCTest, EvictedSessionIsHydratedOnceAndTheCallRepeated) {
  GRPCTestHydrator hydrator(backend_.get());
  client_.Hydrator = hydrator.Func();
  // Persist has to come before Evict, while the engine still holds the session to be restored.
  ASSERT_TRUE(hydrator.Persist(kSession));
  ASSERT_TRUE(engine_->sessions().Evict(kSession));
  auto plan = client_.PatchSmartCAMSettings(base::Ctx(), kSession, MapOf(R"({"weldIntent":null})"));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(hydrator.calls(), 1);
  // Two calls reached the engine: the one refused for the missing session and the repeat after
  // hydration.
  EXPECT_EQ(Calls(kPatchRPC), 2);
  // The repeated request must still carry the clear; null weldIntent arrives as {} and is not lost
  // on the way.
  EXPECT_EQ((*plan)["received"]["weldIntent"], Json::object());
}

TEST(SmartCamRawCalls, NeedAGRPCBackend) {
  // Built from a URL and token, this client has no gRPC backend. The raw calls must say so
  // themselves, not fail on a connection attempt.
  VexoClient plain = VexoClient::New("http://127.0.0.1:1", "t");
  EXPECT_EQ(plain.GetSmartCamPlanJSON(kSmartCamBg, "p", std::nullopt, std::nullopt, "", "").error().message(),
            "GetSmartCamPlanJSON requires a gRPC-backed VexoClient");
  EXPECT_EQ(plain.PatchSmartCamSettingsJSON(kSmartCamBg, "p", std::nullopt).error().message(),
            "PatchSmartCamSettingsJSON requires a gRPC-backed VexoClient");
  EXPECT_EQ(plain.ApplySmartCamOverrideJSON(kSmartCamBg, "p", std::nullopt).error().message(),
            "ApplySmartCamOverrideJSON requires a gRPC-backed VexoClient");
}

// On this road the tests use the calls that return a map, since the raw JSON ones need a gRPC
// backend.
class SmartCamHTTPTest : public StandinTest {};

TEST_F(SmartCamHTTPTest, PlanQueryIsSortedTrimmedAndFormEncoded) {
  struct Case {
    SmartCAMScopeQuery query;
    const char* want;
  };
  // Keys go out in alphabetical order, blank texts are dropped, and 0 and -1 are sent as given. "
  // S 1&2 " is trimmed to "S 1&2"; then the space becomes + and the ampersand %26, giving S+1%262.
  const Case cases[] = {
      {{.StickIndex = 0}, "stickIndex=0"},
      {{}, ""},
      {{.SolidID = "  ", .Mode = " "}, ""},
      {{.SolidID = " S 1&2 ", .Mode = " pack "}, "mode=pack&solidID=S+1%262"},
      {{.StickIndex = 0, .PartIndex = 3, .SolidID = "S1", .Mode = "single"},
       "mode=single&partIndex=3&solidID=S1&stickIndex=0"},
      {{.StickIndex = -1}, "stickIndex=-1"},
  };
  for (const auto& c : cases) {
    auto plan = client_.GetSmartCAMPlan(base::Ctx(), " fx-round-tube ", c.query);
    ASSERT_TRUE(plan) << c.want << ": " << plan.error().message();
    EXPECT_EQ((*plan)["received"]["query"], c.want);
    EXPECT_EQ((*plan)["received"]["accept"], "application/json");
    // The recorded request is checked besides the echo. Its path also shows that the padded
    // session id was trimmed.
    EXPECT_EQ(Last("GET", "/v1/process/fx-round-tube/smart-cam").query, c.want);
  }
  auto blank = client_.GetSmartCAMPlan(base::Ctx(), " ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "process_id is required");
}

TEST_F(SmartCamHTTPTest, PatchesAndOverridesPassThroughUnread) {
  auto settings = client_.PatchSmartCAMSettings(base::Ctx(), kSession, std::nullopt);
  ASSERT_TRUE(settings) << settings.error().message();
  auto sent = Last("POST", "/v1/process/fx-round-tube/smart-cam/settings");
  // A call without a map still posts an empty JSON object, not an empty body.
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Accept"), "application/json");

  // Over HTTP the engine judges the values; nothing is coerced here.
  auto over = client_.ApplySmartCAMOverride(base::Ctx(), kSession, MapOf(R"({"stickIndex":"bad","faces":[1,2.5]})"));
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ((*over)["received"]["action"], "override");
  // The text "bad" as stickIndex, which the gRPC road would refuse before sending, reaches the
  // engine unchanged.
  EXPECT_EQ((*over)["received"]["body"], Json::parse(R"({"stickIndex":"bad","faces":[1,2.5]})"));
}

TEST_F(SmartCamHTTPTest, RepliesOtherThanAPlanObjectAreErrors) {
  const std::string path = "/v1/process/fx-round-tube/smart-cam/override";
  struct Case {
    int status;
    const char* body;
    const char* error;  // prefix; empty: an empty plan
    int api_status = 0;
  };
  // Success means exactly status 200 with a JSON object. A 201 is an error even with a plan-like
  // body, null and [] are refused, and {} passes as an empty plan.
  const Case cases[] = {
      {200, "null", "smart-cam response decoded to empty JSON object"},
      {200, "{}", ""},
      {200, "[]", "failed to decode smart-cam response JSON: "},
      {200, "not json", "failed to decode smart-cam response JSON: invalid JSON"},
      {201, R"({"decisions":[]})", "", 201},
      {422, R"({"error":"feature is not a weld joint","code":"VALIDATION_FAILED"})", "feature is not a weld joint", 422},
  };
  for (const auto& c : cases) {
    AnswerNext("POST", path, c.status, c.body);
    auto got = client_.PostSmartCAMOverride(base::Ctx(), kSession, MapOf(R"({"featureID":"f1"})"));
    // Tested before the empty-error check, because the 201 row also has an empty prefix and would
    // otherwise be taken for an empty plan. An empty prefix matches whatever message comes back.
    if (c.api_status != 0) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(APIErrorOf(got.error()).StatusCode, c.api_status) << c.body;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      continue;
    }
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message();
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
}

TEST_F(SmartCamHTTPTest, EvictedSessionIsHydratedAndTheRequestReplayed) {
  ASSERT_TRUE(hydrator_->Persist(kSession));
  ASSERT_TRUE(engine_->sessions().Evict(kSession));
  auto plan = client_.PatchSmartCAMSettings(base::Ctx(), kSession, MapOf(R"({"gasMix":"air"})"));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(hydrator_->calls(), 1);
  // The refused post and its replay both count, and the echo below shows that the replay carried
  // the same body.
  EXPECT_EQ(Calls("POST", "/v1/process/fx-round-tube/smart-cam/settings"), 2);
  EXPECT_EQ((*plan)["received"]["body"], Json::parse(R"({"gasMix":"air"})"));
}

}  // namespace
}  // namespace spindrake::vexoapi::testing
