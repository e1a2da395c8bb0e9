// The shop-suite services against the stand-in engine: the BOM CSV apply,
// the stock-metrics backfill of stored manual items, quotes, the shop
// traveler and a batch export whose archive carries the traveler.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <numbers>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../shoppdf/fixtures.h"
#include "../shop_fixture.h"
#include "app/services.h"
#include "base/files.h"
#include "base/json.h"
#include "base/zip.h"
#include "engine_standin/standin.h"
#include "support/standin_client.h"
#include "vexoapi/client.h"
#include "vexoapi/records_pack.h"

namespace spindrake::app {
namespace {

using base::Json;

constexpr const char* kSuiteToken = "shop-suite-token";
constexpr const char* kSuiteSession = "suite-mix";
// These paths spell out the session id, so they have to change together with kSuiteSession. A path
// left behind would count zero calls, and the checks that expect zero would go on passing without
// testing anything.
constexpr const char* kPackPath = "/v1/process/suite-mix/pack";
constexpr const char* kSettingsPath = "/v1/process/suite-mix/settings";
constexpr const char* kMetricsPath = "/v1/geometry/stock-metrics";

// Two round tubes of one size and a flat plate: two profile groups.
Json SuiteSession() {
  // The tests lean on these ids and sizes. The tubes differ only in id and length, so they share
  // one profile group, while the plate makes the second; a traveler therefore has two profiles.
  // Changing a section here changes those counts.
  return {{"process_id", kSuiteSession},
          {"status", "completed"},
          {"units", "mm"},
          {"settings", {{"material", "Mild Steel"}}},
          {"solids",
           {testsupport::RoundTubeSolid("tube-a", 2000, testsupport::HoleFeatures()),
            testsupport::RoundTubeSolid("tube-b", 1500, testsupport::HoleFeatures()),
            {{"id", "plate"},
             {"name", "Base plate"},
             {"stock", {{"profile", "Flat"}, {"thickness", 3.0}, {"length", 500.0}, {"od_x", 400.0}}}}}}};
}

// NetVolumeMm3 is left at its default, which is how the backfill recognises an item that still
// lacks metrics. A test that wants a filled item sets that field itself, and passing nullopt as
// the label gives an item with no profile to measure.
shopsuite::ManualBOMLineItem Manual(std::string name, std::optional<std::string> label) {
  shopsuite::ManualBOMLineItem item;
  item.PartName = std::move(name);
  item.Quantity = 2;
  item.ProfileLabel = std::move(label);
  return item;
}

class ShopSuiteServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start(kSuiteToken, false));
    engine_ = &standin_.engine();
    engine_->sessions().Put(kSuiteSession, SuiteSession());
    // The process id keeps test binaries that run side by side apart, and the test name does the
    // same for tests within one process. Removing the folder first clears what a crashed run with
    // the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("shop_suite_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    client_ = std::make_shared<vexoapi::VexoClient>(standin_.client());
    // The rates folder lies inside dir_, where PlantBrokenLogo later swaps the logo file. Errors
    // the services swallow go to reports_, which is the one place a test can see them.
    services_ = Services::NewServices(
        {.client = client_, .shopRateDataDir = (dir_ / "rates").string(), .onError = reports_.Sink()});
  }
  void TearDown() override {
    // The fixture lets go of the services before the folder they were given is deleted.
    services_.reset();
    std::filesystem::remove_all(dir_);
  }

  int Calls(const std::string& method, const std::string& path) {
    return engine_->controls().CallCount(method, path);
  }
  // Adds up the pack update, the settings update, the metrics request and the session read. A sum
  // of 0 therefore means that not even the session was looked up; reads of the pack are not
  // counted.
  int EngineCalls() {
    return Calls("PUT", kPackPath) + Calls("PUT", kSettingsPath) + Calls("POST", kMetricsPath) +
           Calls("GET", std::string("/v1/process/") + kSuiteSession);
  }
  // A missing request fails the test but does not stop it: the body falls back to an empty object,
  // so a lookup such as ["parts"] yields null and the caller's comparison fails too.
  Json LastBody(const std::string& method, const std::string& path) {
    auto r = engine_->controls().LastRequest(method, path);
    EXPECT_TRUE(r) << "no " << method << " " << path;
    auto j = base::ParseJSON(r ? r->body : "{}");
    return j ? *j : Json::object();
  }
  // Reads the active solid from the engine itself, not from anything the services remember. The
  // empty string stands for both a pack without an active solid and a failed read, but the failed
  // read also marks the test as failed.
  std::string ActiveGroup() {
    auto pack = client_->GetPack(base::Ctx(), kSuiteSession, 0);
    EXPECT_TRUE(pack) << (pack ? "" : pack.error().message());
    return pack ? pack->ActiveSolidID.value_or("") : "";
  }
  // A logo no document can draw (its signature is PNG, its data cut short),
  // as an earlier version stored it: uploads refuse it now.
  void PlantBrokenLogo() {
    const std::string png = shoppdf::testing::SolidPNG(40, 20, {200, 30, 30});
    // The shortened image is refused on upload, so it cannot be planted that way. The whole image
    // is saved first to make the letterhead claim a logo, and then the file is overwritten on
    // disk, which leaves HasLogo true over data that does not decode.
    EXPECT_FALSE(services_->shopSuite.SaveShopLogo(png.substr(0, png.size() / 2)));
    auto saved = services_->shopSuite.SaveShopLogo(png);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(saved->HasLogo);
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "rates" / "shop_logo.png", png.substr(0, png.size() / 2), 0644));
  }

  testsupport::StandinWithClient standin_;
  standin::EngineStandin* engine_ = nullptr;
  std::filesystem::path dir_;
  std::shared_ptr<vexoapi::VexoClient> client_;
  testing::ReportLog reports_;
  std::shared_ptr<Services> services_;
};

