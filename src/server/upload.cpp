#include "server/upload.h"

#include <httplib.h>

#include <algorithm>
#include <any>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/ctx.h"
#include "base/zip.h"
#include "server/engine_reply.h"
#include "server/http_server_impl.h"
#include "server/persistence_hooks.h"
#include "server/process_status.h"
#include "server/progress.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/session_store_access.h"
#include "sessionmeta/bundles.h"
#include "sessionmeta/store.h"
#include "vexoapi/client.h"

namespace spindrake::server {

namespace {

thread_local StreamedBody* currentBody = nullptr;

std::mutex faultsMu;
UploadFaultsForTest faults;  // guarded by faultsMu

UploadFaultsForTest currentFaults() {
  std::lock_guard lock(faultsMu);
  return faults;
}

std::string lower(std::string_view s) { return base::ToLowerASCII(s); }

bool isStepExt(std::string_view ext) { return ext == ".step" || ext == ".stp"; }
bool isVectorExt(std::string_view ext) { return ext == ".svg" || ext == ".dxf"; }
bool isCompanionExt(std::string_view ext) { return ext == ".csv" || ext == ".json"; }

bool looksLikeZip(std::string_view name, std::string_view data) {
  return lower(name).ends_with(".zip") || (data.size() >= 4 && data.substr(0, 4) == std::string_view("PK\x03\x04", 4));
}

// Archive entries no one meant to upload: folders, the Finder's resource
// forks and folder settings.
bool isSkippedArchiveEntry(const base::ZipEntryInfo& e) {
  if (e.isDir || e.name.ends_with('/')) {
    return true;
  }
  const std::string base = lastPathElement(e.name);
  return base.starts_with("._") || e.name.find("__MACOSX/") != std::string::npos || base == ".DS_Store";
}

// Names that would land outside the bundle when unpacked.
bool isUnsafeEntryName(std::string_view raw) {
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.find('\0') != std::string::npos || name.starts_with("/") || (name.size() >= 2 && name[1] == ':')) {
    return true;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view elem = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
    if (elem == "..") {
      return true;
    }
    if (slash == std::string::npos) {
      return false;
    }
    start = slash + 1;
  }
}

UploadRefusal refuse(int status, std::string message) { return UploadRefusal{status, std::move(message)}; }

// The store refuses some uploads for what they hold rather than for a fault
// of its own; those stay the uploader's error.
bool isUploadContentRefusal(const base::Error& err) {
  static constexpr std::string_view kInputRefusals[] = {
      "zip-slip rejected", "is a link or special file", "exceeds maximum extracted size", "malformed zip archive",
      "uploaded file is empty", "cannot mix 3D STEP files", "no valid STEP, DXF, or SVG files",
      "unsupported file extension",
  };
  const std::string& text = err.message();
  return std::any_of(std::begin(kInputRefusals), std::end(kInputRefusals),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

}  // namespace

// ---- the body of a streamed route ----

StreamedBody::StreamedBody(const httplib::Request& req, const httplib::ContentReader& r, std::size_t m)
    : reader(r), max(m), req_(&req), outer_(currentBody) {
  currentBody = this;
}

StreamedBody::~StreamedBody() { currentBody = outer_; }

StreamedBody* StreamedBody::For(const httplib::Request& req) {
  for (StreamedBody* b = currentBody; b != nullptr; b = b->outer_) {
    if (b->req_ == &req) {
      return b;
    }
  }
  return nullptr;
}

FormRead readMultipartUpload(const httplib::Request& creq, MultipartLimits limits) {
  FormRead out;
  // The request belongs to this call; its Content-Type is lent below.
  auto& req = const_cast<httplib::Request&>(creq);
  const std::string contentType = req.get_header_value("Content-Type");
  StreamedBody* lent = StreamedBody::For(req);
  const std::size_t max = lent != nullptr && lent->max != 0 ? lent->max : kUploadBodyLimit;
  if (lent != nullptr && req.has_header("Content-Length")) {
    const std::string len = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (ec != std::errc() || p != len.data() + len.size()) {
      out.outcome = FormReadOutcome::Malformed;
      return out;
    }
    if (n > max) {
      out.outcome = FormReadOutcome::TooLarge;
      return out;
    }
  }
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) {
    out.outcome = FormReadOutcome::Malformed;
    out.err = boundary.error();
    return out;
  }
  MultipartParser parser(*boundary, std::move(limits));
  base::Error parseErr;
  if (lent == nullptr) {
    if (auto st = parser.Write(req.body); !st) {
      parseErr = st.error();
    }
  } else {
    // The HTTP library would parse a form itself, whole in memory; under
    // another type the raw bytes come to us as they arrive.
    req.headers.erase("Content-Type");
    req.headers.emplace("Content-Type", "application/octet-stream");
    std::size_t total = 0;
    bool over = false;
    const bool ok = lent->reader([&](const char* data, std::size_t n) {
      if (n > max - total) {
        over = true;
        return false;
      }
      total += n;
      if (auto st = parser.Write(std::string_view(data, n)); !st) {
        parseErr = st.error();
        return false;
      }
      return true;
    });
    req.headers.erase("Content-Type");
    req.headers.emplace("Content-Type", contentType);
    if (over) {
      out.outcome = FormReadOutcome::TooLarge;
      return out;
    }
    if (!ok && parseErr.empty()) {
      out.outcome = FormReadOutcome::Malformed;
      out.err = base::Error("failed to read request body");
      return out;
    }
    lent->consumed = ok;
  }
  if (parseErr.empty()) {
    auto form = parser.Finish();
    if (form) {
      out.outcome = FormReadOutcome::Complete;
      out.form = std::move(*form);
      return out;
    }
    parseErr = form.error();
  }
  out.err = parseErr;
  out.outcome = parseErr.Is(ErrMultipartMalformed) || parseErr.Is(ErrMultipartTooLarge) ? FormReadOutcome::Malformed
                                                                                         : FormReadOutcome::Failed;
  return out;
}

// ---- file checks ----

std::string lastPathElement(std::string_view name) {
  auto at = name.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

std::string uploadExtension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') {
      return {};
    }
    if (c == '.') {
      return std::string(name.substr(i - 1));
    }
  }
  return {};
}

