// Generated programs as downloads: a stored G-code record as one program,
// one of its files or a ZIP of them all, and the whole nesting pack
// generated in one step as a ZIP of its stick or sheet programs. Archives
// are built whole before the first byte goes out, so a client never gets a
// valid-looking archive with programs missing.

#include <httplib.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/form.h"
#include "base/zip.h"
#include "server/download_names.h"
#include "server/engine_reply.h"
#include "server/gcode_handlers.h"
#include "server/http_server_impl.h"
#include "server/request_safety.h"
#include "server/server.h"
#include "server/sheet_index_guide.h"
#include "vexoapi/client.h"

namespace spindrake::server {

namespace {

using vexoapi::GCodeFileDetail;

// Reserved in buildGCodeArchive before any program is named, so that the guide keeps this exact
// entry name.
constexpr std::string_view kGuideName = "HOWTO.md";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Guards the hook both when it is replaced and while it runs, since handler threads may build
// archives side by side.
std::mutex archiveFaultMu;
std::function<base::Status(std::string_view)> archiveFault;  // guarded by archiveFaultMu

// The hook runs with the lock held, and std::mutex is not recursive: a hook that calls
// setArchiveEntryFaultForTest itself would block for good. With no hook set the default Status is
// returned, which the caller's check takes as success.
base::Status archiveEntryFault(std::string_view name) {
  std::lock_guard lock(archiveFaultMu);
  if (archiveFault) {
    return archiveFault(name);
  }
  return {};
}

// Takes the body by value so that callers can move a large program or archive in; sendArchive and
// the raw fallback do so.
void sendDownload(httplib::Response& res, std::string body, std::string_view contentType, std::string_view name) {
  res.status = 200;
  res.set_header("Content-Disposition", attachmentDisposition(name));
  res.set_content(std::move(body), std::string(contentType));
}

// Answers the archive, or 500 when it cannot be built.
void sendArchive(Server& s, httplib::Response& res, const std::vector<GCodeFileDetail>& files, std::string_view name,
                 std::string_view tag) {
  auto zip = buildGCodeArchive(files);
  if (!zip) {
    s.recordDiagError(tag, zip.error());
    writePlainError(res, 500, "Failed to create G-code archive: " + zip.error().message());
    return;
  }
  sendDownload(res, std::move(*zip), "application/zip", name);
}

}  // namespace

// An empty function takes the hook away again. The setting is shared by the whole process, so a
// test that sets it must clear it before other archives are built.
void setArchiveEntryFaultForTest(std::function<base::Status(std::string_view entryName)> hook) {
  std::lock_guard lock(archiveFaultMu);
  archiveFault = std::move(hook);
}

// Works in three steps whose order matters: settle the entry names, build the guide from them,
// then move names and programs into the ZIP entries. Any failure returns an error and no bytes,
// which sendArchive turns into a 500.
base::Result<std::string> buildGCodeArchive(const std::vector<GCodeFileDetail>& files) {
  ArchiveEntryNames names;
  // Must come before the first take() below, or a program could already hold the guide's name.
  if (sheetIndexGuideApplies(files)) {
    names.reserve(kGuideName);
  }
  std::vector<GCodeFileDetail> named;
  named.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    GCodeFileDetail f = files[i];
    // The second argument counts from 1, so the file at index 0 is offered pack_stick_1.nc.
    f.Name = names.take(f.Name, fmt::format("pack_stick_{}.nc", i + 1));
    named.push_back(std::move(f));
  }
  // The guide names the entries as they are in the archive.
  std::string guide = buildSheetIndexHowtoMD(named);

  std::vector<base::ZipWriteEntry> entries;
  entries.reserve(named.size() + 1);
  // Empties the names and programs in `named`, so the guide has to be built before this loop.
  for (GCodeFileDetail& f : named) {
    entries.push_back({std::move(f.Name), std::move(f.GCode)});
  }
  if (!guide.empty()) {
    entries.push_back({std::string(kGuideName), std::move(guide)});
  }
  // Every entry, the guide included, passes the hook before any ZIP bytes are made.
  for (const base::ZipWriteEntry& e : entries) {
    if (auto st = archiveEntryFault(e.name); !st) {
      return base::Fail(base::Wrapf(st.error(), "failed to write entry {}: {}", e.name));
    }
  }
  return base::WriteZipBytes(entries);
}

