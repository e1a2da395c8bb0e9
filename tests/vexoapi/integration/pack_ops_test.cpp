// Nesting pack operations against the stand-in engine: the request each
// one sends, the engine's pack after a change, and the plain refusals.

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "standin_fixture.h"
#include "vexoapi/records_pack.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;

// Sends nesting pack requests through client_ and checks both ends of each exchange: the request
// the engine recorded, fetched with Last by method and path, and the decoded pack or error. Most
// cases run against the engine's own sessions; AnswerNext replaces one reply where a chosen status
// or malformed body is needed. Changes stay in the engine's session, so within a test a later read
// or update depends on the ones before it and the steps can't be reordered freely.
class PackOpsTest : public testing::StandinTest {};

// The index goes into the query unchanged: -1 is neither clamped nor left out, and the client does
// not refuse it.
TEST_F(PackOpsTest, GetPackSendsTheStickIndexAsGiven) {
  auto pack = client_.GetPack(base::Ctx(), "fx-round-tube", -1);
  ASSERT_TRUE(pack) << pack.error().message();
  auto sent = Last("GET", "/v1/process/fx-round-tube/pack");
  EXPECT_EQ(sent.query, "stick_index=-1");
  EXPECT_TRUE(sent.body.empty());
  EXPECT_EQ(pack->ProcessID, "fx-round-tube");
  EXPECT_FALSE(pack->IsFlat);
  // Presence and size are asserted before front() is used, because front() on an empty vector is
  // undefined and would crash the run instead of failing one test.
  ASSERT_TRUE(pack->Parts && pack->Parts->size() == 1);
  EXPECT_EQ(pack->Parts->front().Profile, "Round");
  EXPECT_EQ(pack->Parts->front().Quantity, 1);
  ASSERT_TRUE(pack->Sticks && pack->Sticks->size() == 1);
  EXPECT_EQ(pack->ChuckDeadZoneMm, 40);
  EXPECT_TRUE(pack->Summary.IsValid);

  auto flat = client_.GetPack(base::Ctx(), "fx-flat-part", 3);
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(Last("GET", "/v1/process/fx-flat-part/pack").query, "stick_index=3");
  EXPECT_TRUE(flat->IsFlat);
  EXPECT_GT(flat->SheetWidth, 0);
  ASSERT_TRUE(flat->Sticks && !flat->Sticks->empty());
  EXPECT_TRUE(flat->Sticks->front().UsableRemnantRect.has_value());
}

// All four pack operations must report a refusal as prefix, status and untouched body, for example
// "get pack error (404): " followed by kBody. The body carries a code field like other engine
// errors, yet As<APIError> must still find nothing, so callers can't branch on StatusCode or Code
// here.
TEST_F(PackOpsTest, RefusalsArePlainErrorsWithStatusAndBody) {
  const char* kBody = R"({"error":"pack not found","code":"PACK_NOT_FOUND"})";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    // A std::function lets calls with different argument lists share one table. The lambdas
    // capture by reference, so id and the fixture must outlive the loop that runs them.
    std::function<base::Result<PackResponse>()> call;
    const char* prefix;
  };
  const std::string id = "fx-rect-tube";
  const Case cases[] = {
      {"get", "GET", "/v1/process/fx-rect-tube/pack", [&] { return client_.GetPack(base::Ctx(), id, 0); },
       "get pack error"},
      {"update", "PUT", "/v1/process/fx-rect-tube/pack",
       [&] { return client_.UpdatePack(base::Ctx(), id, 0, PackUpdateRequest{}); }, "update pack error"},
      {"select", "POST", "/v1/process/fx-rect-tube/pack/select-matching",
       [&] { return client_.SelectMatchingPack(base::Ctx(), id, "", 0); }, "select matching pack error"},
      {"clear", "POST", "/v1/process/fx-rect-tube/pack/clear", [&] { return client_.ClearPack(base::Ctx(), id, 0); },
       "clear pack error"},
  };
  for (const Case& c : cases) {
    // The answer is queued inside the loop, right before the call that uses it, so one case's
    // reply can't be taken by another.
    AnswerNext(c.method, c.path, 404, kBody);
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), std::string(c.prefix) + " (404): " + kBody) << c.name;
    EXPECT_EQ(base::As<APIError>(st.error()), nullptr) << c.name << ": must not be an APIError";
  }

  // A body that is not a pack is a decoding error, not a pack.
  AnswerNext("GET", "/v1/process/fx-rect-tube/pack", 200, R"({"total_sticks":"two"})");
  // The status is 200, but total_sticks holds a string where a number is needed, so decoding fails
  // and no half-filled pack is returned.
  EXPECT_FALSE(client_.GetPack(base::Ctx(), id, 0));
  // Only the first JSON value of a reply is read.
  AnswerNext("GET", "/v1/process/fx-rect-tube/pack", 200, R"({"process_id":"x"} trailing)");
  // The text after the closing brace is not valid JSON; the call still succeeds because decoding
  // stops at the end of the first object.
  auto first = client_.GetPack(base::Ctx(), id, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ProcessID, "x");
}

