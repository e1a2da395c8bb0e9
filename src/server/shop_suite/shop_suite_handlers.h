#pragma once

// The shop suite: shop rates, logo and quotes (handlers_commercial.cpp), the
// BOM from CSV, the manual items and the job plan (handlers_bom.cpp), and
// whole-BOM batch exports with the shop traveler (handlers_batch_export.cpp).
// Request reading shared by them is in shop_suite_io.h.

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "server/handler_area.h"

namespace spindrake::app {
class BatchExportServices;
class SessionEdits;
class ShopSuiteServices;
struct JobQuoteRequest;
}  // namespace spindrake::app

namespace spindrake::server {

class ShopSuiteHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::ShopSuiteServices& shopSuite;
    app::BatchExportServices& batchExports;
    app::SessionEdits& edits;
  };
  explicit ShopSuiteHandlers(const Deps& deps)
      : HandlerArea(deps.core), shopSuite_(deps.shopSuite), batchExports_(deps.batchExports), edits_(deps.edits) {}

  void handleGetShopRates(const HTTPRequest& req, HTTPResponse& res);
  void handleUpdateShopRates(const HTTPRequest& req, HTTPResponse& res);
  void handleGetShopLogo(const HTTPRequest& req, HTTPResponse& res);
  void handleUploadShopLogo(const HTTPRequest& req, HTTPResponse& res);
  void handleDeleteShopLogo(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadSampleBOMCSV(const HTTPRequest& req, HTTPResponse& res);
  void handlePreviewBOMCSV(const HTTPRequest& req, HTTPResponse& res);
  void handleApplyBOMCSV(const HTTPRequest& req, HTTPResponse& res);
  void handleGetManualBOM(const HTTPRequest& req, HTTPResponse& res);
  void handleGetBOMJobPlan(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadBatchExportZip(const HTTPRequest& req, HTTPResponse& res);
  void handleGetBatchExportStatus(const HTTPRequest& req, HTTPResponse& res);
  void handleStartBatchExport(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadShopTravelerPDF(const HTTPRequest& req, HTTPResponse& res);
  void handleDownloadQuotePDF(const HTTPRequest& req, HTTPResponse& res);
  void handleCalculateJobQuote(const HTTPRequest& req, HTTPResponse& res);

 private:
  // The session id of a quote route and its decoded body, or false once the
  // refusal has been written. `tagBase` is "POST /process/<id>".
  bool readQuoteRequest(const HTTPRequest& req, HTTPResponse& res, std::string_view suffix, std::string& tagBase,
                        app::JobQuoteRequest& out) const;
  // A failed quote: the caller's own values 400, else as the engine's answer.
  void writeQuoteFailure(HTTPResponse& res, const std::string& tag, const base::Error& err) const;

  app::ShopSuiteServices& shopSuite_;
  app::BatchExportServices& batchExports_;
  app::SessionEdits& edits_;
};

}  // namespace spindrake::server