// Builds a row with no part name, price or label; tests of non_cad rows fill those in afterwards.
// The empty material and absent thickness defaults matter, since a mapped row that carries either
// one leads to a settings update.
BOMCSVApplyRow Row(std::string action, std::string solid, std::int64_t qty, std::string material = "",
                   std::optional<double> thickness = std::nullopt) {
  BOMCSVApplyRow r;
  r.Action = std::move(action);
  r.SolidID = std::move(solid);
  r.Quantity = qty;
  r.Material = std::move(material);
  r.ThicknessMM = thickness;
  return r;
}

// Solid ids are trimmed before they are summed, so " tube-a " with 2 and "tube-a" with 3 become
// one entry of 5. The rows with action "skip" and with no action add nothing, although both have a
// quantity of 9. The solids come out in the order in which they first appear.
TEST_F(ShopSuiteServices, ApplySumsMappedQuantitiesIntoOnePackUpdate) {
  auto applied = services_->shopSuite.ApplyBOMCSV(base::Ctx::Background(), nullptr, kSuiteSession,
                                        {Row("map", " tube-a ", 2), Row("skip", "tube-b", 9), Row("", "plate", 9),
                                         Row("map", "tube-a", 3), Row("map", "plate", 1)},
                                        true);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->AppliedSolids, (std::vector<std::string>{"tube-a", "plate"}));
  EXPECT_EQ(applied->UpdatedQuantities, (std::map<std::string, std::int64_t>{{"tube-a", 5}, {"plate", 1}}));
  EXPECT_FALSE(applied->Warnings);
  EXPECT_EQ(Calls("PUT", kPackPath), 1);
  // No mapped row names a material or thickness, so the settings are left alone instead of being
  // sent an empty update.
  EXPECT_EQ(Calls("PUT", kSettingsPath), 0);
  Json parts = LastBody("PUT", kPackPath)["parts"];
  EXPECT_EQ(parts, Json::parse(R"([{"solid_id":"tube-a","enabled":true,"quantity":5},
                                   {"solid_id":"plate","enabled":true,"quantity":1}])"));
  EXPECT_EQ(LastBody("PUT", kPackPath).size(), 1u) << "only the parts are sent";
}