std::string uploadStem(std::string_view name) {
  return std::string(name.substr(0, name.size() - uploadExtension(name).size()));
}

UploadResult<UploadKinds> classifyUploadEntries(const std::vector<uploadedFileEntry>& entries) {
  UploadKinds kinds;
  for (const auto& e : entries) {
    if (e.filename.starts_with("._") || e.filename == ".DS_Store") {
      continue;
    }
    const std::string ext = lower(uploadExtension(e.filename));
    if (isStepExt(ext)) {
      ++kinds.stepFiles;
      continue;
    }
    if (isVectorExt(ext)) {
      ++kinds.vectorFiles;
      continue;
    }
    if (isCompanionExt(ext)) {
      continue;
    }
    if (ext != ".zip") {
      return std::unexpected(refuse(400, "Unsupported file extension: " + ext));
    }
    auto zip = base::ZipReader::OpenBytes(e.data);
    if (!zip) {
      return std::unexpected(refuse(400, "Malformed zip archive"));
    }
    int steps = 0;
    int vectors = 0;
    std::uint64_t declared = 0;
    for (const auto& entry : zip->Entries()) {
      if (isSkippedArchiveEntry(entry)) {
        continue;
      }
      if (isUnsafeEntryName(entry.name)) {
        return std::unexpected(refuse(400, "Unsafe file path in zip: " + entry.name));
      }
      if (entry.isLinkOrSpecial) {
        return std::unexpected(refuse(400, "Unsupported link or special file in zip: " + entry.name));
      }
      declared += entry.size;
      if (declared > static_cast<std::uint64_t>(sessionmeta::kMaxExtractedBytes)) {
        return std::unexpected(refuse(400, "Zip archive is too large when unpacked"));
      }
      const std::string entryExt = lower(uploadExtension(entry.name));
      if (isStepExt(entryExt)) {
        ++steps;
      } else if (isVectorExt(entryExt)) {
        ++vectors;
      } else if (!isCompanionExt(entryExt)) {
        return std::unexpected(refuse(400, "Unsupported file extension in zip: " + entryExt));
      }
    }
    if (steps > 0 && vectors > 0) {
      return std::unexpected(refuse(400, std::string(kMixedUploadMessage)));
    }
    kinds.stepFiles += steps;
    kinds.vectorFiles += vectors;
  }
  if (kinds.stepFiles > 0 && kinds.vectorFiles > 0) {
    return std::unexpected(refuse(400, std::string(kMixedUploadMessage)));
  }
  if (kinds.stepFiles == 0 && kinds.vectorFiles == 0) {
    return std::unexpected(refuse(400, "No valid CAD or vector files found in upload"));
  }
  return kinds;
}

