// Whole-BOM batch exports of a session (start, status, archive) and the
// standalone shop traveler PDF.

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/services.h"
#include "app/shop_suite_json.h"
#include "app/shop_suite_services.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/shop_config/shop_config_io.h"
#include "server/shop_suite/shop_suite_handlers.h"
#include "server/shop_suite/shop_suite_io.h"
#include "vexoapi/record_codec.h"

namespace spindrake::server {

namespace {

namespace codec = vexoapi::codec;

struct batchExportStartRequest {
  std::string JobNameOverride;
  std::optional<bool> ContinueOnProfileError;  // absent: the manager's default
};

// The pointer is never read; its type alone picks this overload. The spec is a function static,
// built on the first call and returned by reference from then on.
const codec::RecordSpec<batchExportStartRequest>& RecordSpecOf(const batchExportStartRequest*) {
  using R = batchExportStartRequest;
  using codec::Field;
  static const codec::RecordSpec<R> spec{"batchExportStartRequest",
                                         {
                                             Field<&R::JobNameOverride>("job_name_override"),
                                             Field<&R::ContinueOnProfileError>("continue_on_profile_error"),
                                         }};
  return spec;
}

// Handed unfilled to the export service; the two %s stand where the download route has its process
// ID and its job ID.
constexpr std::string_view kBatchDownloadURLTemplate = "/api/process/%s/bom/batch-export/%s/download";

struct zipRefusal {
  const base::ErrorClass* cls;
  int status;
};
// Scanned from the top, the first class that matches deciding the status. An error of none of
// these classes is recorded and answered with 500, while a listed refusal is answered without
// being recorded.
constexpr zipRefusal kZipRefusals[] = {
    {&shopsuite::ErrBatchExportJobNotFound, 404},
    {&shopsuite::ErrBatchExportJobProcessMismatch, 403},
    {&shopsuite::ErrBatchExportJobNotCompleted, 409},
    {&shopsuite::ErrBatchExportJobFailed, 409},
};

}  // namespace

void ShopSuiteHandlers::handleStartBatchExport(const HTTPRequest& req, HTTPResponse& res) {
  auto route = parseBatchExportRoute(shopio::rawPath(req));
  // A path with a job ID belongs to the status and download handlers, so starting a job requires
  // that part to be empty.
  if (!route || !route->jobID.empty()) {
    writePlainError(res, 400, "Invalid batch export path");
    return;
  }
  const std::string tag = "POST /process/" + route->processID + "/bom/batch-export";
  auto body = shopJSONBody(req, kShopJSONBodyLimit);
  if (!body) {
    writePlainError(res, 413, "Request body too large");
    return;
  }
  batchExportStartRequest request;
  // decodeRecordBody fails on a blank body with "EOF", so a blank one is caught here: the job then
  // starts with an empty name override and with ContinueOnProfileError absent.
  if (!base::TrimSpace(*body).empty()) {
    if (!shopio::decodeRecordBody(*body, request, false)) {
      writePlainError(res, 400, "Invalid JSON request body");
      return;
    }
  }
  // The job outlives this request: it runs under its own deadline.
  auto started = batchExports_.StartBatchExport(caller(req, base::Ctx::Background()),
                                            app::BatchExportParams{
                                                .ProcessID = route->processID,
                                                .DownloadURLTemplate = std::string(kBatchDownloadURLTemplate),
                                                .JobNameOverride = request.JobNameOverride,
                                                .ContinueOnProfileError = request.ContinueOnProfileError,
                                                .IncludeTravelerPDF = true,
                                            });
  // A job already running is a conflict the user can wait out, so it gets 409 and no diagnostic.
  // Other start failures are recorded and answered with 400.
  if (!started) {
    if (started.error().Is(shopsuite::ErrBatchExportJobRunning)) {
      writePlainError(res, 409, started.error().message());
      return;
    }
    recordDiagError(tag + " start", started.error());
    writePlainError(res, 400, started.error().message());
    return;
  }
  // 202 rather than 200, since the export goes on after this answer; the reply is the job's status
  // at its start.
  if (auto st = writeJSONReply(res, 202, vexoapi::MarshalJSON(started->Status)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

void ShopSuiteHandlers::handleGetBatchExportStatus(const HTTPRequest& req, HTTPResponse& res) {
  auto route = parseBatchExportRoute(shopio::rawPath(req));
  // Needs a job ID and no download part; the path with both is the ZIP handler's.
  if (!route || route->jobID.empty() || route->download) {
    writePlainError(res, 400, "Invalid batch export status path");
    return;
  }
  auto status = batchExports_.BatchExports()->GetStatus(route->processID, route->jobID);
  // Whatever the reason GetStatus gives, the client gets the same 404 and fixed text, and nothing
  // is recorded.
  if (!status) {
    writePlainError(res, 404, "Batch export job not found");
    return;
  }
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*status)); !st) {
    recordDiagError("GET /process/" + route->processID + "/bom/batch-export/" + route->jobID + " encode", st.error());
  }
}

void ShopSuiteHandlers::handleDownloadBatchExportZip(const HTTPRequest& req, HTTPResponse& res) {
  auto route = parseBatchExportRoute(shopio::rawPath(req));
  if (!route || route->jobID.empty() || !route->download) {
    writePlainError(res, 400, "Invalid batch export download path");
    return;
  }
  auto archive = batchExports_.BatchExports()->GetZipBytes(route->processID, route->jobID);
  if (!archive) {
    const base::Error& err = archive.error();
    // The message sent is the error's own; the table supplies only the status.
    for (const zipRefusal& r : kZipRefusals) {
      if (err.Is(*r.cls)) {
        writePlainError(res, r.status, err.message());
        return;
      }
    }
    recordDiagError("GET /process/" + route->processID + "/bom/batch-export/" + route->jobID + "/download", err);
    writePlainError(res, 500, err.message());
    return;
  }
  // Works on a copy of the name. Quotes are erased before the emptiness test, so a name made of
  // quotes alone also falls back to batch_export.zip, while shop"A".zip becomes shopA.zip.
  std::string name = archive->Filename;
  std::erase(name, '"');
  if (name.empty()) {
    name = "batch_export.zip";
  }
  writeShopDownload(res, "application/zip", name, std::move(archive->Bytes));
}

void ShopSuiteHandlers::handleDownloadShopTravelerPDF(const HTTPRequest& req, HTTPResponse& res) {
  auto id = extractCommercialProcessID(req.path, "/bom/traveler.pdf");
  if (!id) {
    writePlainError(res, 400, "Invalid process ID");
    return;
  }
  // Asked before the render, so a session with an export in progress is turned away without the
  // cost of building its plan and PDF.
  if (batchExports_.BatchExports()->HasRunningJob(*id)) {
    writePlainError(res, 409,
                    "Batch export is currently running for this session; wait for completion before downloading "
                    "standalone Shop Traveler PDF.");
    return;
  }
  const std::string tag = "GET /process/" + *id + "/bom/traveler.pdf";
  app::ShopTravelerPDF pdf = shopSuite_.RenderShopTravelerPDF(caller(req), *id, std::nullopt, std::nullopt);
  // RateStore tells the two failures apart: unset, the job plan could not be loaded and the answer
  // is 502; set, the PDF itself failed and the answer is 500.
  if (!pdf.Status) {
    if (!pdf.RateStore) {
      recordDiagError(tag + " plan", pdf.Status.error());
      writePlainError(res, 502, "Failed to load BOM job plan: " + pdf.Status.error().message());
    } else {
      recordDiagError(tag + " render", pdf.Status.error());
      writePlainError(res, 500, "Failed to render shop traveler PDF: " + pdf.Status.error().message());
    }
    return;
  }
  // The job name and the process ID both go to the writer along with the prefix; the PDF bytes are
  // moved, so pdf.PDF is not to be used afterwards.
  writeShopPDF(res, "Shop_Traveler_", pdf.Data.JobName, *id, std::move(pdf.PDF));
}

}  // namespace spindrake::server
