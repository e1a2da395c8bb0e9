// Profile, feature, bend, bend-mode and bender-die operations against the
// stand-in engine.

#include <gtest/gtest.h>

#include "standin_fixture.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;
using testing::APIErrorOf;

class FeatureOpsTest : public testing::StandinTest {};

TEST_F(FeatureOpsTest, FeatureIdsAreOnePathSegment) {
  ASSERT_TRUE(engine_->sessions().AddFromFixture("rect_tube", "job/7"));
  // The second feature of the fixture is renamed to an id with a slash and a blank, then the
  // changed session is written back to the engine.
  auto detail = engine_->sessions().Detail("job/7");
  (*detail)["solids"][0]["features"][1]["id"] = "cut/1 a";
  ASSERT_TRUE(engine_->sessions().Update("job/7", *detail));

  auto r = client_.UpdateFeature(base::Ctx(), "job/7", "cut/1 a", {{"enabled", false}, {"kerf_side", "inside"}});
  ASSERT_TRUE(r) << r.error().message();
  // Both ids are escaped separately: job/7 becomes job%2F7 and "cut/1 a" becomes cut%2F1%20a. Raw
  // slashes would add segments, and the engine would see another route.
  auto sent = Last("PUT", "/v1/process/job%2F7/feature/cut%2F1%20a");
  EXPECT_EQ(sent.body, R"({"enabled":false,"kerf_side":"inside"})");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(r->Feature.ID, "cut/1 a");
  EXPECT_FALSE(r->Feature.Enabled);
  EXPECT_EQ(r->SolidID, "solid-1");
  EXPECT_EQ(r->Stock.Profile, "Rectangular");
  ASSERT_TRUE(r->Features);
  // The reply holds the full list of four features, not just the one that was changed.
  EXPECT_EQ(r->Features->size(), 4u);
  EXPECT_EQ(r->Units, "mm");
  EXPECT_TRUE(r->Settings.is_object());

  auto missing = client_.UpdateFeature(base::Ctx(), "job/7", "nope", {{"enabled", true}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(APIErrorOf(missing.error()).StatusCode, 404);
  // The message here is the engine's error text alone; profile, bend and batch updates put their
  // operation and the status in front.
  EXPECT_EQ(missing.error().message(), "feature not found: nope");
}

TEST_F(FeatureOpsTest, UpdateProfileBodyAndFailures) {
  // An empty solid id is left out of the body, and the engine then answers with solid-1.
  auto r = client_.UpdateProfile(base::Ctx(), "fx-round-tube", "", "Rectangular");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Last("PUT", "/v1/process/fx-round-tube/profile").body, R"({"profile":"Rectangular"})");
  EXPECT_EQ(r->ID, "solid-1");
  EXPECT_EQ(r->Stock.Profile, "Rectangular");

  // Blanks are sent as given; the engine then knows no such solid.
  auto blank = client_.UpdateProfile(base::Ctx(), "fx-round-tube", "  ", "Round");
  ASSERT_FALSE(blank);
  EXPECT_EQ(Last("PUT", "/v1/process/fx-round-tube/profile").body, R"({"profile":"Round","solid_id":"  "})");
  // The text is made of the operation, the status and the raw body. The same body is also parsed,
  // so the code can be read without taking the message apart.
  EXPECT_EQ(blank.error().message(),
            R"(update profile error (404): {"code":"SOLID_NOT_FOUND","error":"solid not found"})");
  // The engine's status stays reachable for handlers to relay.
  EXPECT_EQ(APIErrorOf(blank.error()).StatusCode, 404);
  EXPECT_EQ(APIErrorOf(blank.error()).Code, "SOLID_NOT_FOUND");
}

TEST_F(FeatureOpsTest, UpdateBendByIndex) {
  auto r = client_.UpdateBend(base::Ctx(), "fx-bent-tube", 0, {{"slot_count", 6}, {"bridge_width_mm", 4.5}});
  ASSERT_TRUE(r) << r.error().message();
  // The keys go out sorted, not in the order given: bridge_width_mm comes before slot_count.
  EXPECT_EQ(Last("PUT", "/v1/process/fx-bent-tube/bend/0").body, R"({"bridge_width_mm":4.5,"slot_count":6})");
  EXPECT_EQ(r->Bend.ID, "bend-1");
  EXPECT_EQ(r->Bend.SlotCount, 6);
  EXPECT_DOUBLE_EQ(r->Bend.BridgeWidthMm, 4.5);
  EXPECT_EQ(r->SolidID, "solid-1");
  EXPECT_TRUE(r->Stock.IsBentTube);

  // There is no bend at index 9, which the engine reports and not the client. An empty set of
  // changes is sent as {} and not as null.
  auto missing = client_.UpdateBend(base::Ctx(), "fx-bent-tube", 9, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(Last("PUT", "/v1/process/fx-bent-tube/bend/9").body, "{}");
  EXPECT_TRUE(missing.error().message().starts_with("update bend error (404): ")) << missing.error().message();
  EXPECT_EQ(APIErrorOf(missing.error()).StatusCode, 404);
}

TEST_F(FeatureOpsTest, BatchUpdateFailuresKeepTheEngineStatus) {
  // Without feature_ids the engine refuses the batch with 422, and its validation messages arrive
  // as a list beside the text error.
  auto refused = client_.BatchUpdateFeatures(base::Ctx(), "fx-rect-tube", {{"enabled", false}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("batch update features error (422): {"))
      << refused.error().message();
  const APIError& e = APIErrorOf(refused.error());
  EXPECT_EQ(e.StatusCode, 422);
  EXPECT_EQ(e.ValidationErrors, std::vector<std::string>{"feature_ids must list at least one feature"});

  auto ok =
      client_.BatchUpdateFeatures(base::Ctx(), "fx-rect-tube", {{"feature_ids", {"f-hole-1"}}, {"enabled", false}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->UpdatedFeatureIDs, std::vector<std::string>{"f-hole-1"});

  // An evicted session whose hydration fails: the not-cached error is still
  // recognisable through the text error.
  ASSERT_TRUE(engine_->sessions().Evict("fx-rect-tube"));
  // With the hydration made to fail, the engine's 410 is what the operation turns into its error.
  hydrator_->fail_with = "no snapshot";
  auto gone = client_.BatchUpdateFeatures(base::Ctx(), "fx-rect-tube", {{"feature_ids", {"f-hole-1"}}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("batch update features error (410): ")) << gone.error().message();
  EXPECT_TRUE(IsSessionNotCachedError(gone.error()));
}

TEST_F(FeatureOpsTest, EvictedSessionIsHydratedOnceForAnEdit) {
  // Persisting gives the hydrator something to restore once the engine has dropped the session.
  ASSERT_TRUE(hydrator_->Persist("fx-bent-tube"));
  ASSERT_TRUE(engine_->sessions().Evict("fx-bent-tube"));
  auto r = client_.UpdateBend(base::Ctx(), "fx-bent-tube", 0, {{"slot_count", 5}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(hydrator_->calls(), 1);
  EXPECT_EQ(r->Bend.SlotCount, 5);
  // Two PUTs are sent but the first was refused with 410, so the edit takes effect once, on the
  // replay.
  EXPECT_EQ(Calls("PUT", "/v1/process/fx-bent-tube/bend/0"), 2);
}

TEST_F(FeatureOpsTest, UpdateBendMode) {
  BendModeUpdateRequest req;
  // Only the mode is set, and the body holds just that field.
  req.BendMode = "mandrel_bender";
  auto r = client_.UpdateBendMode(base::Ctx(), "fx-bent-tube", req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Last("PUT", "/v1/process/fx-bent-tube/bend-mode").body, R"({"bend_mode":"mandrel_bender"})");
  ASSERT_TRUE(r->Solids);
  EXPECT_EQ((*r->Solids)[0].Stock.BendMode, "mandrel_bender");

  BendModeUpdateRequest with_die;
  // Here the mode stays unset and a die is given instead; its id ends up as the selected die of
  // the solid.
  with_die.BenderDie.emplace();
  with_die.BenderDie->ID = "die-builtin-38-100";
  with_die.BenderDie->Name = "38";
  with_die.BenderDie->MandrelType = "ball";
  with_die.MarkBendLabels = true;
  r = client_.UpdateBendMode(base::Ctx(), "fx-bent-tube", with_die);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r->Solids)[0].Stock.SelectedDieID, "die-builtin-38-100");
  // The label flag is optional in the stock record, so the check asks for a value that is present
  // and true.
  EXPECT_EQ((*r->Solids)[0].Stock.MarkBendLabels, std::optional<bool>(true));

  BendModeUpdateRequest bad;
  bad.BendMode = "roll";
  auto refused = client_.UpdateBendMode(base::Ctx(), "fx-bent-tube", bad);
  ASSERT_FALSE(refused);
  const APIError& e = APIErrorOf(refused.error());
  EXPECT_EQ(e.StatusCode, 400);
  // The whole body is the message; nothing else is read from it.
  EXPECT_EQ(e.Message, R"({"code":"INVALID_REQUEST","error":"unknown bend mode: roll"})");
  // Code stays empty although the body contains one. UpdateProfile does fill it, so handlers
  // cannot rely on Code after a failed mode change.
  EXPECT_EQ(e.Code, "");
}

TEST_F(FeatureOpsTest, BenderDieLifecycle) {
  auto list = client_.ListBenderDies(base::Ctx());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Dies->size(), 1u);
  EXPECT_TRUE((*list->Dies)[0].IsBuiltIn);
  EXPECT_EQ((*list->Dies)[0].MandrelType, std::optional<std::string>("ball"));
  // The built-in die says nothing about a wiper die, and that is kept apart from an explicit
  // false, as the created die below shows.
  EXPECT_FALSE((*list->Dies)[0].WiperDieRequired.has_value());

  // Created answers 201.
  BenderDieUpsertRequest create;
  create.Name = "2in x 6 CLR";
  create.TubeSizeMm = 50.8;
  // False is set on purpose: it must appear in the body, while fields that were not touched are
  // left out.
  create.WiperDieRequired = false;
  auto created = client_.CreateBenderDie(base::Ctx(), create);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Last("POST", "/v1/bender-dies").body, R"({"name":"2in x 6 CLR","tube_size_mm":50.8,"wiper_die_required":false})");
  // The engine chooses the id; the update and delete steps below depend on it.
  const std::string id = created->Die.ID;
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(created->Die.WiperDieRequired, std::optional<bool>(false));

  // ... and 200 is accepted as well.
  AnswerNext("POST", "/v1/bender-dies", 200, R"({"die":{"id":"die-x","name":"x"}})");
  BenderDieUpsertRequest named;
  named.Name = "x";
  auto created200 = client_.CreateBenderDie(base::Ctx(), named);
  ASSERT_TRUE(created200) << created200.error().message();
  EXPECT_EQ(created200->Die.ID, "die-x");

  // An empty request is an empty object; the engine's refusal is its body.
  auto empty = client_.CreateBenderDie(base::Ctx(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(Last("POST", "/v1/bender-dies").body, "{}");
  EXPECT_EQ(APIErrorOf(empty.error()).StatusCode, 422);
  EXPECT_EQ(APIErrorOf(empty.error()).Message,
            R"({"code":"VALIDATION_FAILED","error":"name is required","validation_errors":["name must not be empty"]})");

  // Only the springback value is sent. The name checked afterwards shows that the engine keeps the
  // fields an update leaves out.
  BenderDieUpsertRequest springback;
  springback.SpringbackConstDeg = 2.5;
  auto updated = client_.UpdateBenderDie(base::Ctx(), id, springback);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_DOUBLE_EQ(updated->Die.SpringbackConstDeg, 2.5);
  EXPECT_EQ(updated->Die.Name, "2in x 6 CLR");

  // Update accepts 200 only.
  AnswerNext("PUT", "/v1/bender-dies/" + id, 201, R"({"die":{"id":"x"}})");
  // A success code other than 200 becomes an APIError as well, with 201 as its status and the
  // whole body as its message.
  auto update201 = client_.UpdateBenderDie(base::Ctx(), id, {});
  ASSERT_FALSE(update201);
  EXPECT_EQ(APIErrorOf(update201.error()).StatusCode, 201);
  EXPECT_EQ(APIErrorOf(update201.error()).Message, R"({"die":{"id":"x"}})");

  auto odd = client_.UpdateBenderDie(base::Ctx(), "a/b c", {});
  ASSERT_FALSE(odd);
  // The odd id is sent as one escaped segment, so the 404 concerns a die the engine does not know.
  EXPECT_EQ(Calls("PUT", "/v1/bender-dies/a%2Fb%20c"), 1);
  EXPECT_EQ(APIErrorOf(odd.error()).StatusCode, 404);

  auto deleted = client_.DeleteBenderDie(base::Ctx(), id);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(deleted->Deleted);
  AnswerNext("DELETE", "/v1/bender-dies/die-builtin-38-100", 204, "");
  auto delete204 = client_.DeleteBenderDie(base::Ctx(), "die-builtin-38-100");
  // Delete expects a 200 with a body, from which Deleted is read. A 204 has no body and is treated
  // as a failure.
  ASSERT_FALSE(delete204);
  EXPECT_EQ(APIErrorOf(delete204.error()).StatusCode, 204);
  // One die is left, the built-in one: the created die was deleted, and the canned answers for
  // die-x and for the 204 changed nothing in the engine.
  EXPECT_EQ(client_.ListBenderDies(base::Ctx())->Dies->size(), 1u);
}

}  // namespace
}  // namespace spindrake::vexoapi