TEST_F(ShopSuiteServices, ApplyWarnsAboutMixedMaterialsAndThicknesses) {
  // The settings field is the whole body expected at the settings path, so a stray extra key fails
  // the case as well.
  struct Case {
    std::string name;
    std::vector<BOMCSVApplyRow> rows;
    Json settings;
    std::vector<std::string> warnings;
  };
  // The last usable value wins: thicknesses 3, 4 and 0 apply 4, because 0 counts as not given. Two
  // thicknesses are the same when they agree to four decimals, so 3 and 3.00001 raise no warning,
  // yet 3.00001 is what gets sent. Messages show three significant digits; 3.175 is stored as a
  // double slightly below that value and so prints as 3.17, while the applied number keeps its
  // full precision.
  const std::vector<Case> cases = {
      {"three materials, two distinct",
       {Row("map", "tube-a", 1, "S355"), Row("map", "tube-b", 1, " S235 "), Row("map", "plate", 1, "S355")},
       {{"material", "S355"}},
       {"Multiple distinct materials (S355, S235) found across mapped rows; applied \"S355\" to session settings."}},
      {"thicknesses equal to four decimals",
       {Row("map", "tube-a", 1, "", 3), Row("map", "tube-b", 1, "", 3.00001)},
       {{"wall_thickness", 3.00001}},
       {}},
      {"two thicknesses",
       {Row("map", "tube-a", 1, "", 3), Row("map", "tube-b", 1, "", 4), Row("map", "plate", 1, "", 0)},
       {{"wall_thickness", 4}},
       {"Multiple distinct thicknesses (3mm, 4mm) found across mapped rows; applied 4mm to session settings."}},
      {"a fraction in three digits",
       {Row("map", "tube-a", 1, "", 3.175), Row("map", "tube-b", 1, "", 12.7)},
       {{"wall_thickness", 12.7}},
       {"Multiple distinct thicknesses (3.17mm, 12.7mm) found across mapped rows; applied 12.7mm to session "
        "settings."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is shared by the cases, so the call record is cleared to make the count of one
    // below belong to this case alone.
    engine_->controls().Reset();
    auto applied = services_->shopSuite.ApplyBOMCSV(base::Ctx::Background(), nullptr, kSuiteSession, c.rows, true);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->Warnings.value_or(std::vector<std::string>{}), c.warnings);
    // Without warnings the optional is absent, not an empty list. The line above cannot tell the
    // two apart, because value_or turns both into an empty vector.
    EXPECT_EQ(applied->Warnings.has_value(), !c.warnings.empty());
    ASSERT_EQ(Calls("PUT", kSettingsPath), 1);
    EXPECT_EQ(LastBody("PUT", kSettingsPath), c.settings);
  }
}

TEST_F(ShopSuiteServices, StrictApplyRefusesBadRowsBeforeAnyEngineCall) {
  // A list is stored beforehand because a successful apply replaces it. The strict check has to
  // come before that write as well as before the engine calls.
  ASSERT_TRUE(services_->stores.ManualBOM()->Set(kSuiteSession, {Manual("kept", "Round tube")}));
  engine_->controls().Reset();
  struct Case {
    std::string name;
    BOMCSVApplyRow bad;
    std::string message;
  };
  // The quantity is valid and the name is only spaces, so the refusal can come from nothing but
  // the name, which is trimmed before it is tested.
  BOMCSVApplyRow noName = Row("non_cad", "", 1);
  noName.PartName = "  ";
  // Row numbers in the messages count from zero: the bad row is put third in the request below and
  // is reported as "Row 2". Actions are compared with their case, so "Map" is unsupported and does
  // not pass for "map".
  const std::vector<Case> cases = {
      {"capital action", Row("Map", "tube-a", 1),
       "invalid BOM CSV row: Row 2 has unsupported action \"Map\""},
      {"map without quantity", Row("map", "tube-a", 0),
       "invalid BOM CSV row: Row 2 with action 'map' requires solid_id and positive quantity"},
      {"map without solid", Row("map", " ", 3),
       "invalid BOM CSV row: Row 2 with action 'map' requires solid_id and positive quantity"},
      {"non_cad without name", noName,
       "invalid BOM CSV row: Row 2 with action 'non_cad' requires part_name and positive quantity"},
  };
  BOMCSVApplyRow bolt = Row("non_cad", "", 4);
  bolt.PartName = "Bolt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Good rows stand on both sides of the bad one. A mapping done row by row would have reached
    // the engine for tube-a before it met the error.
    auto applied = services_->shopSuite.ApplyBOMCSV(base::Ctx::Background(), nullptr, kSuiteSession,
                                          {Row("map", "tube-a", 2), bolt, c.bad, Row("map", "plate", 1)}, true);
    ASSERT_FALSE(applied);
    // Callers tell this error apart by its kind, while the text is meant for the user, so both are
    // pinned.
    EXPECT_TRUE(base::Is(applied.error(), ErrInvalidBOMCSVRow));
    EXPECT_EQ(applied.error().message(), c.message);
    EXPECT_EQ(EngineCalls(), 0);
    ASSERT_EQ(services_->stores.ManualBOM()->Get(kSuiteSession).size(), 1u);
  }
  // Without strict mode the bad row is passed over.
  auto lenient = services_->shopSuite.ApplyBOMCSV(base::Ctx::Background(), nullptr, kSuiteSession,
                                        {Row("Map", "tube-a", 1), Row("map", "plate", 1)}, false);
  ASSERT_TRUE(lenient) << lenient.error().message();
  // Only the plate is applied: the row with "Map" is dropped whole, and its solid gets no
  // quantity.
  EXPECT_EQ(lenient->AppliedSolids, std::vector<std::string>{"plate"});
}

