/*
 * Prices a job plan with a shop's rate card. CalculateQuote adds up each kind of cost, rounds it
 * to cents, and builds overhead, markup and tax on the rounded amounts. It then passes the
 * subtotal before tax to buildAllocatedLineItems, which spreads it over the parts and manual items
 * in proportion to their own unrounded cost. Both take material prices from MaterialPricePerKg, so
 * they agree on rates. The time is passed in, so the same input gives the same quote.
 */
#include "shopsuite/quote.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/text_case.h"
#include "base/text_space.h"

namespace spindrake::shopsuite {

namespace {

// Not-a-number counts as 0 too, so no NaN reaches a total.
double max0(double v) { return v > 0 ? v : 0; }
std::int64_t max0(std::int64_t v) { return v > 0 ? v : 0; }

// cents / q, halves away from zero, for cents >= 0 and q >= 1.
Money perPiece(Money total, std::int64_t q) {
  // Comparing rest with q - rest avoids doubling it, which could overflow. 1001 cents for 2 pieces
  // leave rest 1, and 1 >= 1 rounds up to 501; 1000 for 3 leave 1, and 1 < 2 keeps 333.
  const std::int64_t whole = total.cents / q;
  const std::int64_t rest = total.cents % q;
  return {rest >= q - rest ? whole + 1 : whole};
}

std::string materialKey(std::string_view material) { return base::ToLower(base::TrimSpace(material)); }

// A quote line before its share of the subtotal is known. costBasis only weighs the line against
// the others and is not itself shown as a price.
struct RawLineSeed {
  std::string partName;
  std::string materialProfileLabel;
  std::int64_t quantity = 0;
  bool isManualItem = false;
  double netWeightKg = 0;
  double costBasis = 0;
};

}  // namespace

// An exact name anywhere in the list beats a partial one, so the list is gone through twice.
// Partial matches work both ways, "mild steel" finding a rate named "Steel" and the reverse, and
// the first in list order wins. A matched rate of 0 or less gives 0, not the default price.
double MaterialPricePerKg(std::string_view material, const ShopRateCard& card) {
  const std::string key = materialKey(material);
  if (key.empty() || !card.MaterialRates) {
    return max0(card.DefaultMaterialPricePerKg);
  }
  for (const ShopMaterialRate& r : *card.MaterialRates) {
    if (materialKey(r.Material) == key) {
      return max0(r.PricePerKg);
    }
  }
  for (const ShopMaterialRate& r : *card.MaterialRates) {
    const std::string name = materialKey(r.Material);
    // An empty name is contained in every key, so without this test a blank rate row would match
    // any material.
    if (!name.empty() && (name.find(key) != std::string::npos || key.find(name) != std::string::npos)) {
      return max0(r.PricePerKg);
    }
  }
  return max0(card.DefaultMaterialPricePerKg);
}

// Returns one line per batch part, then one per manual item, in plan order. The order matters, as
// the last line takes up the rounding difference.
std::vector<QuoteLineItem> buildAllocatedLineItems(bool creditRemnants, Money subtotalBeforeTax,
                                                   const JobQuoteInput& input) {
  const ShopRateCard& card = input.RateCard;
  std::vector<RawLineSeed> seeds;
  for (const BOMProfileBatch& batch : input.Plan.Batches) {
    const double price = MaterialPricePerKg(batch.Material, card);
    const double credited = creditRemnants ? batch.ReusableRemnantWeightKg : 0;
    const double batchMaterial = price * max0(batch.GrossWeightKg - credited);
    for (const BOMPartLineSummary& part : batch.Parts) {
      // Material is shared by net weight: a part with 30 of the batch's 120 kg bears 100 of a
      // material cost of 400. Without a net weight the parts share equally; the part count is not
      // 0 inside this loop.
      const double share = batch.NetWeightKg > 0
                               ? max0(part.TotalNetWeightKg) / batch.NetWeightKg * batchMaterial
                               : batchMaterial / static_cast<double>(batch.Parts.size());
      // Seconds become hours for the hourly rates. Setup, overhead and markup are left out here;
      // they reach the lines because the whole subtotal is spread by these weights.
      const double basis = max0(share + static_cast<double>(max0(part.PierceCount)) * max0(card.CostPerPierce) +
                                max0(part.EstimatedRuntimeSec) / 3600 * max0(card.MachineRatePerHour) +
                                max0(part.ArcOnTimeSec) / 3600 * max0(card.GasRatePerArcHour));
      seeds.push_back({part.PartName, batch.DisplayLabel, max0(part.Quantity), false, part.TotalNetWeightKg, basis});
    }
  }
  for (const ManualBOMLineItem& item : input.Plan.ManualItems) {
    std::string label = item.Material;
    if (item.ProfileLabel) {
      if (auto profile = base::TrimSpace(*item.ProfileLabel); !profile.empty()) {
        label = fmt::format("{} ({})", profile, item.Material);
      }
    }
    double unitWeight = 0;
    // A given weight wins even when it is 0; the volume is used only when none was given.
    if (item.UnitWeightKg) {
      unitWeight = max0(*item.UnitWeightKg);
    } else if (item.NetVolumeMm3 > 0) {
      unitWeight = NetWeightKgFromVolume(item.Material, item.NetVolumeMm3);
    }
    const std::int64_t q = max0(item.Quantity);
    const auto qd = static_cast<double>(q);
    seeds.push_back({item.PartName, std::move(label), q, true, unitWeight * qd, max0(item.UnitPrice) * qd});
  }

  std::vector<QuoteLineItem> lines;
  if (seeds.empty()) {
    return lines;
  }
  double sum = 0;
  for (const RawLineSeed& s : seeds) {
    sum += s.costBasis;
  }
  const double subtotal = subtotalBeforeTax.Amount();
  Money allocated;
  lines.reserve(seeds.size());
  for (size_t i = 0; i < seeds.size(); ++i) {
    RawLineSeed& s = seeds[i];
    Money total;
    if (i + 1 < seeds.size()) {
      // When no line has a cost, for example with all rates at 0, the lines share equally instead
      // of dividing by 0.
      const double w = sum > 0 ? s.costBasis / sum : 1.0 / static_cast<double>(seeds.size());
      total = roundCurrency(w * subtotal);
      allocated = allocated + total;
    } else {
      // The last line takes what is left, so three equal lines of 100.00 get 33.33, 33.33 and
      // 33.34. It is held at 0 when rounding up the earlier lines has already used more than the
      // subtotal.
      total = std::max(Money{}, subtotalBeforeTax - allocated);
    }
    // The unit price is derived from the line total and rounded, so unit times quantity can differ
    // from the total by some cents. The total is the exact figure.
    const Money unit = s.quantity >= 1 ? perPiece(total, s.quantity) : Money{};
    lines.push_back({std::move(s.partName), std::move(s.materialProfileLabel), s.quantity, s.isManualItem,
                     s.netWeightKg, unit, total});
  }
  return lines;
}

JobQuoteBreakdown CalculateQuote(base::SysTime now, const JobQuoteInput& input) {
  const ShopRateCard& card = input.RateCard;
  const BOMJobPlan& plan = input.Plan;
  const bool credit = input.CreditReusableRemnants.value_or(false);

  // Summed unrounded over the batches and rounded once below, so that small errors do not add up
  // per batch.
  double material = 0;
  double remnant = 0;
  for (const BOMProfileBatch& batch : plan.Batches) {
    const double price = MaterialPricePerKg(batch.Material, card);
    material += max0(batch.GrossWeightKg) * price;
    if (credit) {
      remnant += max0(batch.ReusableRemnantWeightKg) * price;
    }
  }

  JobQuoteBreakdown q;
  q.MaterialCost = roundCurrency(material);
  // Capped at the material cost, so the credit cannot eat into the other costs.
  q.RemnantCredit = credit ? roundCurrency(std::min(remnant, material)) : Money{};
  q.PierceCost = roundCurrency(static_cast<double>(max0(plan.TotalPierces)) * max0(card.CostPerPierce));
  q.MachineTimeCost = roundCurrency(max0(plan.TotalRuntimeSec) / 3600 * max0(card.MachineRatePerHour));
  // Only an absent override falls back to the card; an override of 0 means no setup charge. Markup
  // and tax below work the same way.
  const double setupMinutes = input.SetupMinutesOverride.value_or(card.DefaultSetupMinutes);
  q.SetupCost = roundCurrency(max0(setupMinutes) / 60 * max0(card.SetupRatePerHour));
  q.GasCost = roundCurrency(max0(plan.TotalArcOnSec) / 3600 * max0(card.GasRatePerArcHour));
  double manual = 0;
  for (const ManualBOMLineItem& item : plan.ManualItems) {
    manual += static_cast<double>(max0(item.Quantity)) * max0(item.UnitPrice);
  }
  q.ManualItemsCost = roundCurrency(manual);

  q.DirectCostSubtotal = q.MaterialCost - q.RemnantCredit + q.PierceCost + q.MachineTimeCost + q.SetupCost +
                         q.GasCost + q.ManualItemsCost;
  // Each percentage applies to the amounts already rounded above it. A direct cost of 200.00 with
  // 10% overhead gives 20.00, 15% markup on 220.00 gives 33.00, and 8% tax on 253.00 gives 20.24,
  // in total 273.24.
  q.OverheadAmount = roundCurrency(max0(card.OverheadPercent) / 100 * q.DirectCostSubtotal.Amount());
  const double markupPercent = input.MarkupPercentOverride.value_or(card.MarkupPercent);
  q.MarkupAmount = roundCurrency(max0(markupPercent) / 100 * (q.DirectCostSubtotal + q.OverheadAmount).Amount());
  q.SubtotalBeforeTax = q.DirectCostSubtotal + q.OverheadAmount + q.MarkupAmount;
  const double taxPercent = input.TaxPercentOverride.value_or(card.TaxPercent);
  q.TaxAmount = roundCurrency(max0(taxPercent) / 100 * q.SubtotalBeforeTax.Amount());
  q.GrandTotal = q.SubtotalBeforeTax + q.TaxAmount;

  // Needs the finished SubtotalBeforeTax; tax is not part of the line totals.
  q.LineItems = buildAllocatedLineItems(credit, q.SubtotalBeforeTax, input);

  using namespace std::chrono;
  // Cut to whole seconds once, so both timestamps and a generated quote number come from the same
  // instant.
  const auto created = floor<seconds>(now);
  // A validity of 0 or less still gives one day, so the quote does not expire the moment it is
  // made.
  const std::int64_t validity = std::clamp<std::int64_t>(input.Letterhead.ValidityDays, 1, kMaxQuoteValidityDays);
  q.CreatedAtISO = base::FormatRFC3339(created);
  q.ValidUntilISO = base::FormatRFC3339(created + days(validity));

  if (auto number = base::TrimSpace(input.QuoteNumber); !number.empty()) {
    q.QuoteNumber = std::string(number);
  } else {
    const auto day = floor<days>(created);
    const year_month_day ymd(day);
    const hh_mm_ss hms(created - day);
    q.QuoteNumber = fmt::format("Q-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  }

  q.RateCardName = card.Name;
  q.CurrencySymbol = card.CurrencySymbol;
  q.WeightUnit = card.WeightUnit;
  q.Letterhead = input.Letterhead;
  q.CustomerName = std::string(base::TrimSpace(input.CustomerName));
  q.CustomerReference = std::string(base::TrimSpace(input.CustomerReference));
  q.IncludeInternalBreakdown = input.IncludeInternalBreakdown;
  // These plan totals are copied as they are; the floor at 0 applies only where costs are
  // computed.
  q.GrossWeightKg = plan.TotalGrossWeightKg;
  q.NetWeightKg = plan.TotalNetWeightKg;
  q.ReusableRemnantWeightKg = plan.TotalReusableRemnantWeightKg;
  q.TotalPierces = plan.TotalPierces;
  q.TotalRuntimeSec = plan.TotalRuntimeSec;
  q.TotalArcOnSec = plan.TotalArcOnSec;
  return q;
}

}  // namespace spindrake::shopsuite
