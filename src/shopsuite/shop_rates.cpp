/*
 * Keeps the shop's rate cards, letterhead and logo in a data directory and serves them from
 * memory. A store starts with built-in values, and NewShopRateStore then lays the document on disk
 * over them. A change holds writeMu_ from start to end, builds a complete next payload, writes it
 * to disk and only then publishes it under mu_, so readers do not see a change before its document
 * is written. Readers take mu_ shared and get copies, and so do not wait for a change's disk work.
 * The logo is an image file of its own, which the letterhead names.
 */
#include "shopsuite/shop_rates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text_space.h"
#include "platform/dirs.h"
#include "shoppdf/logo_image.h"
#include "shopsuite/shop_rates_json.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/value_ranges.h"

namespace spindrake::shopsuite {

namespace fs = std::filesystem;

namespace {

// The built-in cards differ in their rates but share the currency, the weight unit, the material
// table and a tax of zero.
ShopRateCard builtInCard(std::string id, std::string name, bool isDefault, double materialPrice, double pierce,
                         double machine, double setup, double setupMinutes, double gas, double overhead,
                         double markup) {
  ShopRateCard c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.IsDefault = isDefault;
  c.CurrencySymbol = "$";
  c.WeightUnit = "kg";
  c.MaterialRates = DefaultMaterialRates();
  c.DefaultMaterialPricePerKg = materialPrice;
  c.CostPerPierce = pierce;
  c.MachineRatePerHour = machine;
  c.SetupRatePerHour = setup;
  c.DefaultSetupMinutes = setupMinutes;
  c.GasRatePerArcHour = gas;
  c.OverheadPercent = overhead;
  c.MarkupPercent = markup;
  c.TaxPercent = 0;
  return c;
}

std::string defaultDataDir() {
  // A blank config directory counts as none, and the temporary directory then takes its place. The
  // error_code form keeps a failed lookup of that one from throwing.
  if (auto dir = platform::UserConfigDir(); dir && !base::TrimSpace(*dir).empty()) {
    return (fs::path(*dir) / "vexo-macos").string();
  }
  std::error_code ec;
  return (fs::temp_directory_path(ec) / "vexo-macos").string();
}

// Only ENOENT keeps its kind, so that callers can test for ErrNotExist; other codes survive just
// as text. The code is a parameter because errno may change with the next call.
base::Error errnoError(std::string_view op, const fs::path& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path.string(), std::strerror(err));
  return err == ENOENT ? base::Error(base::ErrNotExist, std::move(msg)) : base::Error(std::move(msg));
}

// Removes `path`; a missing file is no failure.
base::Status removeIfPresent(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(errnoError("remove", path, errno));
  }
  return {};
}

base::Status createDataDir(const std::string& dir) {
  std::error_code ec;
  // A directory that already exists is no error, so this can run before each write.
  fs::create_directories(dir, ec);
  if (ec) {
    return base::Fail(base::Errorf("create shop rates directory: mkdir {}: {}", dir, ec.message()));
  }
  return {};
}

// Sets the flag and the name together so that they cannot disagree: an empty name means no logo.
ShopLetterhead withLogo(ShopLetterhead lh, std::string_view filename) {
  lh.HasLogo = !filename.empty();
  lh.LogoFilename = std::string(filename);
  return lh;
}

}  // namespace

// The name can come from a document edited by hand and is joined to the data directory to make a
// path. Only these two exact names are accepted, with their case.
bool isAllowedLogoFilename(std::string_view name) { return name == kLogoPNGName || name == kLogoJPGName; }

std::vector<ShopMaterialRate> DefaultMaterialRates() {
  return {
      {"Mild Steel", 2.4, 7850}, {"Stainless Steel", 6.8, 7930}, {"Aluminum", 5.5, 2700},
      {"Copper", 11.2, 8960},    {"Brass", 9.4, 8500},
  };
}

std::vector<ShopRateCard> BuiltInRateCards() {
  return {
      builtInCard("rate_standard", "Standard Shop", true, 2.5, 0.25, 120, 85, 15, 18, 15, 25),
      builtInCard("rate_rush", "Rush / Same-Day", false, 2.5, 0.35, 165, 115, 20, 22, 15, 50),
      builtInCard("rate_wholesale", "Wholesale", false, 2.3, 0.18, 95, 70, 15, 15, 10, 12),
  };
}

