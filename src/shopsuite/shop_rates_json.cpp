/*
 * Ties each shop settings struct to the JSON keys it is stored under, through one RecordSpecOf
 * overload per struct. The pointer argument is unnamed and never read; its type alone picks the
 * overload. The key strings are the document's format, so renaming a C++ member is harmless while
 * renaming a key changes how existing documents are read.
 */
#include "shopsuite/shop_rates_json.h"

namespace spindrake::shopsuite {

using codec::Field;

const codec::RecordSpec<ShopMaterialRate>& RecordSpecOf(const ShopMaterialRate*) {
  using R = ShopMaterialRate;
  // A function-local static is built once, on the first call, and C++ makes that initialization
  // thread-safe. The returned reference therefore stays valid for the rest of the run.
  static const codec::RecordSpec<R> spec{
      "ShopMaterialRate",
      {
          Field<&R::Material>("material"),
          Field<&R::PricePerKg>("price_per_kg"),
          Field<&R::DensityKgPerM3>("density_kg_per_m3"),
      },
  };
  return spec;
}

const codec::RecordSpec<ShopRateCard>& RecordSpecOf(const ShopRateCard*) {
  using R = ShopRateCard;
  static const codec::RecordSpec<R> spec{
      "ShopRateCard",
      {
          Field<&R::ID>("id"),
          Field<&R::Name>("name"),
          Field<&R::IsDefault>("is_default"),
          Field<&R::CurrencySymbol>("currency_symbol"),
          Field<&R::WeightUnit>("weight_unit"),
          Field<&R::MaterialRates>("material_rates"),
          Field<&R::DefaultMaterialPricePerKg>("default_material_price_per_kg"),
          Field<&R::CostPerPierce>("cost_per_pierce"),
          Field<&R::MachineRatePerHour>("machine_rate_per_hour"),
          Field<&R::SetupRatePerHour>("setup_rate_per_hour"),
          Field<&R::DefaultSetupMinutes>("default_setup_minutes"),
          Field<&R::GasRatePerArcHour>("gas_rate_per_arc_hour"),
          Field<&R::OverheadPercent>("overhead_percent"),
          Field<&R::MarkupPercent>("markup_percent"),
          Field<&R::TaxPercent>("tax_percent"),
      },
  };
  return spec;
}

// The logo fields are written like the others, yet a stored value is no authority: ReplacePayload
// recomputes both from the folder.
const codec::RecordSpec<ShopLetterhead>& RecordSpecOf(const ShopLetterhead*) {
  using R = ShopLetterhead;
  static const codec::RecordSpec<R> spec{
      "ShopLetterhead",
      {
          Field<&R::CompanyName>("company_name"),
          Field<&R::AddressLines>("address_lines"),
          Field<&R::Phone>("phone"),
          Field<&R::Email>("email"),
          Field<&R::Website>("website"),
          Field<&R::DefaultTerms>("default_terms"),
          Field<&R::ValidityDays>("validity_days"),
          Field<&R::HasLogo>("has_logo"),
          Field<&R::LogoFilename>("logo_filename"),
      },
  };
  return spec;
}

// The outermost record: its two keys are the top level of the document.
const codec::RecordSpec<ShopRatesStorePayload>& RecordSpecOf(const ShopRatesStorePayload*) {
  using R = ShopRatesStorePayload;
  static const codec::RecordSpec<R> spec{
      "ShopRatesStorePayload",
      {
          Field<&R::RateCards>("rate_cards"),
          Field<&R::Letterhead>("letterhead"),
      },
  };
  return spec;
}

}  // namespace spindrake::shopsuite