TEST_F(PackOpsTest, UpdateShowsInTheNextRead) {
  PackUpdateRequest up;
  // Zero is a real setting here, not "unset": the body check below requires "part_spacing":0 to be
  // sent.
  up.PartSpacing = 0;
  up.StockTubeLength = 2000;
  up.AutoTabSeams = true;
  // Enabled stays nullopt, so its key must be missing from the part object; sending false instead
  // would be a different request.
  up.Parts.push_back({.SolidID = "solid-1", .Enabled = std::nullopt, .Quantity = 3});
  auto changed = client_.UpdatePack(base::Ctx(), "fx-round-tube", 0, up);
  ASSERT_TRUE(changed) << changed.error().message();
  auto sent = Last("PUT", "/v1/process/fx-round-tube/pack");
  EXPECT_EQ(sent.query, "stick_index=0");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // The body is compared as text, which pins the key order as well as the absence of every field
  // that was not set.
  EXPECT_EQ(sent.body,
            R"({"auto_tab_seams":true,"part_spacing":0,"stock_tube_length":2000,)"
            R"("parts":[{"solid_id":"solid-1","quantity":3}]})");

  // The update named stick 0 and this read names stick 1, so ActiveStickIndex below must follow
  // the read rather than the earlier update.
  auto pack = client_.GetPack(base::Ctx(), "fx-round-tube", 1);
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_TRUE(pack->AutoTabSeams);
  EXPECT_EQ(pack->PartSpacing, 0);
  // The 2000 mm set above less the 40 mm chuck dead zone leaves 1960 mm. With zero spacing two
  // pieces take 1800 mm, and the 160 mm left can't hold a third, which opens the second stick.
  EXPECT_EQ(pack->StockTubeLength, 2000);
  EXPECT_EQ(pack->Parts->front().Quantity, 3);
  // Three 900 mm pieces on 1960 mm of cuttable stick: two sticks.
  EXPECT_EQ(pack->TotalSticks, 2);
  EXPECT_EQ(pack->ActiveStickIndex, 1);
  EXPECT_EQ(pack->Summary.TotalPieces, 3);

  // A manual placement, then a reset that drops it.
  PackUpdateRequest place;
  // EntryIndex counts from zero, so 1 is the entry read back as Entries->at(1) on stick 0. It
  // exists because the quantity of 3 set earlier puts more than one piece on that stick.
  PackEntryPlacementOverride manual;
  manual.EntryIndex = 1;
  manual.ManualX = 950.0;
  manual.IsFlippedX = true;
  place.EntryOverrides.push_back(manual);
  auto placed = client_.UpdatePack(base::Ctx(), "fx-round-tube", 0, place);
  ASSERT_TRUE(placed) << placed.error().message();
  // The reference points into placed, so placed must stay alive and unchanged while moved is used.
  const PackEntryDetail& moved = placed->Sticks->at(0).Entries->at(1);
  EXPECT_TRUE(moved.IsManuallyPlaced);
  EXPECT_TRUE(moved.IsFlippedX);
  EXPECT_EQ(moved.PackStartX, 950);
  EXPECT_TRUE(placed->Sticks->at(0).HasManualOverrides);
  PackUpdateRequest reset;
  // Only the layout is reset: entry 1 is still on the stick afterwards, but no longer marked as
  // manually placed.
  reset.ResetLayout = true;
  auto again = client_.UpdatePack(base::Ctx(), "fx-round-tube", 0, reset);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->Sticks->at(0).Entries->at(1).IsManuallyPlaced);

  // The engine's refusal of a bad value.
  PackUpdateRequest bad;
  // The client does not check the range; the negative spacing travels to the engine and comes back
  // as a 400 under the usual update prefix.
  bad.PartSpacing = -1;
  auto refused = client_.UpdatePack(base::Ctx(), "fx-round-tube", 0, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("update pack error (400): "));
}

TEST_F(PackOpsTest, SheetOutlineClearReachesTheEngine) {
  PackUpdateRequest set;
  // Four corners of an 800 by 600 sheet, without repeating the first point to close the outline,
  // so the reply must hold exactly four points.
  set.SheetBoundary = std::vector<RemnantPointDTO>{{0, 0}, {800, 0}, {800, 600}, {0, 600}};
  // The outer vector counts voids and the inner one points: this is one void of three points,
  // hence the expected size of 1.
  set.SheetVoids = std::vector<std::vector<RemnantPointDTO>>{{{100, 100}, {150, 100}, {150, 150}}};
  auto with = client_.UpdatePack(base::Ctx(), "fx-flat-part", 0, set);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->SheetBoundary.size(), 4u);
  EXPECT_EQ(with->SheetVoids.size(), 1u);

  // Leaving the outline absent keeps it.
  PackUpdateRequest other;
  // This update sets only the spacing, so the four outline points from the previous update must
  // survive it.
  other.PartSpacing = 5;
  auto kept = client_.UpdatePack(base::Ctx(), "fx-flat-part", 0, other);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->SheetBoundary.size(), 4u);

  // Present and empty clears it, over HTTP too.
  PackUpdateRequest clear;
  // Assigning an empty vector differs from never touching the field: it is sent as [] and erases
  // the outline, while an untouched field is left out of the body and changes nothing.
  clear.SheetBoundary = std::vector<RemnantPointDTO>{};
  clear.SheetVoids = std::vector<std::vector<RemnantPointDTO>>{};
  auto cleared = client_.UpdatePack(base::Ctx(), "fx-flat-part", 0, clear);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(Last("PUT", "/v1/process/fx-flat-part/pack").body, R"({"sheet_boundary":[],"sheet_voids":[]})");
  EXPECT_TRUE(cleared->SheetBoundary.empty());
  EXPECT_TRUE(cleared->SheetVoids.empty());
}

