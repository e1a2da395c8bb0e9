#pragma once
// The shop's commercial settings: rate cards that price job quotes, the
// letterhead printed on quotes and travelers, and the shop logo. They live
// in one folder as "shop_rates.json" plus at most one of "shop_logo.png" and
// "shop_logo.jpg". The store always answers with usable data (built-in
// cards when the document is missing or unreadable), hands out copies, and
// changes its memory only after the disk write succeeded.

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace spindrake::shopsuite {

struct ShopMaterialRate {
  std::string Material;
  double PricePerKg = 0;
  double DensityKgPerM3 = 0;  // shown and edited with the card; prices ignore it
};

struct ShopRateCard {
  std::string ID;  // matched exactly
  std::string Name;
  bool IsDefault = false;
  std::string CurrencySymbol;
  std::string WeightUnit;  // "lb" or "lbs" show pounds, anything else kilograms
  std::optional<std::vector<ShopMaterialRate>> MaterialRates;  // absent is written as null
  double DefaultMaterialPricePerKg = 0;
  double CostPerPierce = 0;
  double MachineRatePerHour = 0;
  double SetupRatePerHour = 0;
  double DefaultSetupMinutes = 0;
  double GasRatePerArcHour = 0;
  double OverheadPercent = 0;
  double MarkupPercent = 0;
  double TaxPercent = 0;
};

struct ShopLetterhead {
  std::string CompanyName;
  std::vector<std::string> AddressLines;
  std::string Phone;
  std::string Email;
  std::string Website;
  std::string DefaultTerms;
  std::int64_t ValidityDays = 0;
  // Owned by the store: only the logo operations set them.
  bool HasLogo = false;
  std::string LogoFilename;
};

struct ShopRatesStorePayload {
  std::vector<ShopRateCard> RateCards;
  ShopLetterhead Letterhead;
};

inline const base::ErrorClass ErrNoRateCards{"at least one shop rate card must remain configured"};
// A card holds a price, rate or percentage no shop can mean (negative, or
// beyond vexoapi/value_ranges.h); the message names the card and the field.
inline const base::ErrorClass ErrInvalidRateCard{"invalid shop rate card"};
inline const base::ErrorClass ErrLogoEmpty{"logo file is empty"};
inline const base::ErrorClass ErrLogoInvalidFormat{"logo must be a valid PNG or JPEG image"};
inline constexpr std::size_t kMaxLogoBytes = 2 * 1024 * 1024;
static_assert(kMaxLogoBytes == 2u << 20, "the message below names the limit in whole MiB");
inline const base::ErrorClass ErrLogoTooLarge{"logo exceeds maximum allowed size of 2 MB"};

inline constexpr std::string_view kShopRatesFileName = "shop_rates.json";
inline constexpr std::string_view kLogoPNGName = "shop_logo.png";
inline constexpr std::string_view kLogoJPGName = "shop_logo.jpg";

// The five material prices every built-in card starts with.
std::vector<ShopMaterialRate> DefaultMaterialRates();
// "rate_standard" (the default), "rate_rush", "rate_wholesale"; a fresh list on every call.
std::vector<ShopRateCard> BuiltInRateCards();
ShopLetterhead DefaultLetterhead();

class ShopRateStore;

// The store is usable even when the load failed; the failure is also kept
// as LastLoadError. A blank folder means <user config dir>/vexo-macos, or
// the temporary folder's "vexo-macos".
std::pair<std::unique_ptr<ShopRateStore>, std::optional<base::Error>> NewShopRateStore(std::string_view dataDir);

class ShopRateStore {
 public:
  // The failure of the load at construction; never cleared.
  std::optional<base::Error> LastLoadError() const;
  const std::string& DataDir() const { return dataDir_; }

  ShopRatesStorePayload LoadPayload() const;
  // The card with exactly this id, else the first default card, else the
  // first card (the first built-in one when there is none).
  ShopRateCard RateCard(std::string_view id) const;
  ShopLetterhead GetLetterhead() const;

  // Stores the cards (only the first default flag kept; the first card
  // becomes default when none is) and the letterhead with the logo fields
  // recomputed from the folder. Fails with ErrNoRateCards on an empty list
  // and ErrInvalidRateCard on a value out of range.
  base::Result<ShopRatesStorePayload> ReplacePayload(const ShopRatesStorePayload& payload);
  // Takes a PNG or JPEG (by signature) of at most kMaxLogoBytes that
  // decodes whole (else ErrLogoInvalidFormat with the decoder's cause), and
  // keeps it scaled down to what the documents draw (shoppdf/logo_image.h).
  base::Result<ShopLetterhead> SaveLogo(std::string_view bytes);
  struct Logo {
    std::string bytes;  // empty when there is no logo
    std::string contentType;
  };
  base::Result<Logo> LoadLogo() const;
  base::Result<ShopLetterhead> DeleteLogo();

 private:
  friend std::pair<std::unique_ptr<ShopRateStore>, std::optional<base::Error>> NewShopRateStore(
      std::string_view dataDir);
  explicit ShopRateStore(std::string dataDir);

  // "Locked": with writeMu_ held.
  std::optional<base::Error> loadFromDiskLocked();
  base::Result<ShopLetterhead> synchronizedLetterheadLocked(const ShopLetterhead& incoming) const;
  base::Status persistAtomicallyLocked(const ShopRatesStorePayload& payload);
  // The written document becomes what readers see.
  void publishLocked(const ShopRatesStorePayload& next);
  std::string storageFilePath() const;

  // Writers take writeMu_ for the whole change, across its file writes;
  // readers take only mu_, which is held for no disk access, so a write in
  // progress never keeps a quote or a page waiting.
  std::mutex writeMu_;
  mutable std::shared_mutex mu_;
  const std::string dataDir_;
  ShopRatesStorePayload payload_;             // written under writeMu_ and mu_; read under either
  std::optional<base::Error> lastLoadError_;  // guarded by mu_
  // The unreadable document found at load, copied aside before the first
  // write replaces it.
  bool keepUnreadableCopy_ = false;  // guarded by writeMu_
};

// Whether `name` is one of the two logo file names the store writes.
bool isAllowedLogoFilename(std::string_view name);

}  // namespace spindrake::shopsuite