ShopLetterhead DefaultLetterhead() {
  ShopLetterhead lh;
  lh.CompanyName = "Spindrake Fabrication";
  lh.DefaultTerms = "Net 30. Prices valid for 30 days from quote date.";
  lh.ValidityDays = 30;
  return lh;
}

// Returns a store in every case. When the document cannot be read or decoded, the store holds the
// built-in values and the error comes beside it, where LastLoadError can repeat it later. A blank
// directory means the default one.
std::pair<std::unique_ptr<ShopRateStore>, std::optional<base::Error>> NewShopRateStore(std::string_view dataDir) {
  std::string dir(base::TrimSpace(dataDir));
  std::unique_ptr<ShopRateStore> store(new ShopRateStore(dir.empty() ? defaultDataDir() : std::move(dir)));
  std::optional<base::Error> err;
  {
    // Nobody else holds the store yet.
    std::lock_guard writing(store->writeMu_);
    std::unique_lock lock(store->mu_);
    err = store->loadFromDiskLocked();
    store->lastLoadError_ = err;
  }
  return {std::move(store), err};
}

// The built-in values come first, so a load that finds no document can simply return.
ShopRateStore::ShopRateStore(std::string dataDir) : dataDir_(std::move(dataDir)) {
  payload_.RateCards = BuiltInRateCards();
  payload_.Letterhead = DefaultLetterhead();
}

std::string ShopRateStore::storageFilePath() const { return (fs::path(dataDir_) / kShopRatesFileName).string(); }

std::optional<base::Error> ShopRateStore::loadFromDiskLocked() {
  auto data = base::ReadFile(storageFilePath());
  if (!data) {
    // On a first start there is no document yet: the constructor's values stand, and this is no
    // error.
    if (data.error().Is(base::ErrNotExist)) {
      return std::nullopt;
    }
    return base::Wrapf(data.error(), "failed to read shop_rates.json: {}");
  }
  ShopRatesStorePayload decoded;
  if (auto s = vexoapi::UnmarshalJSON(*data, decoded); !s) {
    payload_.RateCards = BuiltInRateCards();
    payload_.Letterhead = DefaultLetterhead();
    // Tells the next persistAtomicallyLocked to set the undecodable file aside before it writes a
    // new one.
    keepUnreadableCopy_ = true;
    return base::Wrapf(s.error(), "failed to decode shop_rates.json: {}");
  }
  if (decoded.RateCards.empty()) {
    decoded.RateCards = BuiltInRateCards();
  }
  // With no card marked as default, the first one gets the mark. Several marked cards are left as
  // they are, and RateCard then takes the first of them.
  bool anyDefault = false;
  for (const ShopRateCard& c : decoded.RateCards) {
    anyDefault = anyDefault || c.IsDefault;
  }
  if (!anyDefault) {
    decoded.RateCards.front().IsDefault = true;
  }
  // Dropping an unknown name clears HasLogo too, so the flag does not stay set for a file that
  // LoadLogo would refuse.
  if (!isAllowedLogoFilename(decoded.Letterhead.LogoFilename)) {
    decoded.Letterhead = withLogo(std::move(decoded.Letterhead), "");
  }
  payload_ = std::move(decoded);
  return std::nullopt;
}

std::optional<base::Error> ShopRateStore::LastLoadError() const {
  std::shared_lock lock(mu_);
  return lastLoadError_;
}

ShopRatesStorePayload ShopRateStore::LoadPayload() const {
  std::shared_lock lock(mu_);
  return payload_;
}

// Finds the card with exactly this id, else the first default, else the first card. An empty id
// goes straight to the default. An unknown id falls back without any sign, so a caller that must
// know compares the ID of the card it gets.
ShopRateCard ShopRateStore::RateCard(std::string_view id) const {
  std::shared_lock lock(mu_);
  const auto& cards = payload_.RateCards;
  if (cards.empty()) {
    return BuiltInRateCards().front();
  }
  if (!id.empty()) {
    for (const ShopRateCard& c : cards) {
      if (c.ID == id) {
        return c;
      }
    }
  }
  for (const ShopRateCard& c : cards) {
    if (c.IsDefault) {
      return c;
    }
  }
  return cards.front();
}

ShopLetterhead ShopRateStore::GetLetterhead() const {
  std::shared_lock lock(mu_);
  return payload_.Letterhead;
}