TEST_F(PackOpsTest, SelectMatchingAndClear) {
  ASSERT_TRUE(engine_->sessions().AddFromFixture("rect_tube", "mix"));
  auto detail = engine_->sessions().Detail("mix");
  // The second solid starts as a copy of the first and differs only in its id and outer size, so
  // that difference alone decides which part matches. Update must store the edited detail before
  // the client asks for a selection.
  Json other = (*detail)["solids"][0];
  other["id"] = "solid-2";
  other["stock"]["od_x"] = 60.0;
  (*detail)["solids"].push_back(other);
  ASSERT_TRUE(engine_->sessions().Update("mix", *detail));

  // Selecting solid-2 makes it active; solid-1 stays listed but is disabled, because its stock no
  // longer matches.
  auto sel = client_.SelectMatchingPack(base::Ctx(), "mix", "solid-2", 0);
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(Last("POST", "/v1/process/mix/pack/select-matching").body, R"({"solid_id":"solid-2"})");
  EXPECT_EQ(sel->ActiveSolidID.value_or(""), "solid-2");
  ASSERT_EQ(sel->Parts->size(), 2u);
  EXPECT_FALSE(sel->Parts->at(0).MatchesActive);
  EXPECT_FALSE(sel->Parts->at(0).Enabled);
  EXPECT_TRUE(sel->Parts->at(1).MatchesActive);

  // Empty: {}; blanks: sent as they are (and the engine knows no such solid).
  ASSERT_TRUE(client_.SelectMatchingPack(base::Ctx(), "mix", "", 0));
  EXPECT_EQ(Last("POST", "/v1/process/mix/pack/select-matching").body, "{}");
  auto blanks = client_.SelectMatchingPack(base::Ctx(), "mix", "  ", 0);
  EXPECT_EQ(Last("POST", "/v1/process/mix/pack/select-matching").body, R"({"solid_id":"  "})");
  ASSERT_FALSE(blanks);
  EXPECT_TRUE(blanks.error().message().starts_with("select matching pack error (404): "));

  // Clearing is a POST without a body, so no Content-Type may be sent either; the stick index
  // still travels in the query.
  auto cleared = client_.ClearPack(base::Ctx(), "mix", 2);
  ASSERT_TRUE(cleared) << cleared.error().message();
  auto sent = Last("POST", "/v1/process/mix/pack/clear");
  EXPECT_EQ(sent.query, "stick_index=2");
  EXPECT_TRUE(sent.body.empty());
  EXPECT_EQ(sent.Header("Content-Type"), "");
  EXPECT_FALSE(cleared->ActiveSolidID.has_value());
  // An emptied pack is a successful reply with no sticks and an invalid summary, so callers must
  // look at the summary and not only at the result.
  EXPECT_EQ(cleared->TotalSticks, 0);
  EXPECT_FALSE(cleared->Summary.IsValid);
}

TEST_F(PackOpsTest, ProcessIdIsOnePathSegmentAndTheQueryStaysAlone) {
  // The id holds the characters that would break a path: an unescaped slash would add a segment
  // and a question mark would start the query early. They travel as %2F and %3F, the space as %20,
  // and the reply carries the plain id again.
  ASSERT_TRUE(engine_->sessions().AddFromFixture("round_tube", "a/b?c d"));
  auto pack = client_.GetPack(base::Ctx(), "a/b?c d", 0);
  ASSERT_TRUE(pack) << pack.error().message();
  auto sent = Last("GET", "/v1/process/a%2Fb%3Fc%20d/pack");
  EXPECT_EQ(sent.query, "stick_index=0");
  EXPECT_EQ(pack->ProcessID, "a/b?c d");
}

TEST_F(PackOpsTest, EvictedSessionIsHydratedAndTheChangeReplayed) {
  // Persist comes before Evict so that the hydrator has a saved copy to restore the session from.
  ASSERT_TRUE(hydrator_->Persist("fx-round-tube"));
  ASSERT_TRUE(engine_->sessions().Evict("fx-round-tube"));
  PackUpdateRequest up;
  up.PartSpacing = 7;
  auto pack = client_.UpdatePack(base::Ctx(), "fx-round-tube", 0, up);
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->PartSpacing, 7);
  // The first PUT finds the session evicted; after hydration the same change is sent once more,
  // which makes two. The spacing of 7 in the reply shows that the repeat carried the original
  // body.
  EXPECT_EQ(Calls("PUT", "/v1/process/fx-round-tube/pack"), 2);
}

}  // namespace
}  // namespace spindrake::vexoapi
