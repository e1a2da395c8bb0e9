// Programs: a session's G-code generated with its custom post-processor
// (one run pending per session), a stored program handed out, and the
// whole nesting pack as one archive.

#include <fmt/format.h>

#include "app/services.h"
#include "app/session_workflows.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"

namespace spindrake::app {

namespace {

using vexoapi::GCodeFileDetail;

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kZipType = "application/zip";

// The lookup's failure, sorted so that a handler can tell a missing
// post-processor from a store or engine that failed.
base::Error customPostFailure(const base::Error& err) {
  base::Error sorted = base::Error::Classed(ErrCustomPostLookup, err);
  return base::Is(err, shopconfig::ErrNotFound) ? base::Error::Classed(ErrPostProcessorMissing, sorted) : sorted;
}

Download archiveOf(std::vector<GCodeFileDetail> files, std::string name) {
  return Download{
      .name = std::move(name), .contentType = std::string(kZipType), .isArchive = true, .archive = std::move(files)};
}

}  // namespace

base::Result<GeneratedProgram> SessionWorkflows::GenerateProgram(const Caller& caller, const std::string& sessionID,
                                                                const ProgramRequest& request) {
  auto engine = services_->engine().clientFor(caller);
  if (!engine) {
    return base::Fail(engine.error());
  }
  const vexoapi::VexoClient& client = *engine;
  const base::Ctx& ctx = caller.ctx;
  auto [gctx, cancel] = facts_.BeginGeneration(ctx, sessionID);
  // Ends this run on every way out; a finished run's cancel does nothing.
  struct CancelOnExit {
    base::CancelFunc& fn;
    ~CancelOnExit() {
      if (fn) {
        fn();
      }
    }
  } cancelOnExit{cancel};

  auto post = services_->ResolveCustomPostForSession(ctx, &client, sessionID, nullptr);
  if (!post) {
    services_->recordError("gcode:resolve_custom_post", post.error());
    return base::Fail(customPostFailure(post.error()));
  }
  vexoapi::GenerateGCodeOptions opts;
  opts.PackMode = request.packMode;
  opts.SolidID = request.solidID;
  opts.OverrideChuckJawBlock = request.overrideChuckJawBlock;
  opts.OverrideSteadyRestPause = request.overrideSteadyRestPause;
  opts.CustomPostID = post->ID;
  opts.CustomPostSource = post->Source;
  auto gen = client.GenerateGCodeWithOptions(gctx, sessionID, opts);
  if (!gen) {
    if (gctx.Done()) {
      return GeneratedProgram{.superseded = true, .generated = {}, .files = {}, .raw = {}};
    }
    return base::Fail(gen.error());
  }

  SaveSnapshot(ctx, &client, sessionID);

  GeneratedProgram out;
  out.files = gen->Files.value_or(std::vector<GCodeFileDetail>{});
  if (auto rec = client.GetGCodeRecord(ctx, gen->GCodeID)) {
    if (rec->Files && !rec->Files->empty()) {
      out.files = *rec->Files;
    }
    out.raw = rec->GCode;
  } else if (auto text = client.GetGCodeRaw(ctx, gen->GCodeID)) {
    out.raw = std::move(*text);
  }
  out.generated = std::move(*gen);
  return out;
}

void SessionWorkflows::CancelPendingProgram(std::string_view sessionID) { facts_.CancelGeneration(sessionID); }

base::Result<Download> SessionWorkflows::FetchProgramDownload(const Caller& caller,
                                                              const ProgramDownloadRequest& request) {
  auto engine = services_->engine().clientFor(caller);
  if (!engine) {
    return base::Fail(engine.error());
  }
  const vexoapi::VexoClient& client = *engine;
  const base::Ctx& ctx = caller.ctx;
  const std::string& id = request.gcodeID;
  if (id.size() > kMaxProgramIDLength) {
    return base::Fail(base::Error(ErrProgramIDTooLong,
                                  fmt::format("G-code id is too long (at most {} characters)", kMaxProgramIDLength)));
  }
  auto rec = client.GetGCodeRecord(ctx, id);
  if (!rec) {
    if (auto raw = client.GetGCodeRaw(ctx, id)) {
      return Download{.name = id + ".gcode", .contentType = std::string(kTextType), .body = std::move(*raw)};
    }
    return base::Fail(rec.error());
  }
  const std::vector<GCodeFileDetail> files = rec->Files.value_or(std::vector<GCodeFileDetail>{});
  if (!request.file.empty()) {
    for (const GCodeFileDetail& f : files) {
      if (f.Name == request.file) {
        return Download{.name = f.Name, .contentType = std::string(kTextType), .body = f.GCode};
      }
    }
  }
  if (files.size() >= 2 || request.zip) {
    return archiveOf(files, id + "_packs.zip");
  }
  std::string name = files.size() == 1 && !files[0].Name.empty() ? files[0].Name : id + ".gcode";
  return Download{.name = std::move(name), .contentType = std::string(kTextType), .body = std::move(rec->GCode)};
}

base::Result<Download> SessionWorkflows::FetchPackArchive(const Caller& caller, const PackArchiveRequest& request) {
  auto engine = services_->engine().clientFor(caller);
  if (!engine) {
    return base::Fail(engine.error());
  }
  const vexoapi::VexoClient& client = *engine;
  const base::Ctx& ctx = caller.ctx;
  const std::string& id = request.sessionID;
  auto post = services_->ResolveCustomPostForSession(ctx, &client, id, nullptr);
  if (!post) {
    services_->recordError("pack_zip:resolve_custom_post", post.error());
    return base::Fail(customPostFailure(post.error()));
  }
  vexoapi::GenerateGCodeOptions opts;
  opts.PackMode = true;
  opts.OverrideChuckJawBlock = request.overrideChuckJawBlock;
  opts.OverrideSteadyRestPause = request.overrideSteadyRestPause;
  opts.CustomPostID = post->ID;
  opts.CustomPostSource = post->Source;
  auto gen = client.GenerateGCodeWithOptions(ctx, id, opts);
  if (!gen) {
    return base::Fail(gen.error());
  }

  std::vector<GCodeFileDetail> files = gen->Files.value_or(std::vector<GCodeFileDetail>{});
  std::string program;
  if (files.empty() && !gen->GCodeID.empty()) {
    if (auto rec = client.GetGCodeRecord(ctx, gen->GCodeID)) {
      files = rec->Files.value_or(std::vector<GCodeFileDetail>{});
      program = rec->GCode;
    }
    if (files.empty() && program.empty()) {
      program = client.GetGCodeRaw(ctx, gen->GCodeID).value_or(std::string());
    }
  }
  if (files.empty()) {
    files.push_back(GCodeFileDetail{.Name = "pack_stick_1.nc", .LineCount = 0, .GCode = program});
  }
  return archiveOf(std::move(files), (gen->GCodeID.empty() ? id : gen->GCodeID) + "_packs.zip");
}

}  // namespace spindrake::app
