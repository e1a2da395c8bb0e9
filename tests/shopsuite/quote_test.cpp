/*
 * Checks the arithmetic that turns a cutting plan, a rate card and a letterhead into a priced
 * quote. Small builders make parts, bought items and one worked plan; the CalculateQuote tests
 * vary these inputs, pass a fixed time and read the returned breakdown. Costs are rounded one by
 * one, overhead, markup and tax follow in that order, and the subtotal before tax is spread over
 * the lines. The last two tests take the price lookup and the rounding on their own.
 */
#include "shopsuite/quote.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shopsuite/quote_json.h"

namespace spindrake::shopsuite {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a UTC time point, so expected quote numbers and dates do not depend on the clock or time
// zone of the machine.
base::SysTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// netKg is the weight of the whole line, not of one piece: the worked example's 4 rails weigh 10
// kg together. The cutting figures default to 0.
BOMPartLineSummary Part(std::string name, std::int64_t qty, double netKg, std::int64_t pierces = 0,
                        double runtime = 0, double arcOn = 0) {
  BOMPartLineSummary p;
  p.PartName = std::move(name);
  p.Quantity = qty;
  p.TotalNetWeightKg = netKg;
  p.PierceCount = pierces;
  p.EstimatedRuntimeSec = runtime;
  p.ArcOnTimeSec = arcOn;
  return p;
}

ManualBOMLineItem Manual(std::string name, std::int64_t qty, double unitPrice) {
  ManualBOMLineItem m;
  m.PartName = std::move(name);
  m.Material = "Steel";
  m.Quantity = qty;
  m.UnitPrice = unitPrice;
  return m;
}

// One Mild Steel batch of 12.5 kg gross and 10 kg net holding one part line
// of 4 pieces, and 2 bought items at 3.75.
JobQuoteInput WorkedExample() {
  JobQuoteInput in;
  in.RateCard = BuiltInRateCards().front();
  in.Letterhead = DefaultLetterhead();
  BOMProfileBatch b;
  b.Material = "Mild Steel";
  b.DisplayLabel = "Round Tube \u00D850.8 \u00D7 3.2 mm (Mild Steel)";
  b.GrossWeightKg = 12.5;
  b.NetWeightKg = 10;
  b.Parts = {Part("Frame rail", 4, 10, 8, 600, 420)};
  in.Plan.Batches = {b};
  in.Plan.ManualItems = {Manual("Caster", 2, 3.75)};
  // The totals are typed in by hand and have to agree with the parts above. The gas cost, for one,
  // is charged from the plan's total, while a line's share of the price uses its part's own
  // figures.
  in.Plan.TotalPierces = 8;
  in.Plan.TotalRuntimeSec = 600;
  in.Plan.TotalArcOnSec = 420;
  in.Plan.TotalGrossWeightKg = 12.5;
  in.Plan.TotalNetWeightKg = 10;
  return in;
}

// Amounts in cents. TotalsOf and the expected lists fill this by position, so a field that is
// moved or inserted has to change there too, or amounts get compared under the wrong name.
struct Totals {
  std::int64_t material, credit, pierce, machine, setup, gas, manual, direct, overhead, markup, subtotal, tax, grand;
};

Totals TotalsOf(const JobQuoteBreakdown& q) {
  return {q.MaterialCost.cents,      q.RemnantCredit.cents,  q.PierceCost.cents,     q.MachineTimeCost.cents,
          q.SetupCost.cents,         q.GasCost.cents,        q.ManualItemsCost.cents, q.DirectCostSubtotal.cents,
          q.OverheadAmount.cents,    q.MarkupAmount.cents,   q.SubtotalBeforeTax.cents, q.TaxAmount.cents,
          q.GrandTotal.cents};
}

void ExpectTotals(const JobQuoteBreakdown& q, const Totals& want) {
  const Totals got = TotalsOf(q);
  EXPECT_EQ(got.material, want.material);
  EXPECT_EQ(got.credit, want.credit);
  EXPECT_EQ(got.pierce, want.pierce);
  EXPECT_EQ(got.machine, want.machine);
  EXPECT_EQ(got.setup, want.setup);
  EXPECT_EQ(got.gas, want.gas);
  EXPECT_EQ(got.manual, want.manual);
  EXPECT_EQ(got.direct, want.direct);
  EXPECT_EQ(got.overhead, want.overhead);
  EXPECT_EQ(got.markup, want.markup);
  EXPECT_EQ(got.subtotal, want.subtotal);
  EXPECT_EQ(got.tax, want.tax);
  EXPECT_EQ(got.grand, want.grand);
}

std::vector<std::int64_t> LineTotals(const JobQuoteBreakdown& q) {
  std::vector<std::int64_t> out;
  for (const auto& l : q.LineItems) {
    out.push_back(l.LineTotal.cents);
  }
  return out;
}

TEST(CalculateQuote, WorkedExampleToTheCent) {
  const auto q = CalculateQuote(At(2026, 3, 5, 14, 7, 9, 750), WorkedExample());
  // Material is 12.5 kg gross x 2.40 = 30.00, pierces 8 x 0.25 = 2.00, machine 600 s at 120 per
  // hour = 20.00, setup 15 min at 85 = 21.25, gas 420 s at 18 = 2.10 and bought items 7.50,
  // together 82.85. Overhead of 15 % is 12.4275, so 12.43. Markup of 25 % is taken on the sum,
  // 95.28, and gives 23.82, which makes 119.10.
  ExpectTotals(q, {3000, 0, 200, 2000, 2125, 210, 750, 8285, 1243, 2382, 11910, 0, 11910});
  ASSERT_EQ(q.LineItems.size(), 2u);
  EXPECT_EQ(q.LineItems[0].PartName, "Frame rail");
  EXPECT_EQ(q.LineItems[0].MaterialProfileLabel, "Round Tube \u00D850.8 \u00D7 3.2 mm (Mild Steel)");
  // The part's basis is 30 + 2 + 20 + 2.10 = 54.10 and the casters' is 7.50, so the part carries
  // 54.10 / 61.60 of 119.10 = 104.60. The last line gets what is left, 14.50, which keeps the sum
  // exact.
  EXPECT_EQ(q.LineItems[0].LineTotal.cents, 10460);
  EXPECT_EQ(q.LineItems[0].UnitPrice.cents, 2615);
  EXPECT_FALSE(q.LineItems[0].IsManualItem);
  EXPECT_EQ(q.LineItems[1].LineTotal.cents, 1450);
  EXPECT_EQ(q.LineItems[1].UnitPrice.cents, 725);
  EXPECT_TRUE(q.LineItems[1].IsManualItem);
  EXPECT_EQ(q.LineItems[1].MaterialProfileLabel, "Steel");

  // Without a given number the quote is named after its creation second; the 750 ms are cut off,
  // not rounded up. Thirty days from 5 March end on 4 April at the same time of day.
  EXPECT_EQ(q.QuoteNumber, "Q-20260305-140709");
  EXPECT_EQ(q.CreatedAtISO, "2026-03-05T14:07:09Z");
  EXPECT_EQ(q.ValidUntilISO, "2026-04-04T14:07:09Z");
  EXPECT_EQ(q.RateCardName, "Standard Shop");
  EXPECT_EQ(q.TotalPierces, 8);
  EXPECT_EQ(q.GrossWeightKg, 12.5);

  // The reply's JSON: keys in order, no key left out, money in currency units.
  auto json = vexoapi::MarshalJSON(q);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, StartsWith(R"({"quote_number":"Q-20260305-140709","created_at_iso":"2026-03-05T14:07:09Z",)"
                                R"("valid_until_iso":"2026-04-04T14:07:09Z","rate_card_name":"Standard Shop",)"
                                R"("currency_symbol":"$","weight_unit":"kg","letterhead":{"company_name":)"));
  EXPECT_THAT(*json, HasSubstr(R"("line_items":[{"part_name":"Frame rail","material_profile_label":)"));
  EXPECT_THAT(*json, HasSubstr(R"("quantity":4,"is_manual_item":false,"net_weight_kg":10,"unit_price":26.15,)"
                               R"("line_total":104.6},{"part_name":"Caster")"));
  EXPECT_THAT(*json, HasSubstr(R"("gross_weight_kg":12.5,"net_weight_kg":10,"reusable_remnant_weight_kg":0,)"
                               R"("material_cost":30,"remnant_credit":0,"pierce_cost":2,"machine_time_cost":20,)"
                               R"("setup_cost":21.25,"gas_cost":2.1,"manual_items_cost":7.5,)"
                               R"("direct_cost_subtotal":82.85,"overhead_amount":12.43,"markup_amount":23.82,)"
                               R"("subtotal_before_tax":119.1,"tax_amount":0,"grand_total":119.1,)"
                               R"("total_pierces":8,"total_runtime_sec":600,"total_arc_on_sec":420})"));
}

