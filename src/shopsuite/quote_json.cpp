/*
 * Ties the members of a quote line and of a whole quote to their JSON keys, with one table for
 * each of the two types. The quote's table reaches the line table through its line_items member,
 * and the money members of both go through the Money codec that the header declares beside these
 * functions.
 */
#include "shopsuite/quote_json.h"

namespace spindrake::shopsuite {

using codec::Field;

// The pointer is unnamed and never read: its type alone picks the overload, so a null one serves.
const codec::RecordSpec<QuoteLineItem>& RecordSpecOf(const QuoteLineItem*) {
  using R = QuoteLineItem;
  // Built on the first call and kept until the program ends, so the reference handed out stays
  // valid. The language guards this first initialisation when several threads arrive at once.
  static const codec::RecordSpec<R> spec{
      "QuoteLineItem",
      {
          Field<&R::PartName>("part_name"),
          Field<&R::MaterialProfileLabel>("material_profile_label"),
          Field<&R::Quantity>("quantity"),
          Field<&R::IsManualItem>("is_manual_item"),
          Field<&R::NetWeightKg>("net_weight_kg"),
          Field<&R::UnitPrice>("unit_price"),
          Field<&R::LineTotal>("line_total"),
      },
  };
  return spec;
}

const codec::RecordSpec<JobQuoteBreakdown>& RecordSpecOf(const JobQuoteBreakdown*) {
  using R = JobQuoteBreakdown;
  // A member added to the struct stays out of this table until it gets an entry here. The key is a
  // string of its own, so renaming a member does not change it.
  static const codec::RecordSpec<R> spec{
      "JobQuoteBreakdown",
      {
          Field<&R::QuoteNumber>("quote_number"),
          Field<&R::CreatedAtISO>("created_at_iso"),
          Field<&R::ValidUntilISO>("valid_until_iso"),
          Field<&R::RateCardName>("rate_card_name"),
          Field<&R::CurrencySymbol>("currency_symbol"),
          Field<&R::WeightUnit>("weight_unit"),
          Field<&R::Letterhead>("letterhead"),
          Field<&R::CustomerName>("customer_name"),
          Field<&R::CustomerReference>("customer_reference"),
          Field<&R::IncludeInternalBreakdown>("include_internal_breakdown"),
          Field<&R::LineItems>("line_items"),
          Field<&R::GrossWeightKg>("gross_weight_kg"),
          Field<&R::NetWeightKg>("net_weight_kg"),
          Field<&R::ReusableRemnantWeightKg>("reusable_remnant_weight_kg"),
          Field<&R::MaterialCost>("material_cost"),
          Field<&R::RemnantCredit>("remnant_credit"),
          Field<&R::PierceCost>("pierce_cost"),
          Field<&R::MachineTimeCost>("machine_time_cost"),
          Field<&R::SetupCost>("setup_cost"),
          Field<&R::GasCost>("gas_cost"),
          Field<&R::ManualItemsCost>("manual_items_cost"),
          Field<&R::DirectCostSubtotal>("direct_cost_subtotal"),
          Field<&R::OverheadAmount>("overhead_amount"),
          Field<&R::MarkupAmount>("markup_amount"),
          Field<&R::SubtotalBeforeTax>("subtotal_before_tax"),
          Field<&R::TaxAmount>("tax_amount"),
          Field<&R::GrandTotal>("grand_total"),
          Field<&R::TotalPierces>("total_pierces"),
          Field<&R::TotalRuntimeSec>("total_runtime_sec"),
          Field<&R::TotalArcOnSec>("total_arc_on_sec"),
      },
  };
  return spec;
}

}  // namespace spindrake::shopsuite
