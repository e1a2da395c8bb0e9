// The upload of the user's own files and the one-click sample upload.

#include <httplib.h>

#include <string>

#include "base/ascii.h"
#include "base/form.h"
#include "server/engine_reply.h"
#include "server/examples.h"
#include "server/request_safety.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/upload.h"

namespace spindrake::server {

namespace {

// Sent as an extra setting for 2D samples only; a STEP sample goes without it.
constexpr double kSampleWallThicknessMm = 4.7625;
// The flag sample is drawn on a 2 ft square sheet.
constexpr SampleSheetSize kFlagSheetSize{609.6, 609.6};

}  // namespace

// Reads the form, gathers and classifies its files, joins them into one upload and starts the
// session. Each step that fails answers with its own status and returns, so no session starts from
// a partial upload.
void Server::handleUpload(const HTTPRequest& req, HTTPResponse& res) {
  FormRead read = readMultipartUpload(req);
  switch (read.outcome) {
    case FormReadOutcome::Complete:
      break;
    case FormReadOutcome::TooLarge:
      // The shift turns bytes into units of 1048576: a limit of 5242880 bytes would print as 5.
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

  auto entries = collectUploadedFiles(read.form);
  if (!entries) {
    writePlainError(res, entries.error().status, entries.error().message);
    return;
  }
  // Has to run before joinUploadEntries, which takes the entries over.
  auto kinds = classifyUploadEntries(*entries);
  if (!kinds) {
    writePlainError(res, kinds.error().status, kinds.error().message);
    return;
  }
  // A one_shot field in the form wins over the query, even when it is empty. It is copied out here
  // because the form is cleared next.
  const std::string oneShotValue =
      read.form.Value("one_shot").value_or(base::FormValue(queryValues(req), "one_shot"));
  // The form's files are in the entries now; the spilled parts go.
  read.form = MultipartForm{};
  auto joined = joinUploadEntries(std::move(*entries));
  if (!joined) {
    writePlainError(res, joined.error().status, joined.error().message);
    return;
  }

  const bool is2D = kinds->is2D();
  UploadSessionSpec spec;
  spec.viewerTakesWholeUpload = is2D;
  spec.uploadName = joined->name;
  spec.cacheName = joined->name;
  spec.uploadBytes = std::move(joined->data);
  spec.is2D = is2D;
  spec.oneShot = oneShotValue == "true";
  spec.tagPrefix = "upload";
  // Set for the user's own uploads; handleUploadSample leaves it off.
  spec.recordEngineFailure = true;
  spec.currentStage = is2D ? "Vector Ingest" : "STEP Ingest";
  spec.stageDescription = is2D ? "Ingesting 2D vector geometry..." : "Validating STEP B-Rep file structure...";
  startUploadSession(*this, req, res, std::move(spec));
}

// Takes the bytes from the examples directory instead of the request, then goes through the same
// startUploadSession as a real upload.
void Server::handleUploadSample(const HTTPRequest& req, HTTPResponse& res) {
  const base::FormValues form = postFormValues(req);
  const base::FormValues query = queryValues(req);
  std::string sample = base::FormValue(form, "sample");
  // An empty form field falls back to the query here, while an empty one_shot field does not.
  if (sample.empty()) {
    sample = base::FormValue(query, "sample");
  }
  if (sample.empty()) {
    writePlainError(res, 400, "Missing sample parameter");
    return;
  }
  auto bytes = findExampleFile(examplesDir(), sample);
  if (!bytes) {
    writePlainError(res, 404, bytes.error().message());
    return;
  }
  // Only presence counts: a form with an empty one_shot hides one_shot=true in the query, and the
  // session is not one-shot.
  const std::string oneShotValue = base::FormValue(form.contains("one_shot") ? form : query, "one_shot");

  // Must be worked out before the bytes are moved into the spec.
  const bool is2D = is2DVectorBytes(sample, *bytes);
  UploadSessionSpec spec;
  // The viewer loads STEP bytes; a 3D archive gives its first STEP entry.
  spec.viewerTakesWholeUpload = is2D;
  spec.uploadName = sample;
  spec.cacheName = sample;
  spec.uploadBytes = std::move(*bytes);
  spec.isSample = true;
  spec.is2D = is2D;
  spec.oneShot = oneShotValue == "true";
  spec.tagPrefix = "upload_sample";
  spec.recordEngineFailure = false;
  spec.currentStage = is2D ? "2D Vector Ingest" : "STEP Ingest";
  spec.stageDescription =
      is2D ? "Importing 2D DXF/SVG vector contours..." : "Validating STEP B-Rep file structure...";
  if (is2D) {
    spec.extraSettings["wall_thickness_mm"] = base::Json(kSampleWallThicknessMm);
  }
  // Compares the last path element in lower case, so "samples/Canada-Flag-3x6ft.DXF" matches too.
  // Other samples leave the sheet size at its default.
  if (base::ToLowerASCII(lastPathElement(sample)) == "canada-flag-3x6ft.dxf") {
    spec.sheetSize = kFlagSheetSize;
  }
  startUploadSession(*this, req, res, std::move(spec));
}

}  // namespace spindrake::server
