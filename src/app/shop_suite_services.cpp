// Shop rates and logo, manual BOM items and their stock metrics, the BOM
// job plan, job quotes and quote PDFs.

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app_stores.h"
#include "app/session_store.h"
#include "app/shop_config_services.h"
#include "app/shop_suite_services.h"
#include "base/ascii.h"
#include "base/text_space.h"
#include "shopbridge/bom_builder.h"
#include "shoppdf/logo_image.h"
#include "shopsuite/bom_aggregator.h"
#include "shopsuite/quote_pdf.h"
#include "vexoapi/client.h"
#include "vexoapi/value_ranges.h"

namespace spindrake::app {

namespace {

// Rectangular words come before the round ones: a "square tube" or a
// "rectangular tube" is box section, not round tube.
struct ProfileWords {
  // Rows with fewer than five words leave the remaining views empty. The matcher has to skip
  // those, since searching for an empty text succeeds in every label.
  std::array<std::string_view, 5> words;
  std::string_view kind;
};
constexpr std::array<ProfileWords, 6> kManualProfileWords = {{
    {{"rect", "hss", "square"}, "rectangular"},
    {{"round", "pipe", "tube"}, "round"},
    {{"angle"}, "angle_iron"},
    {{"channel"}, "channel"},
    {{"i-beam", "i_beam", "ibeam", "h-beam", "h_beam"}, "i_beam"},
    {{"flat", "plate", "sheet"}, "flat"},
}};

// One item of a backfill: the process whose list holds it and its place there.
struct backfillRef {
  std::string procID;
  // Indexes the backfill's snapshot, not the live store, whose list may have changed by the time
  // the replies arrive.
  size_t idx = 0;
};

// Overwrites all four figures whatever the reply holds, so a forced refresh replaces earlier
// metrics instead of merging with them.
void copyMetrics(shopsuite::ManualBOMLineItem& item, const vexoapi::StockGeometryTelemetry& m) {
  item.CrossSectionAreaMm2 = m.CrossSectionAreaMm2;
  item.NetVolumeMm3 = m.NetVolumeMm3;
  item.SurfacePerimeterMm = m.SurfacePerimeterMm;
  item.NetFlatAreaMm2 = m.NetFlatAreaMm2;
}

}  // namespace

// Unwanted characters are dropped, not replaced: "Job 12/A" becomes "Job12A". The result can be
// empty, and different texts can end up the same ("A.1" and "A 1" both give "A1"), so it does not
// serve as a unique key.
std::string SanitizeFilenameToken(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes of multi-byte sequences and invalid bytes are all above 0x7f, so
  // dropping every such byte drops whole characters.
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

// NormalizeProfile decides first; the word table is consulted only for labels it reports as
// "unknown". A label that neither recognises stays "unknown", which keeps its item out of metrics
// requests.
std::string inferManualStockProfile(std::string_view label) {
  std::string kind = shopsuite::NormalizeProfile(label);
  if (kind != "unknown") {
    return kind;
  }
  const std::string lower = base::ToLowerASCII(base::TrimSpace(label));
  // The first row with a hit wins, and words match anywhere in the label. Row order therefore
  // matters beyond tubes: "rectangle" also contains "angle", and is classed as rectangular only
  // because that row is tried earlier.
  for (const ProfileWords& row : kManualProfileWords) {
    for (std::string_view w : row.words) {
      if (!w.empty() && lower.find(w) != std::string::npos) {
        return std::string(row.kind);
      }
    }
  }
  return "unknown";
}

// Returns nothing when the label is absent or its profile is not recognised; callers then leave
// the item out of the batch and its metrics stay as they were.
std::optional<vexoapi::StockMetricsRequestItem> buildStockMetricsRequestForManualItem(
    const shopsuite::ManualBOMLineItem& item) {
  if (!item.ProfileLabel) {
    return std::nullopt;
  }
  std::string kind = inferManualStockProfile(*item.ProfileLabel);
  if (kind == "unknown") {
    return std::nullopt;
  }
  vexoapi::StockMetricsRequestItem req;
  req.Profile = std::move(kind);
  // A missing, non-finite, zero or negative thickness does not reject the item: the request goes
  // out with the profile alone.
  if (item.ThicknessMm && std::isfinite(*item.ThicknessMm) && *item.ThicknessMm > 0) {
    req.WallThicknessMm = *item.ThicknessMm;
  }
  return req;
}

// One positive figure, volume or area, is enough to count as measured. Writing !(x > 0) instead of
// x <= 0 makes NaN count as missing too, because every ordered comparison with NaN is false.
bool manualItemNeedsStockMetrics(const shopsuite::ManualBOMLineItem& item) {
  return !(item.NetVolumeMm3 > 0) && !(item.CrossSectionAreaMm2 > 0);
}

// The store is read even when loading it reported an error; the error travels beside the payload
// instead of replacing it.
ShopRatesView ShopSuiteServices::GetShopRates() {
  auto [store, err] = stores_.ShopRates();
  return {store->LoadPayload(), store->DataDir(), std::move(err)};
}

base::Result<shopsuite::ShopRatesStorePayload> ShopSuiteServices::ReplaceShopRates(
    const shopsuite::ShopRatesStorePayload& payload) {
  return stores_.ShopRates().store->ReplacePayload(payload);
}

base::Result<shopsuite::ShopRateStore::Logo> ShopSuiteServices::LoadShopLogo() {
  return stores_.ShopRates().store->LoadLogo();
}

base::Result<shopsuite::ShopLetterhead> ShopSuiteServices::SaveShopLogo(std::string_view bytes) {
  return stores_.ShopRates().store->SaveLogo(bytes);
}

base::Result<shopsuite::ShopLetterhead> ShopSuiteServices::DeleteShopLogo() {
  return stores_.ShopRates().store->DeleteLogo();
}

// Never fails the document: each problem is recorded under the given tag and answered with no
// logo. A null store, a letterhead without a logo and an empty image give the same answer without
// a record.
std::optional<shopsuite::ShopRateStore::Logo> ShopSuiteServices::LoadShopLogoIfPresent(
    const shopsuite::ShopRateStore* store, std::string_view tag) {
  if (store == nullptr || !store->GetLetterhead().HasLogo) {
    return std::nullopt;
  }
  auto logo = store->LoadLogo();
  if (!logo) {
    stores_.recordError(tag, logo.error());
    return std::nullopt;
  }
  if (logo->bytes.empty()) {
    return std::nullopt;
  }
  // A logo stored before uploads were decoded may not draw, or be huge: the
  // document goes without it, or with it scaled, instead of failing.
  auto fitted = shoppdf::FitLogoImage(logo->bytes);
  if (!fitted) {
    stores_.recordError(tag, base::Wrap(fitted.error(), "shop logo left out of the document: it cannot be drawn"));
    return std::nullopt;
  }
  if (fitted->scaled) {
    logo->bytes = std::move(fitted->bytes);
  }
  // The explicit move is needed to hand the image bytes over without copying, since returning
  // *logo would not move by itself.
  return std::move(*logo);
}

// Fills the caller's items in place with a single engine call. Unless force is set, items already
// measured are left out. Failure is recorded under the tag and leaves the items unchanged, so
// callers get no signal that metrics are missing.
void ShopSuiteServices::populateManualItemsStockMetrics(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                               std::vector<shopsuite::ManualBOMLineItem>& items, bool force,
                                               std::string_view tag) {
  if (client == nullptr || items.empty()) {
    return;
  }
  std::vector<vexoapi::StockMetricsRequestItem> requests;
  // Runs parallel to requests: positions[n] is the item that requests[n] was built from. With
  // three items of which the middle one is already measured, positions is {0, 2}, so the second
  // reply goes to item 2. Push to both vectors or to neither.
  std::vector<size_t> positions;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!force && !manualItemNeedsStockMetrics(items[i])) {
      continue;
    }
    if (auto req = buildStockMetricsRequestForManualItem(items[i])) {
      requests.push_back(std::move(*req));
      positions.push_back(i);
    }
  }
  if (requests.empty()) {
    return;
  }
  auto replies = client->EvaluateStockMetrics(ctx, requests);
  if (!replies) {
    stores_.recordError(tag, replies.error());
    return;
  }
  // Bounded by both lengths, so a short reply leaves the remaining items untouched and surplus
  // replies are ignored.
  for (size_t n = 0; n < positions.size() && n < replies->size(); ++n) {
    copyMetrics(items[positions[n]], (*replies)[n]);
  }
}