// The logo fields of the incoming letterhead are ignored: the name comes from the current payload
// and counts only while its file exists. Editing the letterhead's text can therefore neither
// invent a logo nor lose one. The caller holds writeMu_, under which alone payload_ changes, so it
// is read here without mu_.
base::Result<ShopLetterhead> ShopRateStore::synchronizedLetterheadLocked(const ShopLetterhead& incoming) const {
  const std::string& current = payload_.Letterhead.LogoFilename;
  if (!isAllowedLogoFilename(current)) {
    return withLogo(incoming, "");
  }
  const fs::path path = fs::path(dataDir_) / current;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return withLogo(incoming, "");
    }
    // If the file cannot be examined for another reason, the call fails, because dropping the name
    // would lose a logo that may still be there.
    return base::Fail(base::Wrapf(errnoError("stat", path, errno), "stat shop logo {}: {}", current));
  }
  return withLogo(incoming, current);
}

namespace {

// Each price, rate and percentage of the cards within what a shop can mean.
base::Status checkRateCards(const std::vector<ShopRateCard>& cards) {
  using Q = vexoapi::ShopQuantity;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const ShopRateCard& c = cards[i];
    // Named as the dialog shows it.
    const std::string name = !base::TrimSpace(c.Name).empty() ? base::Quote(c.Name)
                             : !c.ID.empty()                  ? base::Quote(c.ID)
                                                              : fmt::format("rate_cards[{}]", i);
    // Each value travels with its kind, by which ShopValueProblem judges it, and with the key used
    // in the message. The first problem ends the whole check, so an error speaks of one value
    // only.
    const std::pair<std::string_view, std::pair<double, Q>> values[] = {
        {"default_material_price_per_kg", {c.DefaultMaterialPricePerKg, Q::kMoney}},
        {"cost_per_pierce", {c.CostPerPierce, Q::kMoney}},
        {"machine_rate_per_hour", {c.MachineRatePerHour, Q::kMoney}},
        {"setup_rate_per_hour", {c.SetupRatePerHour, Q::kMoney}},
        {"default_setup_minutes", {c.DefaultSetupMinutes, Q::kMinutes}},
        {"gas_rate_per_arc_hour", {c.GasRatePerArcHour, Q::kMoney}},
        {"overhead_percent", {c.OverheadPercent, Q::kPercent}},
        {"markup_percent", {c.MarkupPercent, Q::kPercent}},
        {"tax_percent", {c.TaxPercent, Q::kPercent}},
    };
    for (const auto& [key, value] : values) {
      if (auto problem = vexoapi::ShopValueProblem(key, value.first, value.second)) {
        return base::Fail(base::Error(ErrInvalidRateCard, fmt::format("rate card {}: {}", name, *problem)));
      }
    }
    // A card without a material table is checked like one with an empty table. The temporary list
    // lives until the loop ends.
    for (const ShopMaterialRate& m : c.MaterialRates.value_or(std::vector<ShopMaterialRate>{})) {
      for (const auto& [key, value] : {std::pair{"price_per_kg", std::pair{m.PricePerKg, Q::kMoney}},
                                       std::pair{"density_kg_per_m3", std::pair{m.DensityKgPerM3, Q::kDensity}}}) {
        if (auto problem = vexoapi::ShopValueProblem(key, value.first, value.second)) {
          return base::Fail(base::Error(
              ErrInvalidRateCard, fmt::format("rate card {} material {}: {}", name, base::Quote(m.Material), *problem)));
        }
      }
    }
  }
  return {};
}

}  // namespace