TEST(CalculateQuote, RemnantCreditAndOverrides) {
  auto in = WorkedExample();
  in.Plan.Batches[0].ReusableRemnantWeightKg = 1.5;
  in.Plan.TotalReusableRemnantWeightKg = 1.5;

  // Off unless asked for; the weight is still reported.
  auto q = CalculateQuote(At(2026, 3, 5, 14, 7, 9), in);
  EXPECT_EQ(q.RemnantCredit.cents, 0);
  EXPECT_EQ(q.ReusableRemnantWeightKg, 1.5);

  in.CreditReusableRemnants = true;
  q = CalculateQuote(At(2026, 3, 5, 14, 7, 9), in);
  // 1.5 kg x 2.40 = 3.60, taken off before overhead and markup are worked out.
  EXPECT_EQ(q.RemnantCredit.cents, 360);
  EXPECT_EQ(q.DirectCostSubtotal.cents, 8285 - 360);
  // The part's own cost now holds 2.4 x 11 kg of material.
  const double partBasis = 2.4 * 11 + 8 * 0.25 + 600.0 / 3600 * 120 + 420.0 / 3600 * 18;
  const double share = partBasis / (partBasis + 7.5);
  EXPECT_EQ(q.LineItems[0].LineTotal, roundCurrency(share * q.SubtotalBeforeTax.Amount()));
  EXPECT_EQ(q.LineItems[0].LineTotal + q.LineItems[1].LineTotal, q.SubtotalBeforeTax);

  // A remnant heavier than the stock credits at most the material.
  in.Plan.Batches[0].ReusableRemnantWeightKg = 40;
  // The credit follows the batch's own remnant weight; the plan's total still says 1.5 kg here. 40
  // kg would be worth 96.00, but the stock cost 30.00, so 30.00 is credited.
  q = CalculateQuote(At(2026, 3, 5, 14, 7, 9), in);
  EXPECT_EQ(q.RemnantCredit, q.MaterialCost);

  // Overrides replace the card's setup minutes, markup and tax.
  in = WorkedExample();
  in.SetupMinutesOverride = 30;
  // A 0 given here means no markup; it is not read as absent, which would bring back the card's 25
  // %.
  in.MarkupPercentOverride = 0;
  in.TaxPercentOverride = 8.25;
  q = CalculateQuote(At(2026, 3, 5, 14, 7, 9), in);
  EXPECT_EQ(q.SetupCost.cents, 4250);
  EXPECT_EQ(q.MarkupAmount.cents, 0);
  EXPECT_EQ(q.DirectCostSubtotal.cents, 8285 + 2125);
  // 15 % of 104.10 is 15.6149999... in doubles, so 15.61.
  EXPECT_EQ(q.OverheadAmount.cents, 1561);
  EXPECT_EQ(q.SubtotalBeforeTax.cents, 10410 + 1561);
  EXPECT_EQ(q.TaxAmount.cents, 988);  // 8.25 % of 119.71 = 9.876
  EXPECT_EQ(q.GrandTotal.cents, 11971 + 988);
  // Tax is not spread over the lines.
  EXPECT_EQ(q.LineItems[0].LineTotal + q.LineItems[1].LineTotal, q.SubtotalBeforeTax);
}