// Covers the items of all processes in the store, not just the one a caller is working on, and
// batches them into one engine call. It is best effort: errors are recorded and the caller carries
// on with the metrics there are. The client may be null, in which case resolveClient decides what
// to use.
void ShopSuiteServices::BackfillManualBOMMetrics(const base::Ctx& ctx, const vexoapi::VexoClient* client) {
  auto store = stores_.ManualBOM();
  auto snapshot = store->SnapshotAll();
  if (snapshot.empty()) {
    return;
  }
  std::vector<vexoapi::StockMetricsRequestItem> requests;
  std::vector<backfillRef> refs;
  for (const auto& [procID, items] : snapshot) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (!manualItemNeedsStockMetrics(items[i])) {
        continue;
      }
      if (auto req = buildStockMetricsRequestForManualItem(items[i])) {
        requests.push_back(std::move(*req));
        refs.push_back({procID, i});
      }
    }
  }
  if (requests.empty()) {
    return;
  }
  // Resolved only once there is something to ask, so a store whose items are all measured needs no
  // engine.
  auto resolved = stores_.resolveClient(client);
  if (!resolved) {
    stores_.recordError("manual_bom:backfill_client", resolved.error());
    return;
  }
  // No lock is held across the engine call; the metrics are written back
  // under the store's lock, only into items that are still as they were.
  auto replies = (*resolved)->EvaluateStockMetrics(ctx, requests);
  if (!replies) {
    stores_.recordError("manual_bom:backfill_stock_metrics", replies.error());
    return;
  }
  std::map<std::string, std::vector<shopsuite::ManualItemStockMetrics>> changed;
  for (size_t n = 0; n < refs.size() && n < replies->size(); ++n) {
    // The snapshot is a local copy that nothing changes after refs was filled, so both the key and
    // the index are still valid here.
    const shopsuite::ManualBOMLineItem& item = snapshot.at(refs[n].procID)[refs[n].idx];
    const vexoapi::StockGeometryTelemetry& m = (*replies)[n];
    // Label and thickness are the inputs these metrics were computed from. Sending them along with
    // the ID lets the store recognise an item that was edited during the engine call.
    changed[refs[n].procID].push_back({.ItemID = item.ID,
                                       .ProfileLabel = item.ProfileLabel,
                                       .ThicknessMm = item.ThicknessMm,
                                       .CrossSectionAreaMm2 = m.CrossSectionAreaMm2,
                                       .NetVolumeMm3 = m.NetVolumeMm3,
                                       .SurfacePerimeterMm = m.SurfacePerimeterMm,
                                       .NetFlatAreaMm2 = m.NetFlatAreaMm2});
  }
  for (const auto& [procID, metrics] : changed) {
    store->ApplyStockMetrics(procID, metrics);
  }
}

