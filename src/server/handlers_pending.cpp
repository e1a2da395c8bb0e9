// Route handlers not built yet: each answers 501 until its own file lands,
// which deletes its line here in the same change.

#include <httplib.h>

#include "server/server.h"

namespace spindrake::server {

namespace {

// Sets the whole answer itself, so the handlers below need nothing but the response. The body is
// plain text whatever the route would otherwise return; a client has to look at the status before
// it parses JSON or saves a file.
void pending(httplib::Response& res) {
  // 501 tells a known route without a working handler apart from the 404 of an unknown one.
  res.status = 501;
  res.set_content("not implemented yet\n", "text/plain; charset=utf-8");
}

}  // namespace

// clang-format off
void Server::handleUpdateProfile(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// The request parameter has no name because nothing of it is looked at: bad and good input get the
// same answer.
void Server::handleUpdateBend(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleUpdateBendMode(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// Each handler here is an ordinary member definition. A second definition elsewhere breaks the
// link, and so does removing this one while something still refers to it.
void Server::handleLRACard(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleListBenderDies(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// Nothing is stored, changed or deleted by the create, update and delete handlers here, so
// repeating such a request has no effect.
void Server::handleCreateBenderDie(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleUpdateBenderDie(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleDeleteBenderDie(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleScalePart(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleTubeWrap(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleApplyTubeOverlay(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleClearTubeOverlay(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleParametricGenerate(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleSmartCAM(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// The uploaded profile is not parsed, so a 501 says nothing about whether it is valid.
void Server::handleImportMachineProfile(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleListMachineVerifications(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleSubmitMachineVerification(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleSetMachineUnits(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleListMachines(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleCreateMachine(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleDuplicateMachine(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleSetDefaultMachine(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleGetMachine(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleUpdateMachine(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleDeleteMachine(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// A 501 is no verdict on the post processor: its source is not examined.
void Server::handleValidatePostProcessor(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleListPostProcessors(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleCreatePostProcessor(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleGetPostProcessor(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleUpdatePostProcessor(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleDeletePostProcessor(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleImportCutCharts(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleResetCutCharts(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// No match is attempted, so the answer must not be read as "no chart fits".
void Server::handleMatchCutChart(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleListCutCharts(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleCreateCutChart(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleGetCutChart(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleUpdateCutChart(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleDeleteCutChart(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// The start page does not depend on this endpoint: handleIndex resolves the preferences itself and
// puts them in the page.
void Server::handleGetUserPreferences(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleUpdateUserPreferences(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleResetUserPreferences(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// Likewise handleIndex looks up the recent sessions on its own, so the start page's list works
// without this one.
void Server::handleListRecentSessions(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleGetShopRates(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleUpdateShopRates(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleGetShopLogo(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleUploadShopLogo(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleDeleteShopLogo(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// No Content-Disposition is set here, unlike the downloads sent by sendDownload, so a browser is
// not told to save the text as a file.
void Server::handleDownloadSampleBOMCSV(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handlePreviewBOMCSV(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleApplyBOMCSV(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleGetManualBOM(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleGetBOMJobPlan(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleDownloadBatchExportZip(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleGetBatchExportStatus(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// No export is started, so there is no job for the status and ZIP handlers above to report on.
void Server::handleStartBatchExport(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleDownloadShopTravelerPDF(const HTTPRequest&, HTTPResponse& res) { pending(res); }
void Server::handleDownloadQuotePDF(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// No figures are computed; the text carries no zero or partial quote that could be mistaken for a
// price.
void Server::handleCalculateJobQuote(const HTTPRequest&, HTTPResponse& res) { pending(res); }
// clang-format on

}  // namespace spindrake::server
