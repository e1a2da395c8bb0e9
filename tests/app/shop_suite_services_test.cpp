// Shop-suite services that need no engine: file-name tokens, the stock
// profile of a manual item, the quote's checks of its request, and the
// backfill without an engine client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/services.h"
#include "app/shop_suite_services.h"
#include "shop_fixture.h"
#include "vexoapi/client.h"

namespace spindrake::app {
namespace {

// Only ASCII letters, digits, "-" and "_" are kept; every other byte is dropped, not replaced. A
// label made only of punctuation therefore becomes empty, and callers must expect that.
TEST(ShopSuiteHelpers, SanitizeFilenameToken) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The accented letters take two bytes each in UTF-8 and both bytes go, leaving "ngstrm_job". The
  // last input is built with its length of 5, because a plain literal would end at the zero byte
  // and never reach the "y".
  const std::vector<Case> cases = {
      {"Job#12/A", "Job12A"},
      {"\xc3\x85ngstr\xc3\xb6m_job", "ngstrm_job"},
      {" .,;:!? /\\ ", ""},
      {"a-b_C9", "a-b_C9"},
      {std::string("x\xff\xfe\0y", 5), "xy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeFilenameToken(c.in), c.want) << c.in;
  }
}

// Words are tested in an order that matters: box words win over "tube", so "Square Tube 50x50" is
// rectangular while "Round tube 2in" is round. The word "beam" alone decides nothing, which leaves
// "W8x31 beam" unknown, but "H_Beam 200" is an i_beam. Case and outer blanks are ignored.
TEST(ShopSuiteHelpers, ManualStockProfileOfALabel) {
  struct Case {
    std::string label;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"Square Tube 50x50", "rectangular"},  // box section, though it says "tube"
      {"Rectangular tube 60x40", "rectangular"},
      {"HSS 4x4", "rectangular"},
      {"Round tube 2in", "round"},
      {"  PIPE sch40 ", "round"},
      {"Angle 50x50x5", "angle_iron"},
      {"C-channel 100", "channel"},
      {"H_Beam 200", "i_beam"},
      {"Plate 10mm", "flat"},
      {"W8x31 beam", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inferManualStockProfile(c.label), c.kind) << c.label;
  }
}

// A request is made only when the label leads to a known profile. Without a label, or with one
// that stays unknown, the result is empty and there is nothing to ask the engine.
TEST(ShopSuiteHelpers, StockMetricsRequestOfAManualItem) {
  shopsuite::ManualBOMLineItem item;
  item.PartName = "rail";
  item.Quantity = 1;
  EXPECT_FALSE(buildStockMetricsRequestForManualItem(item)) << "no label";
  item.ProfileLabel = "W8x31 beam";
  EXPECT_FALSE(buildStockMetricsRequestForManualItem(item)) << "unknown profile";

  item.ProfileLabel = "Pipe";
  // Only a finite thickness above zero is passed on, as 2.5 is. An absent, zero, negative, NaN or
  // infinite one becomes 0, so no unusable number gets into the request.
  const std::vector<std::pair<std::optional<double>, double>> walls = {
      {std::nullopt, 0}, {2.5, 2.5}, {0, 0}, {-1, 0}, {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& [thickness, wall] : walls) {
    item.ThicknessMm = thickness;
    auto req = buildStockMetricsRequestForManualItem(item);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Profile, "round");
    EXPECT_EQ(req->WallThicknessMm, wall);
    // The item gives no other sizes, so these six must all stay at 0, and one sum covers them. The
    // net area is left unset rather than 0.
    EXPECT_EQ(req->OuterDiameterMm + req->WidthMm + req->HeightMm + req->FlangeWidthMm + req->CornerRadiusMm +
                  req->LengthMm,
              0);
    EXPECT_FALSE(req->NetAreaMm2);
  }
}

// Each test gets its own folder, named after the process and the test so that parallel runs don't
// meet. SetUp only clears it and doesn't create it, so the rate store starts from a path that
// doesn't exist yet.
class ShopSuiteNoEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("shop_suite_unit_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The sink writes into reports_, so the services mustn't outlive the fixture. The tests keep
  // them in a local variable, which ends first.
  std::shared_ptr<Services> Make(std::shared_ptr<vexoapi::VexoClient> client) {
    return Services::NewServices(
        {.client = std::move(client), .shopRateDataDir = (dir_ / "rates").string(), .onError = reports_.Sink()});
  }

  std::filesystem::path dir_;
  testing::ReportLog reports_;
};

// The label "Pipe" has a known profile, so the item is one that the backfill would send to the
// engine. Without a client the item is still listed, its volume stays 0 and the cause is reported
// once.
TEST_F(ShopSuiteNoEngine, BackfillWithoutAClientIsReported) {
  auto services = Make(nullptr);
  shopsuite::ManualBOMLineItem pipe;
  pipe.PartName = "pipe";
  pipe.Quantity = 1;
  pipe.ProfileLabel = "Pipe";
  ASSERT_TRUE(services->stores.ManualBOM()->Set("p1", {pipe}));
  auto items = services->shopSuite.ListManualBOMItems(Caller{base::Ctx::Background()}, "p1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].NetVolumeMm3, 0);
  EXPECT_EQ(reports_.Tags(), std::vector<std::string>{"manual_bom:backfill_client"});
  EXPECT_TRUE(services->shopSuite.ListManualBOMItems(Caller{base::Ctx::Background()}, "").empty());

  // The missing client must decide the outcome in each of these calls, even where the other
  // arguments are empty or null. The traveler carries its error in Status, because its result is a
  // struct and not an expected value.
  for (auto err : {services->shopSuite.BuildBOMJobPlan(Caller{base::Ctx::Background()}, "p1", {}, "", "").error(),
                   services->shopSuite.CalculateJobQuote(Caller{base::Ctx::Background()}, {.ProcessID = "p1"}).error(),
                   services->shopSuite.ApplyBOMCSV(base::Ctx::Background(), nullptr, "p1", {}, true).error(),
                   services->batchExports.StartBatchExport(Caller{base::Ctx::Background()}, {.ProcessID = "p1"}).error(),
                   services->shopSuite.RenderShopTravelerPDF(Caller{base::Ctx::Background()}, "p1", {}, {}).Status.error()}) {
    EXPECT_TRUE(base::Is(err, ErrEngineClientNotConfigured)) << err.message();
  }
}

// Every check runs before the engine is asked: the client here reaches no engine.
TEST_F(ShopSuiteNoEngine, QuoteRequestChecks) {
  // A valid request without a client ends in ErrEngineClientNotConfigured, as the test above
  // shows, so one is set here to let the last request go further than that.
  auto services = Make(std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New("http://127.0.0.1:1", "t")));
  const double inf = std::numeric_limits<double>::infinity();
  shopsuite::ManualBOMLineItem good;
  good.PartName = "bolt";
  good.Quantity = 2;
  // The overrides stay unset in these requests, so only the items can make them fail.
  auto with = [&](std::vector<shopsuite::ManualBOMLineItem> items) {
    return JobQuoteRequest{.ProcessID = "p1", .ManualItems = std::move(items)};
  };
  shopsuite::ManualBOMLineItem noQty = good;
  noQty.Quantity = 0;
  shopsuite::ManualBOMLineItem blank = good;
  blank.PartName = "  ";
  shopsuite::ManualBOMLineItem negPrice = good;
  negPrice.UnitPrice = -0.01;
  shopsuite::ManualBOMLineItem nanPrice = good;
  nanPrice.UnitPrice = std::nan("");
  struct Case {
    std::string name;
    JobQuoteRequest req;
    std::string message;
  };
  // The number in a message is the item's position counted from 0: with two good items before it,
  // the negative price is reported as manual_items[2]. When several values are bad, the first
  // check alone is reported, and setup comes before markup.
  const std::vector<Case> cases = {
      {"blank process", {.ProcessID = "  "}, "process_id is required"},
      {"infinite setup", {.ProcessID = "p1", .SetupMinutesOverride = inf},
       "setup_minutes_override must be finite and >= 0"},
      {"negative markup", {.ProcessID = "p1", .MarkupPercentOverride = -1}, "markup_pct must be finite and >= 0"},
      {"NaN tax", {.ProcessID = "p1", .TaxPercentOverride = std::nan("")}, "tax_pct must be finite and >= 0"},
      {"setup checked first",
       {.ProcessID = "p1", .SetupMinutesOverride = -1, .MarkupPercentOverride = -1},
       "setup_minutes_override must be finite and >= 0"},
      {"second item without quantity", with({good, noQty}),
       "manual_items[1] requires non-empty part_name and quantity > 0"},
      {"blank name", with({blank}), "manual_items[0] requires non-empty part_name and quantity > 0"},
      {"negative price", with({good, good, negPrice}), "manual_items[2] unit_price must be finite and >= 0"},
      {"NaN price", with({nanPrice}), "manual_items[0] unit_price must be finite and >= 0"},
  };
  for (const Case& c : cases) {
    auto quote = services->shopSuite.CalculateJobQuote(Caller{base::Ctx::Background()}, c.req);
    ASSERT_FALSE(quote) << c.name;
    EXPECT_EQ(quote.error().message(), c.message) << c.name;
    // The PDF goes through the same checks. A refused request leaves its error in Status and hands
    // back no rate store.
    auto pdf = services->shopSuite.RenderQuotePDF(Caller{base::Ctx::Background()}, "logo", c.req);
    ASSERT_FALSE(pdf.Status) << c.name;
    EXPECT_FALSE(pdf.RateStore) << c.name;
  }
  // Zero overrides are fine; the request then fails only at the engine.
  auto zero = services->shopSuite.CalculateJobQuote(
      Caller{base::Ctx::Background()}, {.ProcessID = "p1", .SetupMinutesOverride = 0, .MarkupPercentOverride = 0, .TaxPercentOverride = 0});
  ASSERT_FALSE(zero);
  // The request fails either way, so the text of the error is what tells whether zero got past the
  // range checks.
  EXPECT_EQ(zero.error().message().find("must be finite"), std::string::npos) << zero.error().message();
}

// Follows rates from reading through changing to reading again, then the logo calls while no logo
// is stored.
TEST_F(ShopSuiteNoEngine, RatesAndLogoThroughTheStore) {
  auto services = Make(nullptr);
  auto view = services->shopSuite.GetShopRates();
  EXPECT_EQ(view.DataDir, (dir_ / "rates").string());
  // A new folder already offers rate cards. The check also guards the resize below, which would
  // otherwise add a blank card instead of cutting the list to one.
  ASSERT_FALSE(view.Payload.RateCards.empty());
  view.Payload.RateCards.resize(1);
  view.Payload.RateCards[0].Name = "Only card";
  auto replaced = services->shopSuite.ReplaceShopRates(view.Payload);
  ASSERT_TRUE(replaced) << replaced.error().message();
  // Asks the service again instead of looking at the local view, so the new name must have come
  // through the store.
  EXPECT_EQ(services->shopSuite.GetShopRates().Payload.RateCards.at(0).Name, "Only card");
  // An empty payload is refused, so rates can't be wiped by replacing them with nothing.
  EXPECT_FALSE(services->shopSuite.ReplaceShopRates({}));

  // Having no logo isn't an error here: the load succeeds with no bytes. LoadShopLogoIfPresent
  // returns nothing instead, and does the same when given no store.
  auto none = services->shopSuite.LoadShopLogo();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->bytes.empty());
  EXPECT_FALSE(services->shopSuite.LoadShopLogoIfPresent(services->stores.ShopRates().store.get(), "logo"));
  EXPECT_FALSE(services->shopSuite.LoadShopLogoIfPresent(nullptr, "logo"));
  EXPECT_FALSE(services->shopSuite.SaveShopLogo("not an image"));
  // Deleting succeeds even with no logo stored, so callers needn't look first.
  auto deleted = services->shopSuite.DeleteShopLogo();
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(deleted->HasLogo);
  // The refusals above go back to the caller as results, and none of them is reported as well.
  EXPECT_TRUE(reports_.Tags().empty());
}

}  // namespace
}  // namespace spindrake::app