std::vector<shopsuite::ManualBOMLineItem> ShopSuiteServices::ListManualBOMItems(const Caller& caller,
                                                                       std::string_view processID) {
  auto held = stores_.engine().clientFor(caller);
  // Without a client the list is still returned; the backfill gets null and can only record its
  // failure. It runs before the read so that fresh metrics are part of this reply.
  BackfillManualBOMMetrics(caller.ctx, held ? &*held : nullptr);
  return stores_.ManualBOM()->Get(processID);
}

base::Result<shopsuite::BOMJobPlan> ShopSuiteServices::BuildBOMJobPlan(
    const Caller& caller, std::string_view processID,
    const std::vector<shopsuite::ManualBOMLineItem>& manualItems, std::string_view materialOverride,
    std::string_view jobName, ErrorFunc sink) {
  auto resolved = stores_.engine().clientFor(caller);
  if (!resolved) {
    return base::Fail(resolved.error());
  }
  BackfillManualBOMMetrics(caller.ctx, &*resolved);
  // Items passed by the caller replace the stored ones and are not merged with them. An empty list
  // means "use the stored items", so a caller cannot ask for a plan without them this way. The
  // read comes after the backfill to pick up its metrics.
  const std::vector<shopsuite::ManualBOMLineItem> items =
      manualItems.empty() ? stores_.ManualBOM()->Get(processID) : manualItems;
  // A sink given by the caller wins; the services' own recorder stands in only if one is
  // configured, otherwise sink stays empty.
  if (!sink && stores_.hasErrorSink()) {
    sink = stores_.boundRecordError();
  }
  auto built = shopbridge::BuildSessionBOMJobPlanWithDetail(caller.ctx, &*resolved, processID, items,
                                                            materialOverride, jobName, sink);
  if (!built) {
    return base::Fail(built.error());
  }
  return std::move(built->Plan);
}

