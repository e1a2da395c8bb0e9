#pragma once

// The shop suite: rates and logo, manual BOM items, job plans, quotes, BOM
// CSV files and shop travelers (ShopSuiteServices), and batch exports
// (BatchExportServices); their records, and the pieces of them that need no
// service. Engine operations are made for the caller (its context and
// identity). Every manual-item list, plan, quote, traveler and export first
// fills in the stock metrics that stored manual items still lack, in at most
// one engine call.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mutex>

#include "app/caller.h"
#include "app/error_report.h"
#include "app/shop_suite_stores.h"
#include "base/ctx.h"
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

namespace spindrake::vexoapi {
class VexoClient;
}

namespace spindrake::app {

class AppStores;
class CutChartServices;
class PostProcessorServices;
class SessionStore;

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
  std::string ProcessID;
  std::vector<std::string> Headers;
  // With the session's solids they were matched against.
  shopsuite::BOMRowMatches Rows;
  std::vector<shopsuite::CSVRowIssue> Issues;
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

class ShopSuiteServices {
 public:
  struct Deps {
    AppStores& stores;
    SessionStore& sessionStore;
    CutChartServices& cutCharts;
  };
  explicit ShopSuiteServices(const Deps& deps)
      : stores_(deps.stores), sessionStore_(deps.sessionStore), cutCharts_(deps.cutCharts) {}
  ShopSuiteServices(const ShopSuiteServices&) = delete;
  ShopSuiteServices& operator=(const ShopSuiteServices&) = delete;

  // ---- Rates and logo (shop_suite_services.cpp).
  ShopRatesView GetShopRates();
  base::Result<shopsuite::ShopRatesStorePayload> ReplaceShopRates(const shopsuite::ShopRatesStorePayload& payload);
  base::Result<shopsuite::ShopRateStore::Logo> LoadShopLogo();
  base::Result<shopsuite::ShopLetterhead> SaveShopLogo(std::string_view bytes);
  base::Result<shopsuite::ShopLetterhead> DeleteShopLogo();
  // Absent without a store, without a logo, or when it cannot be read (then
  // reported under `tag`), so that a document goes out without it.
  std::optional<shopsuite::ShopRateStore::Logo> LoadShopLogoIfPresent(const shopsuite::ShopRateStore* store,
                                                                       std::string_view tag);

  // ---- Manual items, plans and quotes (shop_suite_services.cpp).
  std::vector<shopsuite::ManualBOMLineItem> ListManualBOMItems(const Caller& caller, std::string_view processID);
  // Empty `manualItems`: the stored ones. An absent sink: the error callback.
  base::Result<shopsuite::BOMJobPlan> BuildBOMJobPlan(const Caller& caller, std::string_view processID,
                                                      const std::vector<shopsuite::ManualBOMLineItem>& manualItems,
                                                      std::string_view materialOverride, std::string_view jobName,
                                                      ErrorFunc sink = {});
  base::Result<JobQuote> CalculateJobQuote(const Caller& caller, const JobQuoteRequest& req);
  QuotePDF RenderQuotePDF(const Caller& caller, std::string_view logoTag, const JobQuoteRequest& req);
  // Fills what stored manual items still lack; failures are reported,
  // never returned.
  void BackfillManualBOMMetrics(const base::Ctx& ctx, const vexoapi::VexoClient* client);

  // ---- BOM CSV files (bom_csv_services.cpp).
  base::Result<BOMCSVPreviewResult> PreviewBOMCSV(const Caller& caller, const std::string& processID,
                                                  std::string csvText);
  // Strict: the first bad row refuses the whole apply before anything changes.
  base::Result<BOMCSVApplyResult> ApplyBOMCSV(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                              const std::string& processID, const std::vector<BOMCSVApplyRow>& rows,
                                              bool strict);

  // ---- The shop traveler (shop_document_services.cpp). Switches the
  // session's pack through the plan's profile groups to read each group's
  // nesting, and back to the group it started with.
  ShopTravelerPDF RenderShopTravelerPDF(const Caller& caller, std::string_view processID,
                                        const std::optional<std::string>& jobNameOverride,
                                        const std::optional<std::string>& operatorNotes);

 private:
  // Fills the metrics of the items (all of them when forced, else those
  // still lacking them) in one engine call; a failure is reported under
  // `tag` and changes nothing.
  void populateManualItemsStockMetrics(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                       std::vector<shopsuite::ManualBOMLineItem>& items, bool force,
                                       std::string_view tag);

  AppStores& stores_;
  SessionStore& sessionStore_;
  CutChartServices& cutCharts_;
};

// Batch exports (shop_document_services.cpp): each job runs on after the
// request that started it, and reaches the other services only while
// `alive` holds.
class BatchExportServices {
 public:
  struct Deps {
    AppStores& stores;
    SessionStore& sessionStore;
    CutChartServices& cutCharts;
    PostProcessorServices& postProcessors;
    ShopSuiteServices& shopSuite;
    const std::weak_ptr<const void>& alive;
    std::shared_ptr<BatchExportManager> prebuilt;  // may be absent
  };
  explicit BatchExportServices(const Deps& deps);
  // Jobs still running end first.
  ~BatchExportServices();
  BatchExportServices(const BatchExportServices&) = delete;
  BatchExportServices& operator=(const BatchExportServices&) = delete;

  std::shared_ptr<BatchExportManager> BatchExports();
  // The job keeps its own copy of the client and runs after the call returns.
  base::Result<BatchExportStarted> StartBatchExport(const Caller& caller, const BatchExportParams& params);

 private:
  AppStores& stores_;
  SessionStore& sessionStore_;
  CutChartServices& cutCharts_;
  PostProcessorServices& postProcessors_;
  ShopSuiteServices& shopSuite_;
  const std::weak_ptr<const void>& alive_;

  std::mutex mu_;
  std::shared_ptr<BatchExportManager> manager_;  // guarded by mu_
};

}  // namespace spindrake::app
