// The shop suite: rates and logo, BOM import and job plan, batch exports,
// quotes and the shop traveler.

#include "server/engine_reply.h"
#include "server/shop_suite/shop_suite_handlers.h"

namespace spindrake::server {

// Not built yet: each answers 501 until it is built here.
// clang-format off
void ShopSuiteHandlers::handleGetShopRates(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleUpdateShopRates(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleGetShopLogo(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleUploadShopLogo(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleDeleteShopLogo(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleDownloadSampleBOMCSV(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handlePreviewBOMCSV(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleApplyBOMCSV(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleGetManualBOM(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleGetBOMJobPlan(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleDownloadBatchExportZip(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleGetBatchExportStatus(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleStartBatchExport(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleDownloadShopTravelerPDF(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleDownloadQuotePDF(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
void ShopSuiteHandlers::handleCalculateJobQuote(const HTTPRequest&, HTTPResponse& res) { writeNotBuiltYet(res); }
// clang-format on

}  // namespace spindrake::server