TEST_F(ShopSuiteServices, ApplyMakesNonCADRowsTheManualList) {
  // This item must be gone afterwards, since the non_cad rows replace the stored list and are not
  // added to it.
  ASSERT_TRUE(services_->stores.ManualBOM()->Set(kSuiteSession, {Manual("old", std::nullopt)}));
  BOMCSVApplyRow frame = Row("non_cad", "", 3, " S235 ", 2.5);
  frame.PartName = " Frame rail ";
  // A unit price of 0 counts as not given, so the unit cost of 12.5 takes its place. The bolt
  // below has a price of 0.4, which is kept although its cost is 9.
  frame.UnitPrice = 0;
  frame.UnitCost = 12.5;
  frame.ProfileLabel = " Square tube 40x40 ";
  frame.Notes = "  ";
  BOMCSVApplyRow bolt = Row("non_cad", "", 8);
  bolt.PartName = "Bolt";
  bolt.UnitPrice = 0.4;
  bolt.UnitCost = 9;
  // A label or note of nothing but spaces ends up absent, not as an empty string. For the label
  // this also keeps the bolt out of the metrics request.
  bolt.ProfileLabel = "  ";
  auto applied = services_->shopSuite.ApplyBOMCSV(base::Ctx::Background(), nullptr, kSuiteSession, {frame, bolt}, true);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->AppliedSolids.empty());
  // There are no mapped rows, so no pack update goes out; an empty parts list is not sent.
  EXPECT_EQ(Calls("PUT", kPackPath), 0);
  ASSERT_EQ(applied->ManualItemsCount, 2);
  ASSERT_EQ(applied->ManualItems.size(), 2u);
  const auto& f = applied->ManualItems[0];
  EXPECT_EQ(f.PartName, "Frame rail");
  EXPECT_EQ(f.Material, "S235");
  EXPECT_EQ(f.ThicknessMm, 2.5);
  EXPECT_EQ(f.ProfileLabel, "Square tube 40x40");
  EXPECT_FALSE(f.Notes);
  EXPECT_EQ(f.UnitPrice, 12.5);
  EXPECT_FALSE(f.ID.empty());
  EXPECT_GT(f.NetVolumeMm3, 0) << "metrics asked for the profiled item";
  const auto& b = applied->ManualItems[1];
  EXPECT_EQ(b.UnitPrice, 0.4);
  EXPECT_FALSE(b.ProfileLabel);
  EXPECT_EQ(b.NetVolumeMm3, 0);
  // Only the profiled item was sent, as rectangular stock with its wall.
  Json sent = LastBody("POST", kMetricsPath)["items"];
  ASSERT_EQ(sent.size(), 1u);
  // The label "Square tube 40x40" is turned into the engine's profile name, and the wall comes
  // from the row's own thickness of 2.5. The rows here carry no length, so 0 is sent.
  EXPECT_EQ(sent[0]["profile"], "rectangular");
  EXPECT_EQ(sent[0]["wall_thickness_mm"], 2.5);
  EXPECT_EQ(sent[0]["length_mm"], 0);
  EXPECT_EQ(services_->stores.ManualBOM()->Get(kSuiteSession).size(), 2u);

  // Rows that are all skipped clear the list and send nothing.
  engine_->controls().Reset();
  auto skipped = services_->shopSuite.ApplyBOMCSV(base::Ctx::Background(), nullptr, kSuiteSession,
                                        {Row("skip", "tube-a", 1), Row("", "", 0)}, true);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_TRUE(skipped->AppliedSolids.empty());
  EXPECT_TRUE(skipped->UpdatedQuantities.empty());
  EXPECT_FALSE(skipped->Warnings);
  EXPECT_EQ(skipped->ManualItemsCount, 0);
  EXPECT_TRUE(services_->stores.ManualBOM()->Get(kSuiteSession).empty());
  // This sum includes the metrics request: with the manual list empty there is nothing to measure,
  // so that call is left out too.
  EXPECT_EQ(EngineCalls(), 0);
}

TEST_F(ShopSuiteServices, PreviewMatchesRowsAgainstTheSessionSolids) {
  // The CSV says 3mm while the solid measures 3.175, and the row is still matched to tube-a. The
  // Bracket row has an empty thickness cell and no counterpart in the session; it stays in the
  // preview with an empty matched id instead of being dropped.
  auto preview = services_->shopSuite.PreviewBOMCSV(Caller{base::Ctx::Background()}, kSuiteSession,
                                          "Part Name,Qty,Thickness\nTube tube-a,4,3mm\nBracket,2,\n");
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->ProcessID, kSuiteSession);
  EXPECT_EQ(preview->Headers, (std::vector<std::string>{"Part Name", "Qty", "Thickness"}));
  const auto& solids = preview->Rows.Solids();
  ASSERT_EQ(solids.size(), 3u);
  EXPECT_EQ(solids[0].ThicknessMm, 3.175);
  EXPECT_EQ(solids[0].Profile, "Round");
  const auto& rows = preview->Rows.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Row->PartName, "Tube tube-a");
  EXPECT_EQ(rows[0].Match->MatchedSolidID, "tube-a");
  EXPECT_EQ(rows[0].SuggestedAction, "map");
  EXPECT_EQ(rows[1].Match->MatchedSolidID, "");

  auto unknown = services_->shopSuite.PreviewBOMCSV(Caller{base::Ctx::Background()}, "no-such", "Part,Qty\nA,1\n");
  EXPECT_FALSE(unknown);
  auto empty = services_->shopSuite.PreviewBOMCSV(Caller{base::Ctx::Background()}, kSuiteSession, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), shopsuite::ErrCSVInputEmpty));
}