// Looks for a stored record first and falls back to the raw program under the same id. With a
// record, a file asked for by name comes first, then the ZIP, then the single program.
void Server::handleDownloadGCode(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = pathBetween(req.path, "/gcode/", "/download");
  const base::FormValues query = queryValues(req);
  const std::string wantFile = base::FormValue(query, "file");
  const bool wantZip = base::FormValue(query, "zip") == "true";

  vexoapi::VexoClient client = clientFor(requestViewOf(req));
  auto rec = client.GetGCodeRecord(id);
  if (!rec) {
    // If the raw program cannot be had either, the answers below report the record's error, not
    // this one.
    if (auto raw = client.GetGCodeRaw(id)) {
      sendDownload(res, std::move(*raw), kTextType, id + ".gcode");
      return;
    }
    // The engine's status is passed on only when it is a possible HTTP status: 403 goes out as
    // 403, while 0 or 700 ends in the 404 below.
    if (const auto* api = base::As<vexoapi::APIError>(rec.error());
        api != nullptr && api->StatusCode >= 100 && api->StatusCode <= 599) {
      writePlainError(res, static_cast<int>(api->StatusCode), api->Message);
      return;
    }
    writePlainError(res, 404, rec.error().message());
    return;
  }

  const std::vector<GCodeFileDetail> files = rec->Files.value_or(std::vector<GCodeFileDetail>{});
  if (!wantFile.empty()) {
    for (const GCodeFileDetail& f : files) {
      if (f.Name == wantFile) {
        sendDownload(res, f.GCode, kTextType, f.Name);
        return;
      }
    }
  }
  // Two files make a ZIP even without zip=true; a single file makes one only when asked.
  if (files.size() >= 2 || wantZip) {
    sendArchive(*this, res, files, id + "_packs.zip", "gcode_download:archive");
    return;
  }
  // For id "a1", a lone file with a name keeps that name; no files, or a nameless one, gives
  // a1.gcode.
  const std::string name = files.size() == 1 && !files[0].Name.empty() ? files[0].Name : id + ".gcode";
  sendDownload(res, rec->GCode, kTextType, name);
}

// Resolves the session's custom post, generates in pack mode, collects the programs and hands them
// to sendArchive. Each failure before that writes its own answer and returns.
void Server::handleDownloadPackZip(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = pathBetween(req.path, "/process/", "/pack/download.zip");
  vexoapi::VexoClient client = clientFor(requestViewOf(req));
  const base::FormValues query = queryValues(req);
  // Accepts "1" as well as "true", unlike the zip parameter of handleDownloadGCode.
  auto flag = [&](std::string_view key) {
    const std::string v = base::FormValue(query, key);
    return v == "true" || v == "1";
  };

  // Resolved before generating because the options below carry the post's ID and source.
  auto post = ensureServices()->ResolveCustomPostForSession(&client, id, nullptr);
  if (!post) {
    writeCustomPostFailure(res, *this, "pack_zip:resolve_custom_post", post.error());
    return;
  }

  vexoapi::GenerateGCodeOptions opts;
  opts.PackMode = true;
  opts.OverrideChuckJawBlock = flag("override_chuck_jaw_block");
  opts.OverrideSteadyRestPause = flag("override_steady_rest_pause");
  opts.CustomPostID = post->ID;
  opts.CustomPostSource = post->Source;
  // Not a pending run of the session: edits do not cancel a download.
  auto gen = client.GenerateGCodeWithOptions(base::Ctx::Background(), id, opts);
  if (!gen) {
    writeGCodeGenerationFailure(res, req, *this, gen.error());
    return;
  }

  std::vector<GCodeFileDetail> files = gen->Files.value_or(std::vector<GCodeFileDetail>{});
  std::string program;
  // The generation may answer with only a record id; the programs are then read back through that
  // record.
  if (files.empty() && !gen->GCodeID.empty()) {
    if (auto rec = client.GetGCodeRecord(gen->GCodeID)) {
      files = rec->Files.value_or(std::vector<GCodeFileDetail>{});
      program = rec->GCode;
    }
    // The raw program is asked for only when the record gave neither files nor a program.
    if (files.empty() && program.empty()) {
      program = client.GetGCodeRaw(gen->GCodeID).value_or(std::string());
    }
  }
  if (files.empty()) {
    files.push_back(GCodeFileDetail{.Name = "pack_stick_1.nc", .LineCount = 0, .GCode = program});
  }
  // With record id "g7" the download is g7_packs.zip; without one the session id takes its place.
  const std::string name = (gen->GCodeID.empty() ? id : gen->GCodeID) + "_packs.zip";
  sendArchive(*this, res, files, name, "pack_zip:archive");
}

}  // namespace spindrake::server
