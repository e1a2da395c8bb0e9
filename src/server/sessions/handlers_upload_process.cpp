// The upload of the user's own files and the one-click sample upload.

#include <httplib.h>

#include <string>

#include "app/process_status.h"
#include "app/session_workflows.h"
#include "app/upload_files.h"
#include "base/ascii.h"
#include "base/form.h"
#include "server/engine_reply.h"
#include "server/progress/progress.h"
#include "server/request_safety.h"
#include "server/routes.h"
#include "server/sessions/examples.h"
#include "server/sessions/session_handlers.h"
#include "server/upload.h"

namespace spindrake::server {

namespace {

constexpr double kSampleWallThicknessMm = 4.7625;
// The flag sample is drawn on a 2 ft square sheet.
constexpr app::SheetSize kFlagSheetSize{.stockLength = 609.6, .sheetWidth = 609.6};

}  // namespace

void SessionHandlers::startUploadSession(const HTTPRequest& req, HTTPResponse& res, app::UploadSessionSpec spec,
                                         const UploadStage& stage) {
  const bool oneShot = spec.oneShot;
  const bool is2D = spec.is2D;
  auto started = sessions_.StartUploadSession(caller(req), std::move(spec));
  if (!started) {
    const base::Error& err = started.error();
    if (err.Is(app::ErrUploadRefused)) {
      // What the upload holds is the uploader's fault.
      writePlainError(res, 400, err.message());
      return;
    }
    if (err.Is(app::ErrUploadNotStored)) {
      // A store that cannot be opened or written is ours; its text (with
      // the folders of this machine in it) stays in the diagnostic log.
      writePlainError(res, 500, "The upload could not be stored; see the diagnostic log for details.");
      return;
    }
    writeEngineFailure(res, err);
    return;
  }
  StatusTemplateData view;
  view.ProcessID = started->processID;
  view.Status = app::normalizeProcessStatus(started->status);
  view.Progress = 0.05;
  view.CurrentStage = stage.currentStage;
  view.StageDescription = stage.description;
  view.OneShot = oneShot;
  view.GCodeID = started->gcodeID;
  view.Is2DVector = is2D;
  render(res, "status.html", view.ToJSON());
}

void SessionHandlers::handleUpload(const HTTPRequest& req, HTTPResponse& res) {
  // Large parts are spilled next to the bundles, so that one file can become
  // its bundle's file without a copy.
  FormRead read = readMultipartUpload(req, MultipartLimits{.spillDir = sessions_.UploadSpillDir()});
  switch (read.outcome) {
    case FormReadOutcome::Complete:
      break;
    case FormReadOutcome::TooLarge:
      writePlainError(res, 413, "Request body exceeds " + std::to_string(kUploadBodyLimit >> 20) + " MB limit");
      return;
    case FormReadOutcome::Malformed:
      writePlainError(res, 400, "File upload too large or malformed");
      return;
    case FormReadOutcome::Failed:
      recordDiagError("upload:parse_form", read.err);
      writePlainError(res, 500, "Failed to read file");
      return;
  }
  const std::string oneShotValue =
      read.form.Value("one_shot").value_or(base::FormValue(queryValues(req), "one_shot"));

  app::UploadSessionSpec spec;
  bool is2D = false;
  if (auto one = singleUploadFile(read.form)) {
    // The form (and its spilled file) lives until the session has started.
    is2D = app::is2DVectorBytes(one->name, {});
    spec.uploadName = std::move(one->name);
    spec.uploadFile = std::move(one->file);
  } else {
    auto entries = collectUploadedFiles(read.form);
    if (!entries) {
      writePlainError(res, entries.error().status, entries.error().message);
      return;
    }
    auto kinds = app::classifyUploadEntries(*entries);
    if (!kinds) {
      writePlainError(res, kinds.error().status, kinds.error().message);
      return;
    }
    // The form's files are in the entries now; the spilled parts go.
    read.form = MultipartForm{};
    auto joined = app::joinUploadEntries(std::move(*entries));
    if (!joined) {
      writePlainError(res, joined.error().status, joined.error().message);
      return;
    }
    is2D = kinds->is2D();
    spec.uploadName = joined->name;
    spec.uploadBytes = std::move(joined->data);
  }

  spec.viewerTakesWholeUpload = is2D;
  spec.factsName = spec.uploadName;
  spec.is2D = is2D;
  spec.oneShot = oneShotValue == "true";
  spec.tagPrefix = "upload";
  spec.recordEngineFailure = true;
  startUploadSession(req, res, std::move(spec),
                     is2D ? UploadStage{"Vector Ingest", "Ingesting 2D vector geometry..."}
                          : UploadStage{"STEP Ingest", "Validating STEP B-Rep file structure..."});
}

void SessionHandlers::handleUploadSample(const HTTPRequest& req, HTTPResponse& res) {
  const base::FormValues form = postFormValues(req);
  const base::FormValues query = queryValues(req);
  std::string sample = base::FormValue(form, "sample");
  if (sample.empty()) {
    sample = base::FormValue(query, "sample");
  }
  if (sample.empty()) {
    writePlainError(res, 400, "Missing sample parameter");
    return;
  }
  auto bytes = findExampleFile(examplesDir_, sample);
  if (!bytes) {
    writePlainError(res, 404, bytes.error().message());
    return;
  }
  const std::string oneShotValue = base::FormValue(form.contains("one_shot") ? form : query, "one_shot");

  const bool is2D = app::is2DVectorBytes(sample, *bytes);
  app::UploadSessionSpec spec;
  // The viewer loads STEP bytes; a 3D archive gives its first STEP entry.
  spec.viewerTakesWholeUpload = is2D;
  spec.uploadName = sample;
  spec.factsName = sample;
  spec.uploadBytes = std::move(*bytes);
  spec.isSample = true;
  spec.is2D = is2D;
  spec.oneShot = oneShotValue == "true";
  spec.tagPrefix = "upload_sample";
  spec.recordEngineFailure = false;
  if (is2D) {
    spec.extraSettings["wall_thickness_mm"] = base::Json(kSampleWallThicknessMm);
  }
  if (base::ToLowerASCII(app::lastPathElement(sample)) == "canada-flag-3x6ft.dxf") {
    spec.sheetSize = kFlagSheetSize;
  }
  startUploadSession(req, res, std::move(spec),
                     is2D ? UploadStage{"2D Vector Ingest", "Importing 2D DXF/SVG vector contours..."}
                          : UploadStage{"STEP Ingest", "Validating STEP B-Rep file structure..."});
}

}  // namespace spindrake::server