// Listing one process fills in the metrics of the stored lists of the others too, in a single
// request. Because the lists can change while that request is under way, the results have to be
// merged into what is stored when the answer arrives, not written back from the copy taken at the
// start.
TEST_F(ShopSuiteServices, BackfillBatchesAllProcessesAndRevivesNothing) {
  auto store = services_->stores.ManualBOM();
  shopsuite::ManualBOMLineItem done = Manual("done", "Round tube");
  done.NetVolumeMm3 = 5;
  // The three items cover the three outcomes: the angle lacks metrics and is sent, the filled one
  // is passed over, and the beam has a label that maps to no known profile. With the pipe and the
  // plate of the other processes, three items go out.
  ASSERT_TRUE(store->Set("p1", {Manual("angle", "Angle 50x50"), done, Manual("beam", "W8x31 beam")}));
  ASSERT_TRUE(store->Set("p2", {Manual("pipe", "Pipe 2in")}));
  ASSERT_TRUE(store->Set("p3", {Manual("plate", "Plate 10mm")}));

  // The engine answers slowly; meanwhile p2's list is cleared and p3's replaced.
  standin::Fault slow;
  slow.method = "POST";
  slow.path = kMetricsPath;
  // The delay keeps the answer back long enough for the two list changes below to land between the
  // request and the merge.
  slow.delay = std::chrono::milliseconds(600);
  engine_->controls().AddFault(slow);
  // The listing blocks until the engine answers, so it runs on its own thread while the test
  // changes the store from this one.
  auto listed = std::async(std::launch::async, [&] {
    return services_->shopSuite.ListManualBOMItems(Caller{base::Ctx::Background()}, "p1");
  });
  // The call is at the engine before the lists change.
  for (int i = 0; i < 1000 && Calls("POST", kMetricsPath) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Calls("POST", kMetricsPath), 1);
  store->Clear("p2");
  // The new item has the same label as the old one and takes its place in the list, so a merge by
  // label or position would wrongly fill it.
  ASSERT_TRUE(store->Set("p3", {Manual("new plate", "Plate 10mm")}));
  auto p1 = listed.get();

  EXPECT_EQ(Calls("POST", kMetricsPath), 1);
  EXPECT_EQ(LastBody("POST", kMetricsPath)["items"].size(), 3u) << "angle, pipe and plate in one call";
  ASSERT_EQ(p1.size(), 3u);
  EXPECT_GT(p1[0].NetVolumeMm3, 0);
  EXPECT_EQ(p1[1].NetVolumeMm3, 5) << "filled items are not asked again";
  EXPECT_EQ(p1[2].NetVolumeMm3, 0) << "an unknown profile is never sent";
  EXPECT_TRUE(store->Get("p2").empty());
  // Get returns an empty list for a missing process as well, so the snapshot is what shows that no
  // empty entry was put back for p2.
  EXPECT_EQ(store->SnapshotAll().count("p2"), 0u);
  auto p3 = store->Get("p3");
  ASSERT_EQ(p3.size(), 1u);
  EXPECT_EQ(p3[0].PartName, "new plate");
  EXPECT_EQ(p3[0].NetVolumeMm3, 0) << "metrics asked for the old item stay off the new one";

  // The next backfill asks only for what still lacks metrics.
  engine_->controls().Reset();
  (void)services_->shopSuite.ListManualBOMItems(Caller{base::Ctx::Background()}, "p1");
  // The one item is the new plate of p3, although p1 is the list being asked for. The beam still
  // has no metrics but cannot be sent.
  EXPECT_EQ(LastBody("POST", kMetricsPath)["items"].size(), 1u);
  engine_->controls().Reset();
  (void)services_->shopSuite.ListManualBOMItems(Caller{base::Ctx::Background()}, "p1");
  // Once the plate is filled only the beam is left without metrics, and an item that cannot be
  // sent must not cause an empty request at each listing.
  EXPECT_EQ(Calls("POST", kMetricsPath), 0);
}

