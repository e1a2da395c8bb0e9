#pragma once

// Records of the shop-suite services (rates and logo, manual BOM items, job
// plans, quotes, BOM CSV files, shop travelers and batch exports), and the
// pieces of them that need no facade.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "shopsuite/batch_export.h"
#include "shopsuite/bom_reconcile.h"
#include "shopsuite/csv_bom.h"
#include "shopsuite/manual_bom_store.h"
#include "shopsuite/quote.h"
#include "shopsuite/shop_rates.h"
#include "shopsuite/traveler_data.h"
#include "vexoapi/records_stock_metrics.h"

namespace spindrake::app {

// Every refused row of a BOM CSV apply carries this class.
inline const base::ErrorClass ErrInvalidBOMCSVRow{"invalid BOM CSV row"};
// A quote request refused by its own checks (the caller's values, not the
// engine), under the check's text.
inline const base::ErrorClass ErrInvalidQuoteRequest{"invalid quote request"};
// A BOM CSV text the parser refused, under the parser's text.
inline const base::ErrorClass ErrBOMCSVUnreadable{"unreadable BOM CSV"};

struct ShopRatesView {
  shopsuite::ShopRatesStorePayload Payload{};
  std::string DataDir{};
  std::optional<base::Error> LoadError{};
};

struct JobQuoteRequest {
  std::string ProcessID{};
  std::string RateCardID{};  // blank: the default card
  std::string CustomerName{};
  std::string CustomerReference{};
  std::string QuoteNumber{};  // blank: numbered by the quote
  std::optional<double> SetupMinutesOverride{};
  std::optional<double> MarkupPercentOverride{};
  std::optional<double> TaxPercentOverride{};
  std::optional<bool> CreditReusableRemnants{};
  bool IncludeInternalBreakdown = false;
  // Quoted instead of the stored items when not empty.
  std::vector<shopsuite::ManualBOMLineItem> ManualItems{};
  std::string MaterialOverride{};
  std::string JobName{};  // blank: chosen by the plan
  std::string WeightUnitOverride{};
  base::SysTime Now{};  // the zero time: now
};

struct JobQuote {
  shopsuite::JobQuoteBreakdown Quote{};
  std::shared_ptr<shopsuite::ShopRateStore> RateStore{};  // the store the quote read, for its logo
};

// A rendered document. A failure before rendering leaves RateStore absent;
// a rendering failure keeps the data and the store beside the error.
struct QuotePDF {
  std::string PDF{};
  shopsuite::JobQuoteBreakdown Quote{};
  std::shared_ptr<shopsuite::ShopRateStore> RateStore{};
  base::Status Status{};
};

struct ShopTravelerPDF {
  std::string PDF{};
  shopsuite::ShopTravelerData Data{};
  std::shared_ptr<shopsuite::ShopRateStore> RateStore{};
  base::Status Status{};
};

// One row of a BOM CSV as the user confirmed it.
struct BOMCSVApplyRow {
  std::string Action{};  // "map", "non_cad", "skip" or empty
  std::string SolidID{};
  std::string PartName{};
  std::int64_t Quantity = 0;
  std::string Material{};
  std::optional<double> ThicknessMM{};
  double UnitPrice = 0;
  double UnitCost = 0;
  std::string Notes{};
  std::string ProfileLabel{};
};

struct BOMCSVPreviewResult {
  std::string ProcessID{};
  std::vector<std::string> Headers{};
  std::vector<shopsuite::CSVReconciliationRow> Rows{};
  std::vector<shopsuite::CSVRowIssue> Issues{};
  std::vector<shopsuite::SessionSolid> Solids{};
};

struct BOMCSVApplyResult {
  std::string ProcessID{};
  std::vector<std::string> AppliedSolids{};  // first-seen order
  std::map<std::string, std::int64_t> UpdatedQuantities{};
  std::int64_t ManualItemsCount = 0;
  std::vector<shopsuite::ManualBOMLineItem> ManualItems{};
  std::optional<std::vector<std::string>> Warnings{};  // absent when there are none
};

struct BatchExportParams {
  std::string ProcessID{};
  std::string DownloadURLTemplate{};  // two "%s": process id, job id
  std::string JobNameOverride{};
  std::optional<std::string> OperatorNotes{};
  std::optional<bool> ContinueOnProfileError{};
  bool IncludeTravelerPDF = false;
  bool UseIsolatedManager = false;
};

struct BatchExportStarted {
  shopsuite::BatchExportJobStatus Status{};
  std::shared_ptr<shopsuite::BatchExportManager> Manager{};  // the one that runs the job
};

// The archive root file a batch export's shop traveler is written to.
inline constexpr std::string_view kShopTravelerArchiveName = "00_SHOP_TRAVELER.pdf";

// Only ASCII letters, digits, '-' and '_' are kept; may be empty.
std::string SanitizeFilenameToken(std::string_view text);

// "round", "rectangular", "angle_iron", "channel", "i_beam", "flat" or
// "unknown", from a manual item's free-text stock label.
std::string inferManualStockProfile(std::string_view label);

// What the engine is asked for an item's stock metrics: its profile kind
// and wall thickness; none for an item without a recognisable profile.
std::optional<vexoapi::StockMetricsRequestItem> buildStockMetricsRequestForManualItem(
    const shopsuite::ManualBOMLineItem& item);

// Whether an item still lacks the metrics a backfill asks for.
bool manualItemNeedsStockMetrics(const shopsuite::ManualBOMLineItem& item);

}  // namespace spindrake::app