// Replaces cards and letterhead as a whole. Everything that can be refused is checked on a copy
// before the disk is touched, and the returned payload is the corrected one, which may differ from
// the argument in its default marks and logo fields.
base::Result<ShopRatesStorePayload> ShopRateStore::ReplacePayload(const ShopRatesStorePayload& payload) {
  std::lock_guard writing(writeMu_);
  if (payload.RateCards.empty()) {
    return base::Fail(ErrNoRateCards);
  }
  if (auto s = checkRateCards(payload.RateCards); !s) {
    return base::Fail(s.error());
  }
  ShopRatesStorePayload next;
  next.RateCards = payload.RateCards;
  bool seenDefault = false;
  // The first marked card wins and later marks are cleared: false, true, true becomes false, true,
  // false. With none marked, the first card is taken, so the stored list has exactly one default.
  for (ShopRateCard& c : next.RateCards) {
    c.IsDefault = c.IsDefault && !seenDefault;
    seenDefault = seenDefault || c.IsDefault;
  }
  if (!seenDefault) {
    next.RateCards.front().IsDefault = true;
  }
  auto letterhead = synchronizedLetterheadLocked(payload.Letterhead);
  if (!letterhead) {
    return base::Fail(letterhead.error());
  }
  next.Letterhead = std::move(*letterhead);
  // Disk before memory: if the write fails, readers go on seeing the previous payload.
  if (auto s = persistAtomicallyLocked(next); !s) {
    return base::Fail(s.error());
  }
  publishLocked(next);
  return next;
}

// The document names the new logo only once its bytes are safely on disk,
// and the previous logo is removed only once the document names the new
// one, so a failed step never leaves the letterhead without its picture.
base::Result<ShopLetterhead> ShopRateStore::SaveLogo(std::string_view bytes) {
  std::lock_guard writing(writeMu_);
  if (bytes.empty()) {
    return base::Fail(ErrLogoEmpty);
  }
  // A picture of exactly kMaxLogoBytes still passes.
  if (bytes.size() > kMaxLogoBytes) {
    return base::Fail(ErrLogoTooLarge);
  }
  std::string_view chosen;
  std::string_view other;
  // The format is told from the leading bytes alone, and it also decides the file name, since
  // LoadLogo later derives the content type from the extension.
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    chosen = kLogoPNGName;
    other = kLogoJPGName;
  } else if (bytes.starts_with("\xFF\xD8\xFF")) {
    chosen = kLogoJPGName;
    other = kLogoPNGName;
  } else {
    return base::Fail(ErrLogoInvalidFormat);
  }
  // Decoded whole now, so that no document meets a picture it cannot draw,
  // and kept no larger than the documents draw it.
  auto fitted = shoppdf::FitLogoImage(bytes);
  if (!fitted) {
    return base::Fail(base::Error(ErrLogoInvalidFormat,
                                  fmt::format("{}: {}", ErrLogoInvalidFormat.text, fitted.error().message())));
  }
  // From here on the view points into fitted, which must stay alive until the bytes are written.
  bytes = fitted->bytes;
  if (auto s = createDataDir(dataDir_); !s) {
    return base::Fail(s.error());
  }
  const fs::path dir(dataDir_);
  // The random part keeps this save from sharing a temporary name with a file left behind by an
  // earlier one.
  auto suffix = base::RandomHex(8);
  if (!suffix) {
    return base::Fail(base::Wrapf(suffix.error(), "write shop logo: {}"));
  }
  // Staged under a temporary name until the document is written.
  const fs::path staged = dir / fmt::format(".tmp-{}-{}", *suffix, chosen);
  if (auto s = base::WriteFileAtomic(staged, bytes, 0644); !s) {
    return base::Fail(base::Wrapf(s.error(), "write shop logo: {}"));
  }
  // Only the logo fields change; the cards and the rest of the letterhead are carried over.
  // Holding writeMu_ keeps another change from slipping in between this copy and its publication.
  ShopRatesStorePayload next;
  next.RateCards = payload_.RateCards;
  next.Letterhead = withLogo(payload_.Letterhead, chosen);
  if (auto s = persistAtomicallyLocked(next); !s) {
    ::unlink(staged.c_str());
    return base::Fail(s.error());
  }
  // The staged file lies in the same directory as its target, so the rename stays within one file
  // system and replaces a logo of the same name in one step.
  if (::rename(staged.c_str(), (dir / chosen).c_str()) != 0) {
    auto err = base::Wrapf(errnoError("rename", staged, errno), "write shop logo: {}");
    ::unlink(staged.c_str());
    // Put the previous document back so it names the previous logo again;
    // when even that fails, memory follows what the disk now says.
    if (auto s = persistAtomicallyLocked(payload_); !s) {
      publishLocked(next);
    }
    return base::Fail(err);
  }
  publishLocked(next);
  // Saving a JPEG removes an earlier PNG and the other way round. The new logo is already on disk
  // and in memory by now, so a failure here is reported without undoing either.
  if (auto s = removeIfPresent(dir / other); !s) {
    return base::Fail(base::Wrapf(s.error(), "remove stale shop logo {}: {}", other));
  }
  return next.Letterhead;
}