UploadResult<JoinedUpload> joinUploadEntries(std::vector<uploadedFileEntry> entries) {
  if (entries.size() == 1) {
    return JoinedUpload{std::move(entries.front().filename), std::move(entries.front().data)};
  }
  const UploadFaultsForTest injected = currentFaults();
  std::vector<base::ZipWriteEntry> out;
  out.reserve(entries.size());
  std::map<std::string, int> seen;  // lower-cased name -> occurrences
  std::set<std::string> taken;      // lower-cased names written
  for (auto& e : entries) {
    std::string name = e.filename;
    const std::string key = lower(name);
    const int n = ++seen[key];
    if (n >= 2 || taken.contains(key)) {
      // A generated name may itself be taken ("a.step", "a.step",
      // "a_2.step"); count on until it is free, so no entry is lost.
      const std::string stem = uploadStem(e.filename);
      const std::string ext = uploadExtension(e.filename);
      for (int k = std::max(n, 2);; ++k) {
        name = fmt::format("{}_{}{}", stem, k, ext);
        if (!taken.contains(lower(name))) {
          break;
        }
      }
    }
    taken.insert(lower(name));
    out.push_back(base::ZipWriteEntry{std::move(name), std::move(e.data)});
  }
  std::string stem;
  for (const auto& e : out) {
    const std::string ext = lower(uploadExtension(e.name));
    if (isStepExt(ext) || isVectorExt(ext)) {
      stem = uploadStem(e.name);
      break;
    }
  }
  if (stem.empty()) {
    stem = uploadStem(out.front().name);
  }
  if (stem.empty()) {
    stem = "bundle";
  }
  if (injected.archiveFailsAt == 1) {
    return std::unexpected(refuse(500, "Failed to create bundle archive"));
  }
  if (injected.archiveFailsAt == 2) {
    return std::unexpected(refuse(500, "Failed to write bundle archive"));
  }
  if (injected.archiveFailsAt == 3) {
    return std::unexpected(refuse(500, "Failed to finalize bundle archive"));
  }
  auto zip = base::WriteZipBytes(out);
  if (!zip) {
    return std::unexpected(refuse(500, "Failed to create bundle archive"));
  }
  return JoinedUpload{stem + ".zip", std::move(*zip)};
}

UploadResult<std::vector<uploadedFileEntry>> collectUploadedFiles(const MultipartForm& form) {
  const UploadFaultsForTest injected = currentFaults();
  std::vector<const MultipartFile*> files = form.Files("file");
  if (files.empty()) {
    files = form.Files("files");
  }
  for (const char* field : {"markings_file", "markings"}) {
    auto more = form.Files(field);
    files.insert(files.end(), more.begin(), more.end());
  }
  std::vector<uploadedFileEntry> out;
  out.reserve(files.size());
  for (const MultipartFile* f : files) {
    if (injected.openFails || !f->Open()) {
      return std::unexpected(refuse(400, "Failed to open uploaded file"));
    }
    auto data = injected.readFails ? base::Result<std::string>(std::unexpected(base::Error("injected")))
                                   : f->ReadAll();
    if (!data) {
      return std::unexpected(refuse(500, "Failed to read file"));
    }
    out.push_back(uploadedFileEntry{lastPathElement(f->filename), std::move(*data)});
  }
  if (out.empty()) {
    return std::unexpected(refuse(400, "Missing file in upload"));
  }
  return out;
}