// The listing has no way to return an error, so a failed metrics call shows up in two ways: the
// stored item comes back with its volume still 0, and one report names the backfill.
TEST_F(ShopSuiteServices, BackfillFailureIsReportedAndChangesNothing) {
  ASSERT_TRUE(services_->stores.ManualBOM()->Set("p1", {Manual("pipe", "Pipe")}));
  standin::Fault fail;
  fail.method = "POST";
  fail.path = kMetricsPath;
  fail.status = 500;
  fail.body = R"({"error":"geometry offline"})";
  engine_->controls().AddFault(fail);
  auto items = services_->shopSuite.ListManualBOMItems(Caller{base::Ctx::Background()}, "p1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].NetVolumeMm3, 0);
  EXPECT_EQ(reports_.Tags(), std::vector<std::string>{"manual_bom:backfill_stock_metrics"});
}

TEST_F(ShopSuiteServices, QuoteOfTheSessionWithTheDefaultCard) {
  // The process id and the weight unit carry spaces to show that both are trimmed. The rate card
  // does not exist, which is not an error: the quote falls back to the card that an empty id
  // selects.
  JobQuoteRequest req;
  req.ProcessID = std::string(" ") + kSuiteSession + " ";
  req.RateCardID = "no-such-card";
  req.CustomerName = "ACME";
  req.WeightUnitOverride = " lb ";
  auto quote = services_->shopSuite.CalculateJobQuote(Caller{base::Ctx::Background()}, req);
  ASSERT_TRUE(quote) << quote.error().message();
  ASSERT_TRUE(quote->RateStore);
  EXPECT_EQ(quote->Quote.RateCardName, quote->RateStore->RateCard("").Name);
  EXPECT_EQ(quote->Quote.WeightUnit, "lb");
  EXPECT_EQ(quote->Quote.CustomerName, "ACME");
  EXPECT_TRUE(quote->Quote.CreatedAtISO.ends_with("Z")) << quote->Quote.CreatedAtISO;
  EXPECT_GT(quote->Quote.GrandTotal.cents, 0);

  // The same request can be rendered directly. The tag passed here is the name under which trouble
  // with the logo is reported.
  auto pdf = services_->shopSuite.RenderQuotePDF(Caller{base::Ctx::Background()}, "quote:logo", req);
  ASSERT_TRUE(pdf.Status) << pdf.Status.error().message();
  EXPECT_TRUE(pdf.PDF.starts_with("%PDF-"));
}

// The headache-rack sample as the engine measures it: every part weighs
// what its section and length give, and a longer part costs more.
TEST_F(ShopSuiteServices, AQuoteOfTheHeadacheRackWeighsItsParts) {
  ASSERT_TRUE(engine_->sessions().AddFromFixture("example_headache_rack", "rack"));
  JobQuoteRequest req;
  req.ProcessID = "rack";
  auto quote = services_->shopSuite.CalculateJobQuote(Caller{base::Ctx::Background()}, req);
  ASSERT_TRUE(quote) << quote.error().message();
  const auto& q = quote->Quote;
  EXPECT_GT(q.MaterialCost.cents, 0);
  EXPECT_GT(q.NetWeightKg, 0);
  EXPECT_GE(q.GrossWeightKg, q.NetWeightKg);
  // Keyed by part name, so lines that share a name would collapse into the last one; the three
  // names looked up below have to be unique in the sample.
  std::map<std::string, shopsuite::QuoteLineItem> lines;
  for (const auto& line : q.LineItems) {
    lines[line.PartName] = line;
  }
  // Checked before the lookups because operator[] on a map inserts an empty line for a missing
  // name, which would give weights of 0 and a division by zero in the ratio.
  ASSERT_TRUE(lines.contains("Post left") && lines.contains("Top rail") && lines.contains("Bar 1"));
  // 50 x 50 x 3 tube with 6 mm corners: 540.8 mm2 of steel, 900 mm long.
  const double section = 50 * 50 - (4 - std::numbers::pi) * 36 - (44 * 44 - (4 - std::numbers::pi) * 9);
  // Steel at 7850 kg per cubic metre is 7850e-9 kg per cubic millimetre. That makes about 0.00425
  // kg per mm, or 3.82 kg for the 900 mm post, and the check allows one percent.
  const double kgPerMm = section * 7850e-9;
  EXPECT_NEAR(lines["Post left"].NetWeightKg, kgPerMm * 900, 0.01 * kgPerMm * 900);
  EXPECT_NEAR(lines["Top rail"].NetWeightKg / lines["Post left"].NetWeightKg, 1450.0 / 900.0, 0.01);
  EXPECT_GT(lines["Top rail"].LineTotal.cents, lines["Post left"].LineTotal.cents);
  // 25.4 x 2.1 round bar stock, 625 mm.
  const double round = std::numbers::pi / 4 * (25.4 * 25.4 - 21.2 * 21.2);
  EXPECT_NEAR(lines["Bar 1"].NetWeightKg, round * 625 * 7850e-9, 0.01 * round * 625 * 7850e-9);
  EXPECT_GT(q.TotalArcOnSec, 0) << "the cuts have their lengths";
}

TEST_F(ShopSuiteServices, QuotePDFWithoutItsUnreadableLogo) {
  PlantBrokenLogo();
  JobQuoteRequest req;
  req.ProcessID = kSuiteSession;
  // A file that does not decode, then one that cannot be read at all (the
  // letterhead still claims the logo): each document goes without it.
  auto broken = services_->shopSuite.RenderQuotePDF(Caller{base::Ctx::Background()}, "quote:logo", req);
  ASSERT_TRUE(broken.Status) << broken.Status.error().message();
  EXPECT_TRUE(broken.PDF.starts_with("%PDF-"));
  const auto logo = dir_ / "rates" / "shop_logo.png";
  ASSERT_TRUE(std::filesystem::remove(logo));
  // A folder under the logo's name makes the read itself fail. Taking away permissions would not
  // do so for a test run as root.
  std::filesystem::create_directory(logo);
  auto pdf = services_->shopSuite.RenderQuotePDF(Caller{base::Ctx::Background()}, "quote:logo", req);
  ASSERT_TRUE(pdf.Status) << pdf.Status.error().message();
  EXPECT_TRUE(pdf.PDF.starts_with("%PDF-"));
  // Both renders succeed and each leaves exactly one report, under the tag its caller passed in.
  EXPECT_EQ(reports_.Tags(), (std::vector<std::string>{"quote:logo", "quote:logo"}));
}

TEST_F(ShopSuiteServices, TravelerRendersAndRestoresTheActiveGroup) {
  // Drawing the traveler makes one profile group after another active in the engine. The plate is
  // chosen first so that the check at the end can tell a restored group from the one the last
  // batch leaves behind, which is tube-a.
  ASSERT_TRUE(client_->SelectMatchingPack(base::Ctx(), kSuiteSession, "plate", 0));
  auto traveler = services_->shopSuite.RenderShopTravelerPDF(Caller{base::Ctx::Background()}, std::string(" ") + kSuiteSession,
                                                   std::string("  Rack job "), std::string("Deburr all"));
  ASSERT_TRUE(traveler.Status) << traveler.Status.error().message();
  EXPECT_TRUE(traveler.PDF.starts_with("%PDF-"));
  EXPECT_TRUE(traveler.RateStore);
  EXPECT_EQ(traveler.Data.JobName, "Rack job");
  ASSERT_EQ(traveler.Data.Profiles.size(), 2u);
  for (const auto& nest : traveler.Data.Profiles) {
    EXPECT_FALSE(nest.Sticks.empty()) << nest.ProfileKey;
  }
  EXPECT_EQ(ActiveGroup(), "plate");
  // The session's pack is free again.
  auto free = std::async(std::launch::async, [&] { return services_->sessionStore.LockSessionPack(kSuiteSession); });
  ASSERT_EQ(free.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ShopSuiteServices, TravelerWithABrokenLogoIsDrawnWithoutIt) {
  PlantBrokenLogo();
  ASSERT_TRUE(client_->SelectMatchingPack(base::Ctx(), kSuiteSession, "plate", 0));
  auto traveler =
      services_->shopSuite.RenderShopTravelerPDF(Caller{base::Ctx::Background()}, kSuiteSession, std::nullopt, std::nullopt);
  ASSERT_TRUE(traveler.Status) << traveler.Status.error().message();
  EXPECT_TRUE(traveler.PDF.starts_with("%PDF-"));
  EXPECT_EQ(traveler.Data.Profiles.size(), 2u);
  EXPECT_EQ(ActiveGroup(), "plate");
  const auto tags = reports_.Tags();
  // Looks for the tag among the reports instead of comparing the whole list, so other reports
  // along the way do not matter.
  EXPECT_NE(std::find(tags.begin(), tags.end(), "shop_traveler:logo_load"), tags.end());
}

TEST_F(ShopSuiteServices, TravelerWithoutAStartingGroupSwitchesNoWayBack) {
  standin::Fault fail;
  fail.method = "GET";
  fail.path = kPackPath;
  fail.status = 500;
  fail.body = R"({"error":"pack offline"})";
  // From the third read on the pack answers again, so the batches can be nested. Another pack read
  // added ahead of the starting state would use up this count and move the failure to a different
  // step.
  fail.count = 2;  // the plan's pack read, then the starting state
  engine_->controls().AddFault(fail);
  auto traveler =
      services_->shopSuite.RenderShopTravelerPDF(Caller{base::Ctx::Background()}, kSuiteSession, std::nullopt, std::nullopt);
  ASSERT_TRUE(traveler.Status) << traveler.Status.error().message();
  EXPECT_TRUE(traveler.PDF.starts_with("%PDF-"));
  auto tags = reports_.Tags();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "shop_traveler:initial_pack_state"), tags.end());
  // The last batch's group stays active: there was none to go back to.
  ASSERT_EQ(traveler.Data.Profiles.size(), 2u);
  // Shows the order of work as well: the plate's batch runs before that of the tubes.
  EXPECT_EQ(ActiveGroup(), "tube-a");

  // A blank id is refused after trimming, and the result then carries no rate store, unlike that
  // of a successful render.
  auto missing = services_->shopSuite.RenderShopTravelerPDF(Caller{base::Ctx::Background()}, "  ", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.Status);
  EXPECT_EQ(missing.Status.error().message(), "process_id is required");
  EXPECT_FALSE(missing.RateStore);
}