// An empty Logo means that there is none, whether the letterhead names no logo, the file is
// missing or the file is empty. Only other read failures are errors.
base::Result<ShopRateStore::Logo> ShopRateStore::LoadLogo() const {
  std::string name;
  {
    // The lock covers just the copying of the name, so a slow read does not hold up a change. If
    // the file is removed in between, the read finds nothing and the result is an empty Logo.
    std::shared_lock lock(mu_);
    if (!payload_.Letterhead.HasLogo || !isAllowedLogoFilename(payload_.Letterhead.LogoFilename)) {
      return Logo{};
    }
    name = payload_.Letterhead.LogoFilename;
  }
  auto data = base::ReadFile(fs::path(dataDir_) / name);
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) {
      return Logo{};
    }
    return base::Fail(base::Wrapf(data.error(), "failed to load shop logo {}: {}", base::Quote(name)));
  }
  if (data->empty()) {
    return Logo{};
  }
  return Logo{std::move(*data), name.ends_with(".png") ? "image/png" : "image/jpeg"};
}

// Removes both possible files, whichever one the letterhead names; missing ones are no failure, so
// deleting twice succeeds. If the document cannot be written afterwards, it still names a logo,
// which LoadLogo then reports as none.
base::Result<ShopLetterhead> ShopRateStore::DeleteLogo() {
  std::lock_guard writing(writeMu_);
  for (std::string_view name : {kLogoPNGName, kLogoJPGName}) {
    if (auto s = removeIfPresent(fs::path(dataDir_) / name); !s) {
      return base::Fail(base::Wrapf(s.error(), "remove shop logo {}: {}", name));
    }
  }
  ShopRatesStorePayload next;
  next.RateCards = payload_.RateCards;
  next.Letterhead = withLogo(payload_.Letterhead, "");
  if (auto s = persistAtomicallyLocked(next); !s) {
    return base::Fail(s.error());
  }
  publishLocked(next);
  return next.Letterhead;
}

// The caller holds writeMu_ but must not hold mu_, which is taken here and cannot be locked twice
// by one thread. Readers wait only for this one assignment.
void ShopRateStore::publishLocked(const ShopRatesStorePayload& next) {
  std::unique_lock lock(mu_);
  payload_ = next;
}

// Writes the given payload and leaves payload_ alone; publishing is left to the caller. That is
// what lets SaveLogo write the previous payload back after a failed rename.
base::Status ShopRateStore::persistAtomicallyLocked(const ShopRatesStorePayload& payload) {
  if (auto s = createDataDir(dataDir_); !s) {
    return s;
  }
  auto compact = vexoapi::MarshalJSON(payload);
  if (!compact) {
    return base::Fail(base::Wrapf(compact.error(), "encode shop_rates.json: {}"));
  }
  const std::string path = storageFilePath();
  if (keepUnreadableCopy_) {
    // The document that could not be read at start may hold the user's
    // hand edits: keep it beside the new one instead of overwriting it.
    auto old = base::ReadFile(path);
    if (old) {
      const auto stamp = base::FormatRFC3339(std::chrono::system_clock::now());
      std::string compactStamp;
      // Dropping the dashes and colons makes the stamp fit for a file name: a time of 03:04:05
      // becomes 030405.
      for (char c : stamp) {
        if (c != '-' && c != ':') {
          compactStamp.push_back(c);
        }
      }
      const auto copy = fmt::format("{}.unreadable-{}", path, compactStamp);
      if (auto s = base::WriteFileAtomic(copy, *old, 0644); !s) {
        return base::Fail(base::Wrapf(s.error(), "keep unreadable shop_rates.json: {}"));
      }
    } else if (!old.error().Is(base::ErrNotExist)) {
      return base::Fail(base::Wrapf(old.error(), "keep unreadable shop_rates.json: {}"));
    }
    // Cleared only once the copy is written or there turned out to be no file to keep. Until then
    // a failure returns before the old document is overwritten, and the next save tries the copy
    // again.
    keepUnreadableCopy_ = false;
  }
  return base::WriteFileAtomic(path, base::IndentJSON(*compact, "  "), 0644);
}

}  // namespace spindrake::shopsuite
