// Shop-configuration services that reach the engine, against the stand-in:
// die matching on a bend-mode change, and post-processor saves that the
// engine checks first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services.h"
#include "app/shop_services.h"
#include "engine_standin/standin.h"
#include "../shop_fixture.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_postprocessor.h"
#include "vexoapi/records_session.h"

namespace spindrake::app {
namespace {

constexpr const char* kShopToken = "services-test-token";
constexpr const char* kValidatePath = "/v1/post-processors/validate";

// Adds a running engine to the shared shop fixture. The base provides services_ and store_, and
// the Client override connects them to this engine, so the tests can compare what a service
// answered with what the engine was asked.
class EngineShopServicesTest : public testing::ShopServicesTest {
 protected:
  void SetUp() override {
    auto e = standin::EngineStandin::Start({.token = kShopToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    // The engine comes first because Client needs its address; the base setup may then ask for a
    // client at any point.
    ShopServicesTest::SetUp();
  }
  void TearDown() override {
    // The base lets go of its services before the engine they speak to disappears.
    ShopServicesTest::TearDown();
    engine_.reset();
  }
  std::shared_ptr<vexoapi::VexoClient> Client() override {
    return std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New(engine_->BaseURL(), kShopToken));
  }
  // Counts the requests for one method and path, which shows whether the engine was consulted at
  // all.
  int Calls(const std::string& method, const std::string& path) {
    return engine_->controls().CallCount(method, path);
  }

  std::unique_ptr<standin::EngineStandin> engine_;
};

// A bent round tube of 60 mm with one 100 mm bend, away from every die the
// store ships with.
std::string PutBentTube(standin::EngineStandin& engine) {
  // The fixture's session serves as a template. The copy gets an id of its own, so fx-bent-tube
  // stays as it was.
  auto detail = engine.sessions().Detail("fx-bent-tube");
  EXPECT_TRUE(detail.has_value());
  base::Json d = detail.value_or(base::Json::object());
  d["process_id"] = "bent-60";
  // A reference into d, so the two assignments below change the document that is then put into the
  // engine.
  auto& stock = d["solids"][0]["stock"];
  stock["od"] = 60.0;
  stock["bend_segments"][0]["bend_radius"] = 100.0;
  engine.sessions().Put("bent-60", d);
  return "bent-60";
}

TEST_F(EngineShopServicesTest, MandrelBenderPicksTheStoredDieThatFits) {
  const std::string session = PutBentTube(*engine_);
  const std::string path = "/v1/process/" + session + "/bend-mode";
  struct Case {
    std::string name;
    double tubeSize;
    double clr;
    std::string mode;
    bool byID;       // the request names the die without its record
    // Says whether the engine must receive die_id and bender_die; when false, neither may appear
    // in the request.
    bool wantDie;
  };
  // The pairs enclose each limit from both sides for the 60 mm tube with its 100 mm bend: a die of
  // 62.4 mm fits and one of 62.6 mm does not, a radius of 114 mm fits and one of 116 mm does not.
  // The last row would fail on both measures, yet its die is sent because the request names it.
  const std::vector<Case> cases = {
      {"tube 2.4 mm off", 62.4, 100, "mandrel_bender", false, true},
      {"tube 2.6 mm off", 62.6, 100, "mandrel_bender", false, false},
      {"radius 14 % off", 60, 114, "mandrel_bender", false, true},
      {"radius 16 % off", 60, 116, "mandrel_bender", false, false},
      {"mode in other letter case", 60, 100, "Mandrel_Bender", false, false},
      {"die named by id, other mode", 62.6, 300, "cut_and_bend", true, true},
  };
  // Each round stores one die and deletes it at its end. A die left over from an earlier row could
  // otherwise fit and be sent in place of the one under test.
  for (const auto& c : cases) {
    vexoapi::BenderDieUpsertRequest die;
    die.Name = "Die " + c.name;
    die.ProfileType = "round";
    die.TubeSizeMm = c.tubeSize;
    die.NominalCLRMm = c.clr;
    die.AchievedCLRMm = c.clr;
    die.ElongationFactor = 1.0;
    auto created = services_->bends.CreateBenderDie(die);
    ASSERT_TRUE(created.has_value()) << c.name << ": " << created.error().message();
    const std::string dieID = created->Die.ID;

    vexoapi::BendModeUpdateRequest req;
    req.SolidID = "solid-1";
    req.BendMode = c.mode;
    if (c.byID) {
      // The added blanks must not reach the engine: the request is later expected to carry the
      // bare id.
      req.DieID = " " + dieID + " ";
    }
    auto detail = services_->bends.UpdateBendMode(base::Ctx(), nullptr, session, req);
    // The stand-in knows the two modes in their own spelling only; what it
    // was sent is checked either way.
    ASSERT_TRUE(detail.has_value() || c.mode == "Mandrel_Bender") << c.name << ": " << detail.error().message();

    auto sent = engine_->controls().LastRequest("PUT", path);
    ASSERT_TRUE(sent.has_value()) << c.name;
    auto body = base::ParseJSON(sent->body);
    ASSERT_TRUE(body.has_value()) << c.name;
    if (c.wantDie) {
      // A missing member gives the default, which differs from the die's id, so the check fails
      // without throwing.
      EXPECT_EQ(body->value("die_id", ""), dieID) << c.name;
      ASSERT_TRUE(body->contains("bender_die")) << c.name;
      // The engine gets the whole record next to the id, also when the request named the die by id
      // alone.
      EXPECT_EQ((*body)["bender_die"].value("id", ""), dieID) << c.name;
      EXPECT_EQ((*body)["bender_die"].value("tube_size_mm", 0.0), c.tubeSize) << c.name;
    } else {
      // Without a fitting die the members are left out altogether; even a null would fail these
      // checks.
      EXPECT_FALSE(body->contains("die_id")) << c.name << ": " << sent->body;
      EXPECT_FALSE(body->contains("bender_die")) << c.name;
    }
    ASSERT_TRUE(services_->bends.DeleteBenderDie(dieID).has_value());
  }
}

TEST_F(EngineShopServicesTest, MandrelMatchingNeedsTheSessionDetail) {
  vexoapi::BendModeUpdateRequest req;
  req.BendMode = "mandrel_bender";
  // Matching needs the tube and bend sizes from the session's detail. When that cannot be fetched
  // the change is given up, with the failed step named at the front of the error.
  auto got = services_->bends.UpdateBendMode(base::Ctx(), nullptr, "no-such-session", req);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("fetch process detail for mandrel die matching: "))
      << got.error().message();
  // The mode change is not sent without its die; it stops before the PUT.
  EXPECT_EQ(Calls("PUT", "/v1/process/no-such-session/bend-mode"), 0);
}

TEST_F(EngineShopServicesTest, PostProcessorSavesRefusedBeforeTheEngineIsAsked) {
  auto list = store_->ListPostProcessors();
  ASSERT_TRUE(list.has_value());
  // The id is looked up in the store, so the test does not depend on which post-processors it
  // ships with.
  std::string builtIn;
  for (const auto& p : *list) {
    if (p.IsBuiltIn) {
      builtIn = p.ID;
      break;
    }
  }
  ASSERT_FALSE(builtIn.empty());
  const std::string source = "post = { id = \"fine_post\" }\n";

  // The script's header names the harmless fine_post, but the id given beside it is a built-in's.
  // The refusal shows that the given id goes before the header's and is compared without its
  // blanks.
  auto create = services_->postProcessors.CreatePostProcessor(Caller{base::Ctx()}, source, " " + builtIn + " ");
  ASSERT_FALSE(create.has_value());
  EXPECT_TRUE(base::Is(create.error(), shopconfig::ErrBuiltInPostProcessor));
  // The text is the specific message followed by that of the underlying error, and base::Is finds
  // that error through the wrapping.
  EXPECT_EQ(create.error().message(), "built-in post-processor \"" + builtIn +
                                          "\" cannot be modified: built-in post-processor cannot be modified or deleted");

  auto updateBuiltIn = services_->postProcessors.UpdatePostProcessor(Caller{base::Ctx()}, builtIn, source, "");
  ASSERT_FALSE(updateBuiltIn.has_value());
  EXPECT_TRUE(base::Is(updateBuiltIn.error(), shopconfig::ErrBuiltInPostProcessor));

  // An update does not create: an id that was never stored is reported as not found, although the
  // script itself is in order.
  auto unknown = services_->postProcessors.UpdatePostProcessor(Caller{base::Ctx()}, "never_stored", source, "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), shopconfig::ErrNotFound)) << unknown.error().message();

  // A blank id is an error and does not fall back to fine_post, which both the header and the last
  // argument offer.
  auto noID = services_->postProcessors.UpdatePostProcessor(Caller{base::Ctx()}, "  ", source, "fine_post");
  ASSERT_FALSE(noID.has_value());
  EXPECT_EQ(noID.error().message(), "post-processor id is required: post-processor validation error");

  // Covers the four refusals above together; each was decided from the ids and the store alone.
  EXPECT_EQ(Calls("POST", kValidatePath), 0);
}

TEST_F(EngineShopServicesTest, InvalidScriptGivesBothListsAndStoresNothing) {
  const std::string source =
      "post = { id = \"bad_post\" }\n"
      "--standin:error line 2: unexpected symbol\n"
      "--standin:error line 5: missing end\n"
      "--standin:warn on_footer is not defined\n";
  auto got = services_->postProcessors.CreatePostProcessor(Caller{base::Ctx()}, source, "");
  ASSERT_FALSE(got.has_value());
  // The typed error carries both lists, which the plain message cannot: that holds the first error
  // only.
  const auto* v = base::As<PostProcessorValidationError>(got.error());
  ASSERT_NE(v, nullptr) << got.error().message();
  EXPECT_EQ(v->ValidationErrors, (std::vector<std::string>{"line 2: unexpected symbol", "line 5: missing end"}));
  EXPECT_EQ(v->Warnings, (std::vector<std::string>{"on_footer is not defined"}));
  EXPECT_EQ(got.error().message(), "line 2: unexpected symbol");
  // The same error also counts as a general validation error, so a caller that knows only
  // ErrValidation still recognises it.
  EXPECT_TRUE(base::Is(got.error(), shopconfig::ErrValidation));
  EXPECT_EQ(Calls("POST", kValidatePath), 1);
  // The engine was asked once, and its refusal has to come before anything is written.
  EXPECT_FALSE(store_->HasCustomPostProcessors());
}

TEST_F(EngineShopServicesTest, ValidScriptIsStoredUnderItsHeaderID) {
  const std::string source = "post = { id = \"shop_post\", name = \"Shop post\" }\n";
  // With no id given beside the script, the one in its header is used, here shop_post, and the
  // name is read from there too.
  auto created = services_->postProcessors.CreatePostProcessor(Caller{base::Ctx()}, source, "");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->ID, "shop_post");
  EXPECT_EQ(created->Name, "Shop post");

  // The path id is in force on an update, whatever the body says.
  const std::string changed = "post = { id = \"shop_post\", name = \"Shop post 2\" }\n";
  // The last argument offers another id, but the result must keep the one from the path; otherwise
  // an update could move a script to a new id.
  auto updated = services_->postProcessors.UpdatePostProcessor(Caller{base::Ctx()}, "shop_post", changed, "ignored_id");
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->ID, "shop_post");
  auto stored = store_->GetPostProcessor("shop_post");
  ASSERT_TRUE(stored.has_value());
  // The stored source is the changed script in full, which shows that the update replaced the text
  // and not just the name.
  EXPECT_EQ(stored->Source, changed);

  // Without a body id and without one in the header there is nothing to store under.
  auto anonymous = services_->postProcessors.CreatePostProcessor(Caller{base::Ctx()}, "post = { name = \"x\" }\n", "");
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().message(),
            "post.id is required in Lua metadata or request payload: post-processor validation error");
}

TEST_F(EngineShopServicesTest, HeaderIDOfABuiltInIsRefusedByTheStore) {
  auto list = store_->ListPostProcessors();
  ASSERT_TRUE(list.has_value());
  std::string builtIn;
  for (const auto& p : *list) {
    if (p.IsBuiltIn) {
      builtIn = p.ID;
      break;
    }
  }
  // No id is given beside the script, so the built-in's id stands only in the header and the early
  // check on given ids does not catch it.
  auto got = services_->postProcessors.CreatePostProcessor(Caller{base::Ctx()}, "post = { id = \"" + builtIn + "\" }\n", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), shopconfig::ErrBuiltInPostProcessor)) << got.error().message();
  // One validation went out, unlike the refusals that need no engine: the script was checked first
  // and turned away afterwards.
  EXPECT_EQ(Calls("POST", kValidatePath), 1);
}

}  // namespace
}  // namespace spindrake::app