TEST(CalculateQuote, EmptyPlanStillCarriesSetup) {
  JobQuoteInput in;
  in.RateCard = BuiltInRateCards().front();
  const auto q = CalculateQuote(At(2026, 3, 5, 14, 7, 9), in);
  // Setup of 21.25 is charged even without lines. 15 % of it is 3.19, 25 % of 24.44 is 6.11, and
  // the three make 30.55.
  ExpectTotals(q, {0, 0, 0, 0, 2125, 0, 0, 2125, 319, 611, 3055, 0, 3055});
  EXPECT_TRUE(q.LineItems.empty());
  auto json = vexoapi::MarshalJSON(q);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, HasSubstr(R"("line_items":[],)"));
  EXPECT_THAT(*json, HasSubstr(R"("address_lines":[],)"));
}

TEST(CalculateQuote, Allocation) {
  // A card that charges only 0.01 of setup, and material priced so low that
  // it rounds to nothing: what the lines share is one cent.
  ShopRateCard tiny;
  tiny.DefaultMaterialPricePerKg = 0.001;
  tiny.DefaultSetupMinutes = 1;
  tiny.SetupRatePerHour = 0.6;
  // Material is left unset, so these batches are priced at the card's default price per kg.
  auto batch = [](std::vector<BOMPartLineSummary> parts, double gross, double net) {
    BOMProfileBatch b;
    b.DisplayLabel = "Flat 3 mm";
    b.GrossWeightKg = gross;
    b.NetWeightKg = net;
    b.Parts = std::move(parts);
    return b;
  };
  struct Case {
    const char* name;
    ShopRateCard card;
    std::vector<BOMProfileBatch> batches;
    std::vector<ManualBOMLineItem> manual;
    std::vector<std::int64_t> lines;
    std::vector<std::int64_t> units;
  };
  // Setup alone gives 30.55 on the built-in card, so the first two of three equal lines get 10.18
  // and the last 10.19. For 2 pieces that is 5.095 each, rounded to 5.10, so unit price times
  // quantity can miss the line total by a cent. With the tiny card, a and b each hold half a cent,
  // which rounds up to a whole one, and the last line stops at 0 instead of -0.01. With quantity
  // 0, 37.74 splits into two lines of 18.87.
  const std::vector<Case> cases = {
      // Nothing to weigh the lines by: equal shares, the last takes the rest.
      {"all bases 0", BuiltInRateCards()[0], {batch({Part("a", 1, 0), Part("b", 1, 0), Part("c", 2, 0)}, 0, 0)},
       {}, {1018, 1018, 1019}, {1018, 1018, 510}},
      // Rounding up the first two already passes the subtotal: the last gets 0.
      {"rounded lines pass the subtotal", tiny, {batch({Part("a", 1, 1), Part("b", 1, 1), Part("c", 1, 0)}, 1, 2)},
       {}, {1, 1, 0}, {1, 1, 0}},
      // A batch without net weight splits its material evenly over its
      // parts (half of 66.49 is 33.2449999... in doubles).
      {"no net weight", BuiltInRateCards()[0], {batch({Part("a", 1, 0), Part("b", 1, 0)}, 10, 0)}, {},
       {3324, 3325}, {3324, 3325}},
      // Quantity 0 has no unit price but keeps its share.
      {"quantity 0", BuiltInRateCards()[0], {batch({Part("a", 0, 1), Part("b", 3, 1)}, 2, 2)}, {}, {1887, 1887},
       {0, 629}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobQuoteInput in;
    in.RateCard = c.card;
    in.Plan.Batches = c.batches;
    in.Plan.ManualItems = c.manual;
    const auto q = CalculateQuote(At(2026, 1, 1, 0, 0, 0), in);
    EXPECT_EQ(LineTotals(q), c.lines) << "subtotal " << q.SubtotalBeforeTax.cents;
    std::vector<std::int64_t> units;
    for (const auto& l : q.LineItems) {
      units.push_back(l.UnitPrice.cents);
    }
    EXPECT_EQ(units, c.units);
  }
}

TEST(CalculateQuote, ManualItemLabelsAndWeights) {
  JobQuoteInput in;
  in.RateCard = BuiltInRateCards().front();
  ManualBOMLineItem angle = Manual("Bracket", 3, 2);
  angle.ProfileLabel = "  Angle 2x2  ";
  angle.NetVolumeMm3 = 1e6;  // 1 litre of steel
  ManualBOMLineItem blank = Manual("Bolt", 10, 0.5);
  blank.ProfileLabel = "   ";
  blank.UnitWeightKg = 0.02;
  blank.NetVolumeMm3 = 1e9;  // a given weight wins over the volume
  // Multiplied as given, -2 x -4 would charge 8.00. Each factor is held at 0 first, so the item
  // stays as a line but adds nothing to the cost.
  ManualBOMLineItem negative = Manual("Refund?", -2, -4);
  in.Plan.ManualItems = {angle, blank, negative};
  const auto q = CalculateQuote(At(2026, 1, 1, 0, 0, 0), in);
  ASSERT_EQ(q.LineItems.size(), 3u);
  EXPECT_EQ(q.LineItems[0].MaterialProfileLabel, "Angle 2x2 (Steel)");
  EXPECT_DOUBLE_EQ(q.LineItems[0].NetWeightKg, 3 * NetWeightKgFromVolume("Steel", 1e6));
  EXPECT_EQ(q.LineItems[1].MaterialProfileLabel, "Steel");
  EXPECT_DOUBLE_EQ(q.LineItems[1].NetWeightKg, 0.2);
  // Negative quantities and prices count as 0.
  EXPECT_EQ(q.LineItems[2].Quantity, 0);
  EXPECT_EQ(q.ManualItemsCost.cents, 600 + 500);
}

TEST(CalculateQuote, NegativeAndNonFiniteInputsCountAsZero) {
  JobQuoteInput in;
  in.RateCard = BuiltInRateCards().front();
  in.RateCard.CostPerPierce = -1;
  in.RateCard.OverheadPercent = std::nan("");
  // A negative override counts as 0; it does not fall back to the card's 15 minutes.
  in.SetupMinutesOverride = -30;
  in.MarkupPercentOverride = -10;
  in.Plan.TotalPierces = 12;
  in.Plan.TotalRuntimeSec = -600;
  in.Plan.TotalArcOnSec = 1e300;
  BOMProfileBatch b;
  b.GrossWeightKg = 1e300;  // no overflow: held at the largest amount
  in.Plan.Batches = {b};
  const auto q = CalculateQuote(At(2026, 1, 1, 0, 0, 0), in);
  EXPECT_EQ(q.PierceCost.cents, 0);
  EXPECT_EQ(q.MachineTimeCost.cents, 0);
  EXPECT_EQ(q.SetupCost.cents, 0);
  EXPECT_EQ(q.GasCost.cents, kMaxCents);
  EXPECT_EQ(q.MaterialCost.cents, kMaxCents);
  EXPECT_EQ(q.OverheadAmount.cents, 0);
  EXPECT_EQ(q.MarkupAmount.cents, 0);
  // Two costs already stand at the limit, so their sum has to stop there too instead of wrapping
  // around.
  EXPECT_EQ(q.GrandTotal.cents, kMaxCents);
  EXPECT_TRUE(vexoapi::MarshalJSON(q).has_value());
}

TEST(CalculateQuote, NumbersAndDates) {
  struct Case {
    std::string number;
    std::int64_t validity;
    std::string wantNumber;
    std::string wantUntil;
  };
  // A given number is trimmed and kept. Validity is at least one day, so 0 and -5 both end on 15
  // December. The upper limit is 36500 days, which is 24 leap days short of 100 calendar years and
  // so ends on 20 November 2126.
  const std::vector<Case> cases = {
      {"  Q-7A3 ", 14, "Q-7A3", "2026-12-28T23:59:59Z"},
      {"   ", 0, "Q-20261214-235959", "2026-12-15T23:59:59Z"},
      {"", -5, "Q-20261214-235959", "2026-12-15T23:59:59Z"},
      // Beyond a century the expiry is held there instead of overflowing.
      {"", std::numeric_limits<std::int64_t>::max(), "Q-20261214-235959", "2126-11-20T23:59:59Z"},
  };
  for (const Case& c : cases) {
    JobQuoteInput in;
    in.QuoteNumber = c.number;
    in.Letterhead.ValidityDays = c.validity;
    in.CustomerName = "  Acme  ";
    const auto q = CalculateQuote(At(2026, 12, 14, 23, 59, 59, 999), in);
    EXPECT_EQ(q.QuoteNumber, c.wantNumber);
    EXPECT_EQ(q.CreatedAtISO, "2026-12-14T23:59:59Z");
    EXPECT_EQ(q.ValidUntilISO, c.wantUntil) << c.validity;
    EXPECT_EQ(q.CustomerName, "Acme");
  }
}

TEST(MaterialPricePerKg, ExactThenContainedThenDefault) {
  const ShopRateCard card = BuiltInRateCards().front();
  struct Case {
    const char* material;
    double price;
  };
  // Names are compared trimmed and without regard to case. Failing an exact match, either name may
  // contain the other: "Mild Steel A36" contains a rate's name, while "steel" is contained in two
  // and gets 2.40, not the stainless 6.80. "stainless 304" shares a word with a rate, but neither
  // holds the other, so the default of 2.50 applies.
  for (const Case& c : std::vector<Case>{{"Mild Steel", 2.4},
                                         {"  STAINLESS steel ", 6.8},
                                         {"Mild Steel A36", 2.4},
                                         {"steel", 2.4},
                                         {"alum", 5.5},
                                         {"stainless 304", 2.5},
                                         {"", 2.5},
                                         {"Titanium", 2.5}}) {
    EXPECT_EQ(MaterialPricePerKg(c.material, card), c.price) << c.material;
  }
  ShopRateCard odd = card;
  odd.MaterialRates = std::vector<ShopMaterialRate>{{"", 9, 0}, {"Steel", -3, 0}};
  // Copper finds no rate in this list and falls back to this price, so its expected 0 comes from
  // holding the negative default at 0.
  odd.DefaultMaterialPricePerKg = -1;
  EXPECT_EQ(MaterialPricePerKg("copper", odd), 0);  // a blank rate name matches nothing
  EXPECT_EQ(MaterialPricePerKg("steel", odd), 0);   // never negative
  odd.MaterialRates.reset();
  odd.DefaultMaterialPricePerKg = 1.5;
  EXPECT_EQ(MaterialPricePerKg("steel", odd), 1.5);
}

TEST(RoundCurrency, HalvesAwayFromZero) {
  EXPECT_EQ(roundCurrency(0.025).cents, 3);  // 2.5 cents in binary is just above
  EXPECT_EQ(roundCurrency(-0.025).cents, -3);
  EXPECT_EQ(roundCurrency(12.4275).cents, 1243);
  EXPECT_EQ(roundCurrency(0.004).cents, 0);
  EXPECT_EQ(roundCurrency(std::nan("")).cents, 0);
  // The limit holds on the negative side as well, so a huge amount cannot overflow the whole
  // cents.
  EXPECT_EQ(roundCurrency(-1e300).cents, -kMaxCents);
}

}  // namespace
}  // namespace spindrake::shopsuite
