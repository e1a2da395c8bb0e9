#pragma once

// The upload road shared by the upload, the sample upload and the session
// page: reading the form, the file checks, several files joined into one
// archive, the 2D test and the viewer's bytes, the default settings, and
// the engine session made from a stored bundle. No HTTP library headers.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/multipart.h"
#include "vexoapi/records_process.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib
namespace spindrake::vexoapi {
class VexoClient;
}

namespace spindrake::server {

class Server;

// ---- the body of a streamed route ----

// The router lends a streamed route's unread body to its handler for the
// length of one handler call, on the handler's own thread.
class StreamedBody {
 public:
  StreamedBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t max);
  ~StreamedBody();
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  // The body lent for `req`, or null.
  static StreamedBody* For(const httplib::Request& req);

  const httplib::ContentReader& reader;
  const std::size_t max;
  // Set by the handler once the whole body was read; otherwise the router
  // closes the connection, since the rest cannot be taken as a request.
  bool consumed = false;

 private:
  const httplib::Request* req_;
  StreamedBody* outer_;
};

enum class FormReadOutcome { Complete, TooLarge, Malformed, Failed };

struct FormRead {
  FormReadOutcome outcome = FormReadOutcome::Malformed;
  MultipartForm form;
  base::Error err;
};

// Reads the request's multipart form: from the lent body when there is one
// (bounded by its `max`), else from req.body. A declared length over the
// bound is refused before anything is read.
FormRead readMultipartUpload(const httplib::Request& req, MultipartLimits limits = {});

// ---- file checks ----

// One file taken from the form, in memory.
struct uploadedFileEntry {
  std::string filename;  // last path element of the name the browser sent
  std::string data;
};

// The last element of a path with "/" or "\" as separators.
std::string lastPathElement(std::string_view name);
// From the last "." to the end, scanning back and stopping at a separator;
// empty when there is none. Not lower-cased.
std::string uploadExtension(std::string_view name);
// The name without its extension.
std::string uploadStem(std::string_view name);

// A refused upload: the status and the plain-text message.
struct UploadRefusal {
  int status = 400;
  std::string message;
};
template <class T>
using UploadResult = std::expected<T, UploadRefusal>;

inline constexpr std::string_view kMixedUploadMessage =
    "Cannot mix 3D STEP files (.step/.stp) and 2D vector files (.svg/.dxf) in the same upload. Upload STEP "
    "files or SVG/DXF files separately.";

struct UploadKinds {
  int stepFiles = 0;
  int vectorFiles = 0;
  bool is2D() const { return vectorFiles > 0 && stepFiles == 0; }
};

// The files of "file" (or, when it has none, "files"), then "markings_file"
// and "markings", each field in form order, read whole.
UploadResult<std::vector<uploadedFileEntry>> collectUploadedFiles(const MultipartForm& form);

// Counts STEP and vector files over the entries (archive entries included)
// and refuses what the upload may not hold, mixing and nothing usable
// included. Archive entries with unsafe names (absolute, a drive, "..", a
// NUL), links and archives declaring more than the unpack limit are refused
// here too, before anything is stored.
UploadResult<UploadKinds> classifyUploadEntries(const std::vector<uploadedFileEntry>& entries);

struct JoinedUpload {
  std::string name;  // the upload name
  std::string data;  // the upload bytes
};

// One entry stays as it is; several are joined into one archive. Repeated
// names (letter case ignored) get "_2", "_3", ... before their extension,
// skipping names already taken, so no entry overwrites another.
UploadResult<JoinedUpload> joinUploadEntries(std::vector<uploadedFileEntry> entries);

// Whether an upload is a 2D drawing rather than a STEP model, by name, then
// by archive contents, then by the first kilobyte.
bool is2DVectorBytes(std::string_view name, std::string_view data);

// What the 3D viewer loads: the first readable, non-empty STEP entry of an
// archive, else the upload itself.
std::string extractStepBytesFromUpload(std::string_view name, std::string_view data);

// ---- the engine session ----

// The settings every new session starts with.
vexoapi::SettingsMap buildUploadDefaultSettings(Server& server, const vexoapi::VexoClient* client);

// The stock length and sheet width (mm) the first session page applies,
// stored under "sample_sheet_size:" + process id.
using SampleSheetSize = std::pair<double, double>;

// How one road (upload or sample) differs in the shared steps.
struct UploadSessionSpec {
  std::string uploadName;   // given to the store
  std::string uploadBytes;  // given to the store
  bool isSample = false;
  bool is2D = false;
  bool oneShot = false;
  std::string tagPrefix;  // "upload" or "upload_sample"
  bool recordEngineFailure = true;
  std::string currentStage;
  std::string stageDescription;
  std::string cacheName;  // under "filename:" + each id
  // What the viewer gets under each id: the upload as it is, or its first
  // STEP entry (an archive's; other uploads are their own).
  bool viewerTakesWholeUpload = false;
  std::optional<SampleSheetSize> sheetSize;
  vexoapi::SettingsMap extraSettings;
};

// Stores the upload as a bundle, asks the engine for an asynchronous
// session, fills the file cache, records the session and answers the status
// fragment (or the failure).
void startUploadSession(Server& server, const httplib::Request& req, httplib::Response& res,
                        UploadSessionSpec spec);

// Faults the tests inject into steps that cannot fail on demand otherwise.
struct UploadFaultsForTest {
  bool openFails = false;
  bool readFails = false;
  int archiveFailsAt = 0;  // 1 entry header, 2 entry data, 3 closing
};
void setUploadFaultsForTest(UploadFaultsForTest faults);

}  // namespace spindrake::server