// Checks the request before any engine work is done for the plan. Bad input is reported as
// ErrInvalidQuoteRequest, which lets callers tell it from engine failures, whose errors are passed
// on as they came. The client is resolved first, so its failure takes precedence over a bad
// request.
base::Result<JobQuote> ShopSuiteServices::CalculateJobQuote(const Caller& caller, const JobQuoteRequest& req) {
  auto resolved = stores_.engine().clientFor(caller);
  if (!resolved) {
    return base::Fail(resolved.error());
  }
  const std::string processID(base::TrimSpace(req.ProcessID));
  if (processID.empty()) {
    return base::Fail(base::Error(ErrInvalidQuoteRequest, "process_id is required"));
  }
  using Q = vexoapi::ShopQuantity;
  // Holds pointers into req, which outlives the loop. Only unset overrides are skipped; an
  // explicit 0 is checked like other values.
  const std::array<std::tuple<const std::optional<double>*, std::string_view, Q>, 3> overrides = {{
      {&req.SetupMinutesOverride, "setup_minutes_override", Q::kMinutes},
      {&req.MarkupPercentOverride, "markup_pct", Q::kPercent},
      {&req.TaxPercentOverride, "tax_pct", Q::kPercent},
  }};
  for (const auto& [value, field, kind] : overrides) {
    if (!value->has_value()) {
      continue;
    }
    if (auto problem = vexoapi::ShopValueProblem(field, **value, kind)) {
      return base::Fail(base::Error(ErrInvalidQuoteRequest, std::move(*problem)));
    }
  }

  std::vector<shopsuite::ManualBOMLineItem> items;
  // Items in the request take the place of the stored ones for this quote. They are checked in
  // order, and the first problem ends the call.
  if (!req.ManualItems.empty()) {
    for (size_t i = 0; i < req.ManualItems.size(); ++i) {
      const shopsuite::ManualBOMLineItem& item = req.ManualItems[i];
      // The index in the message counts from zero, so a blank name on the third item is reported
      // as manual_items[2].
      if (base::TrimSpace(item.PartName).empty() || item.Quantity <= 0) {
        return base::Fail(base::Error(ErrInvalidQuoteRequest,
                                      fmt::format("manual_items[{}] requires non-empty part_name and quantity > 0", i)));
      }
      std::vector<std::tuple<std::string, double, Q>> values = {
          {"unit_price", item.UnitPrice, Q::kMoney},
          {"quantity", static_cast<double>(item.Quantity), Q::kCount},
      };
      // Thickness and unit weight are optional: absent values are accepted, present ones must pass
      // the range check for their kind.
      if (item.ThicknessMm) {
        values.emplace_back("thickness_mm", *item.ThicknessMm, Q::kThicknessMm);
      }
      if (item.UnitWeightKg) {
        values.emplace_back("unit_weight_kg", *item.UnitWeightKg, Q::kWeightKg);
      }
      for (const auto& [field, value, kind] : values) {
        if (auto problem = vexoapi::ShopValueProblem(fmt::format("manual_items[{}] {}", i, field), value, kind)) {
          return base::Fail(base::Error(ErrInvalidQuoteRequest, std::move(*problem)));
        }
      }
    }
    items = req.ManualItems;
  } else {
    BackfillManualBOMMetrics(caller.ctx, &*resolved);
    items = stores_.ManualBOM()->Get(processID);
  }

  auto built = shopbridge::BuildSessionBOMJobPlanWithDetail(caller.ctx, &*resolved, processID, items,
                                                            base::TrimSpace(req.MaterialOverride),
                                                            base::TrimSpace(req.JobName), stores_.boundRecordError());
  if (!built) {
    return base::Fail(built.error());
  }

  auto [store, loadErr] = stores_.ShopRates();
  // A load error does not stop the quote; it is recorded and the calculation goes on with the
  // rates the store holds.
  if (loadErr) {
    stores_.recordError("commercial:quote_shop_rates_load", *loadErr);
  }
  shopsuite::ShopRateCard card = store->RateCard(base::TrimSpace(req.RateCardID));
  // Changes this quote's copy of the card only, not the stored card. A blank override keeps the
  // card's own unit.
  if (const std::string_view unit = base::TrimSpace(req.WeightUnitOverride); !unit.empty()) {
    card.WeightUnit = std::string(unit);
  }
  // A default-constructed Now means "not given" and is replaced by the current time.
  const base::SysTime now = req.Now == base::SysTime{} ? std::chrono::system_clock::now() : req.Now;

  shopsuite::JobQuoteInput input{.Plan = std::move(built->Plan),
                                 .RateCard = std::move(card),
                                 .Letterhead = store->GetLetterhead(),
                                 .RateCardID = req.RateCardID,
                                 .CustomerName = req.CustomerName,
                                 .CustomerReference = req.CustomerReference,
                                 .QuoteNumber = req.QuoteNumber,
                                 .SetupMinutesOverride = req.SetupMinutesOverride,
                                 .MarkupPercentOverride = req.MarkupPercentOverride,
                                 .TaxPercentOverride = req.TaxPercentOverride,
                                 .CreditReusableRemnants = req.CreditReusableRemnants,
                                 .IncludeInternalBreakdown = req.IncludeInternalBreakdown};
  // The store goes back with the quote so that a caller such as RenderQuotePDF loads the logo from
  // the same store the letterhead was read from.
  return JobQuote{shopsuite::CalculateQuote(now, input), std::move(store)};
}

