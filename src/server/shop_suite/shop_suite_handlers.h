#pragma once

// The shop suite: shop rates and logo, the BOM from CSV or by hand, the job
// plan, whole-BOM batch exports, quotes and the shop traveler as PDF
// (handlers_commercial.cpp).

#include "server/handler_area.h"

namespace spindrake::app {
class Services;
}

namespace spindrake::server {

class ShopSuiteHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    app::Services& services;
  };
  explicit ShopSuiteHandlers(const Deps& deps) : HandlerArea(deps.core), services_(deps.services) {}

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
  app::Services& services_;
};

}  // namespace spindrake::server
