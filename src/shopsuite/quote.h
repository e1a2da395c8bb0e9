#pragma once
// The price of a job: from the session's job plan, a rate card and the
// letterhead, every cost component, the totals and the customer-facing
// lines, with a quote number and the creation and expiry dates. A pure
// computation: it reads no file and calls no engine.
//
// Every component is rounded to the cent (halves away from zero) before it
// is summed, so sums of components are exact; products of rates and
// quantities are computed in doubles and rounded once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "shopsuite/bom_aggregator.h"
#include "shopsuite/money.h"
#include "shopsuite/shop_rates.h"

namespace spindrake::shopsuite {

struct JobQuoteInput {
  BOMJobPlan Plan;
  ShopRateCard RateCard;  // already chosen by the caller
  ShopLetterhead Letterhead;
  std::string RateCardID;  // the id the request asked for; carried only
  std::string CustomerName;
  std::string CustomerReference;
  std::string QuoteNumber;  // blank means generated
  std::optional<double> SetupMinutesOverride;
  std::optional<double> MarkupPercentOverride;
  std::optional<double> TaxPercentOverride;
  std::optional<bool> CreditReusableRemnants;
  bool IncludeInternalBreakdown = false;
};

struct QuoteLineItem {
  std::string PartName;
  std::string MaterialProfileLabel;
  std::int64_t Quantity = 0;
  bool IsManualItem = false;
  double NetWeightKg = 0;  // of the whole line
  Money UnitPrice;
  Money LineTotal;  // the line's share of the pre-tax subtotal
};

struct JobQuoteBreakdown {
  std::string QuoteNumber;
  std::string CreatedAtISO;
  std::string ValidUntilISO;
  std::string RateCardName;
  std::string CurrencySymbol;
  std::string WeightUnit;
  ShopLetterhead Letterhead;
  std::string CustomerName;
  std::string CustomerReference;
  bool IncludeInternalBreakdown = false;
  std::vector<QuoteLineItem> LineItems;
  double GrossWeightKg = 0;
  double NetWeightKg = 0;
  double ReusableRemnantWeightKg = 0;
  Money MaterialCost;
  Money RemnantCredit;
  Money PierceCost;
  Money MachineTimeCost;
  Money SetupCost;
  Money GasCost;
  Money ManualItemsCost;
  Money DirectCostSubtotal;
  Money OverheadAmount;
  Money MarkupAmount;
  Money SubtotalBeforeTax;
  Money TaxAmount;
  Money GrandTotal;
  std::int64_t TotalPierces = 0;
  double TotalRuntimeSec = 0;
  double TotalArcOnSec = 0;
};

// A quote stays valid at least one day and at most this long.
inline constexpr std::int64_t kMaxQuoteValidityDays = 36500;

JobQuoteBreakdown CalculateQuote(base::SysTime now, const JobQuoteInput& input);

// Price per kg of a material on the card: an exact (case-blind) name, else
// the first rate whose name contains the material or is contained in it,
// else the card's default; never negative.
double MaterialPricePerKg(std::string_view material, const ShopRateCard& card);

// The customer-facing lines: the pre-tax subtotal spread over the CAD parts
// and manual items in proportion to each one's own cost, the last line
// taking what the rounding of the others left.
std::vector<QuoteLineItem> buildAllocatedLineItems(bool creditRemnants, Money subtotalBeforeTax,
                                                   const JobQuoteInput& input);

}  // namespace spindrake::shopsuite