// Waits up to about 20 seconds, 400 turns of 50 ms, and stops early on either final state. When
// time runs out the last status seen is returned, so callers must still check that it says
// "completed"; an unknown job gives nullopt.
std::optional<shopsuite::BatchExportJobStatus> WaitForJob(const shopsuite::BatchExportManager& manager,
                                                          const std::string& jobID) {
  std::optional<shopsuite::BatchExportJobStatus> status;
  for (int i = 0; i < 400; ++i) {
    status = manager.GetStatus(kSuiteSession, jobID);
    if (status && (status->Status == "completed" || status->Status == "failed")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

std::vector<std::string> ArchiveNames(const shopsuite::BatchExportManager& manager, const std::string& jobID) {
  auto archive = manager.GetZipBytes(kSuiteSession, jobID);
  // A fatal assertion needs a function that returns void, so failures here are recorded and an
  // empty list is returned. The caller's search for a name then fails as well.
  EXPECT_TRUE(archive) << (archive ? "" : archive.error().message());
  std::vector<std::string> names;
  if (!archive) {
    return names;
  }
  auto zip = base::ZipReader::OpenBytes(*archive->Bytes);
  EXPECT_TRUE(zip);
  for (const auto& e : zip ? zip->Entries() : std::vector<base::ZipEntryInfo>{}) {
    names.push_back(e.name);
  }
  return names;
}

TEST_F(ShopSuiteServices, BatchExportArchiveCarriesTheTraveler) {
  ASSERT_TRUE(client_->SelectMatchingPack(base::Ctx(), kSuiteSession, "plate", 0));
  // The two placeholders in the URL take the session id and then the job id. The id is given with
  // a space in front, and the finished URL must hold it trimmed.
  BatchExportParams params{.ProcessID = std::string(" ") + kSuiteSession,
                           .DownloadURLTemplate = "/api/process/%s/bom/batch-export/%s/download",
                           .JobNameOverride = " Rack ",
                           .OperatorNotes = std::string("Check the plate"),
                           .IncludeTravelerPDF = true};
  std::optional<BatchExportStarted> started;
  {
    // The request's caller and context go away before the job ends, as
    // they do once the start has been answered.
    auto [requestCtx, answered] = base::Ctx::WithCancel(base::Ctx::Background());
    const Caller request{requestCtx, {"user-token", "guest-1", "127.0.0.1"}};
    auto s = services_->batchExports.StartBatchExport(request, params);
    // Cancels the request's context right after the start. The job has to run on a context of its
    // own, or it would end here instead of completing.
    answered();
    ASSERT_TRUE(s) << s.error().message();
    started = std::move(*s);
  }
  EXPECT_EQ(started->Manager, services_->batchExports.BatchExports());
  EXPECT_EQ(started->Status.DownloadURL,
            "/api/process/suite-mix/bom/batch-export/" + started->Status.JobID + "/download");
  // Whether this second start is refused depends on timing: the first job may already be done. So
  // a success is accepted below, and a refusal must be the error for a job that is still running.
  auto again = services_->batchExports.StartBatchExport(Caller{base::Ctx::Background()}, params);
  auto status = WaitForJob(*started->Manager, started->Status.JobID);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Status, "completed") << status->Error;
  auto names = ArchiveNames(*started->Manager, started->Status.JobID);
  EXPECT_NE(std::find(names.begin(), names.end(), "00_SHOP_TRAVELER.pdf"), names.end());
  EXPECT_EQ(ActiveGroup(), "plate");
  if (!again) {
    EXPECT_TRUE(base::Is(again.error(), shopsuite::ErrBatchExportJobRunning)) << again.error().message();
  }
}

TEST_F(ShopSuiteServices, BatchExportTravelerWithoutABrokenLogo) {
  PlantBrokenLogo();
  auto started = services_->batchExports.StartBatchExport(
      Caller{base::Ctx::Background()}, {.ProcessID = kSuiteSession, .IncludeTravelerPDF = true, .UseIsolatedManager = true});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_NE(started->Manager, services_->batchExports.BatchExports());
  auto status = WaitForJob(*started->Manager, started->Status.JobID);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Status, "completed") << status->Error;
  auto names = ArchiveNames(*started->Manager, started->Status.JobID);
  EXPECT_NE(std::find(names.begin(), names.end(), "00_SHOP_TRAVELER.pdf"), names.end());
  for (const auto& w : status->Warnings) {
    // This warning would mean that the traveler was given up altogether. The logo alone may be
    // lost, and that is told through the report checked below.
    EXPECT_FALSE(w.Message.starts_with("extra archive root file generation skipped")) << w.Message;
  }
  const auto tags = reports_.Tags();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "batch_export:traveler_logo"), tags.end());
}

}  // namespace
}  // namespace spindrake::app