QuotePDF ShopSuiteServices::RenderQuotePDF(const Caller& caller, std::string_view logoTag, const JobQuoteRequest& req) {
  auto quote = CalculateJobQuote(caller, req);
  if (!quote) {
    return {.Status = base::Fail(quote.error())};
  }
  std::optional<shopsuite::ShopRateStore::Logo> logo;
  if (quote->Quote.Letterhead.HasLogo) {
    logo = LoadShopLogoIfPresent(quote->RateStore.get(), logoTag);
  }
  // The quote is moved into the result before drawing, so a failed rendering still returns the
  // calculated quote and its store, with the error in Status. From here on, use out.Quote, as the
  // source has been moved from.
  QuotePDF out{.Quote = std::move(quote->Quote), .RateStore = std::move(quote->RateStore)};
  // The views point into logo, which therefore has to live until rendering returns. Without a logo
  // both are empty.
  auto pdf = shopsuite::RenderQuotePDF(&out.Quote, logo ? std::string_view(logo->bytes) : std::string_view{},
                                       logo ? std::string_view(logo->contentType) : std::string_view{});
  if (!pdf) {
    out.Status = base::Fail(pdf.error());
    return out;
  }
  out.PDF = std::move(*pdf);
  return out;
}

}  // namespace spindrake::app