bool is2DVectorBytes(std::string_view name, std::string_view data) {
  if (!name.empty()) {
    const std::string ext = lower(uploadExtension(name));
    if (isVectorExt(ext)) {
      return true;
    }
    if (isStepExt(ext)) {
      return false;
    }
  }
  if (data.empty()) {
    return false;
  }
  if (looksLikeZip(name, data)) {
    if (auto zip = base::ZipReader::OpenBytes(data)) {
      bool step = false;
      bool vector = false;
      for (const auto& e : zip->Entries()) {
        if (isSkippedArchiveEntry(e)) {
          continue;
        }
        const std::string ext = lower(uploadExtension(e.name));
        step = step || isStepExt(ext);
        vector = vector || isVectorExt(ext);
      }
      if (step || vector) {
        return vector && !step;
      }
    }
  }
  const std::string head = lower(data.substr(0, 1024));
  if (head.find("iso-10303-21") != std::string::npos) {
    return false;
  }
  if (head.find("<svg") != std::string::npos) {
    return true;
  }
  if (head.find("section") != std::string::npos) {
    for (std::string_view word : {"header", "entities", "tables", "blocks"}) {
      if (head.find(word) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

std::string extractStepBytesFromUpload(std::string_view name, std::string_view data) {
  if (!looksLikeZip(name, data)) {
    return std::string(data);
  }
  auto zip = base::ZipReader::OpenBytes(data);
  if (!zip) {
    return std::string(data);
  }
  const auto& entries = zip->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (isSkippedArchiveEntry(entries[i]) || !isStepExt(lower(uploadExtension(entries[i].name)))) {
      continue;
    }
    // Counted as it is unpacked, so an archive cannot claim small and
    // unpack huge.
    auto bytes = zip->ReadAllAt(i, static_cast<std::uint64_t>(sessionmeta::kMaxExtractedBytes));
    if (bytes && !bytes->empty()) {
      return std::move(*bytes);
    }
  }
  return std::string(data);
}

// ---- the engine session ----

vexoapi::SettingsMap buildUploadDefaultSettings(Server& server, const vexoapi::VexoClient* client) {
  vexoapi::SettingsMap settings;
  std::optional<vexoapi::UserFeaturePreferences> features;
  auto prefs = server.ensureServices()->GetUserPreferences(client);
  if (!prefs) {
    if (!prefs.error().Is(app::ErrShopConfigNotConfigured)) {
      server.recordDiagError("upload:get_user_preferences", prefs.error());
    }
  } else {
    features = prefs->Preferences.Features;
  }
  if (!features || !features->Enable3DRamp) {
    settings["enable_3d_ramp_lead_in"] = base::Json(true);
  }
  if (!features || !features->EnableEarlyTorchOut) {
    settings["enable_zero_overburn_torch_out"] = base::Json(false);
  }
  return settings;
}

void startUploadSession(Server& server, const httplib::Request& req, httplib::Response& res, UploadSessionSpec spec) {
  const base::Ctx ctx = base::Ctx::Background();
  vexoapi::VexoClient client = server.clientFor(requestViewOf(req));
  auto services = server.ensureServices();
  const std::string& tag = spec.tagPrefix;

  auto bundle = services->IngestUpload(spec.uploadBytes, spec.uploadName, spec.isSample);
  if (!bundle) {
    server.recordDiagError(tag + ":ingest_blob", bundle.error());
    // What the upload holds is the uploader's fault; a store that cannot be
    // opened or written is ours.
    writePlainError(res, isUploadContentRefusal(bundle.error()) ? 400 : 500, bundle.error().message());
    return;
  }
  // The store has its own copy now; what the viewer needs is taken out of
  // the upload, which then goes.
  std::string viewerBytes = spec.viewerTakesWholeUpload
                                ? std::move(spec.uploadBytes)
                                : extractStepBytesFromUpload(spec.uploadName, spec.uploadBytes);
  spec.uploadBytes.clear();
  spec.uploadBytes.shrink_to_fit();

  vexoapi::SettingsMap settings = buildUploadDefaultSettings(server, &client);
  for (auto& [k, v] : spec.extraSettings) {
    settings[k] = std::move(v);
  }
  std::optional<vexoapi::MachineConfig> machine;
  if (auto m = services->ResolveMachineSnapshot(""); !m) {
    server.recordDiagError(tag + ":resolve_machine_snapshot", m.error());
  } else {
    machine = std::move(*m);
    settings["machine_id"] = base::Json(machine->ID);
  }

  vexoapi::ProcessCreateRequest create;
  create.FileID = bundle->FileID;
  create.FilePath = bundle->Paths.PrimaryFilePath();
  create.OriginalFilename = bundle->OriginalFilename;
  create.MarkingsPath = bundle->Paths.MarkingsPath;
  create.VectorPaths = bundle->Paths.VectorPaths;
  create.BundleDir = bundle->Paths.BundleDir;
  create.SizeBytes = bundle->SizeBytes;
  if (machine) {
    create.MachineID = machine->ID;
    create.CutPresets = services->ResolveCandidateCutPresets(&*machine);
  }
  create.MachineConfig = machine;
  create.Settings = std::move(settings);
  create.GenerateGCode = spec.oneShot;
  create.Async = true;
  create.UserPreferences = services->ResolveUserPreferencesSnapshot();
  create.IsSample = spec.isSample;

  auto created = client.CreateProcessWithRequest(create);
  if (!created) {
    if (auto store = ensureMetaStore(server)) {
      if (auto st = store->DeleteBundleDir(bundle->FileID); !st) {
        server.recordDiagError(tag + ":cleanup_bundle", st.error());
      }
    }
    if (spec.recordEngineFailure) {
      server.recordDiagError(tag + ":create_process_async", created.error());
    }
    writeEngineFailure(res, created.error());
    return;
  }

  const std::string& fileID = bundle->FileID;
  const std::string& processID = created->ProcessID;
  auto& cache = server.fileCache();
  cache.Store("filename:" + fileID, std::any(spec.cacheName));
  cache.Store("filename:" + processID, std::any(spec.cacheName));
  if (spec.is2D) {
    cache.Store("2d_vector:" + fileID, std::any(true));
    cache.Store("2d_vector:" + processID, std::any(true));
  }
  if (spec.sheetSize) {
    cache.Store("sample_sheet_size:" + processID, std::any(*spec.sheetSize));
  }
  auto sharedViewerBytes = std::make_shared<const std::string>(std::move(viewerBytes));
  cache.StoreBytes(fileID, sharedViewerBytes);
  cache.StoreBytes(processID, std::move(sharedViewerBytes));

  persistSessionUploadedBundle(server, ctx, processID, &*bundle, static_cast<int>(created->SolidsCount),
                               created->CreatedAt);
  if (isCompletedStatus(created->Status)) {
    persistSessionSnapshot(server, ctx, &client, processID);
  }

  StatusTemplateData view;
  view.ProcessID = processID;
  view.Status = normalizeProcessStatus(created->Status);
  view.Progress = 0.05;
  view.CurrentStage = std::move(spec.currentStage);
  view.StageDescription = std::move(spec.stageDescription);
  view.OneShot = spec.oneShot;
  view.GCodeID = created->GCodeID;
  view.Is2DVector = spec.is2D;
  server.render(res, "status.html", view.ToJSON());
}

void setUploadFaultsForTest(UploadFaultsForTest f) {
  std::lock_guard lock(faultsMu);
  faults = f;
}

}  // namespace spindrake::server
