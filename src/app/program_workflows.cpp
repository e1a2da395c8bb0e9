// Programs: a session's G-code generated with its custom post-processor
// (one run pending per session), a stored program handed out, and the
// whole nesting pack as one archive.

#include <fmt/format.h>

#include "app/program_archive.h"
#include "app/services.h"
#include "app/session_workflows.h"
#include "base/sha256.h"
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
  // Each failure carries ErrCustomPostLookup. One that is also shopconfig::ErrNotFound is classed
  // again as ErrPostProcessorMissing, on top of the first class.
  base::Error sorted = base::Error::Classed(ErrCustomPostLookup, err);
  return base::Is(err, shopconfig::ErrNotFound) ? base::Error::Classed(ErrPostProcessorMissing, sorted) : sorted;
}

// A kept program's text as a download body: shares the program's memory.
std::shared_ptr<const std::string> textOf(const std::shared_ptr<const KeptProgram>& program, const std::string& text) {
  // The aliasing constructor points at the text but counts references on the whole program, so a
  // body being sent stays valid after the cache has dropped the entry. The text must be a member
  // of that same program.
  return std::shared_ptr<const std::string>(program, &text);
}

// What else a pack archive is made from: the shop configuration's state
// (its post-processors); "none" without a store.
std::string shopCondition(const std::optional<base::sqlite::Database::WriteStamp>& stamp) {
  // Own changes 3 and data version 17 give "3:17". The cache only compares this text for equality,
  // so a change in either number makes an archive kept under the old text a miss.
  return stamp ? fmt::format("{}:{}", stamp->ownChanges, stamp->dataVersion) : "none";
}

Download packDownloadOf(const KeptBytes& kept) {
  return Download{.name = kept.name, .contentType = std::string(kZipType), .body = kept.body, .etag = kept.etag};
}

// The quotes are part of the value. The variant separates bodies that share a tag: "p" is the main
// text, "f" with an index one file, "z" an archive; "r" marks raw text served without a record.
std::string etagOf(std::string_view tag, std::string_view variant) { return fmt::format("\"{}-{}\"", tag, variant); }

// The pack archive's key: the session and the two overrides.
std::string packKey(const PackArchiveRequest& r) {
  // Session s1 with only the chuck jaw override gives the lines "pack", "s1" and "10". The first
  // word keeps these keys apart from the "program" and "archive" keys in the same map.
  return fmt::format("pack\n{}\n{:d}{:d}", r.sessionID, r.overrideChuckJawBlock, r.overrideSteadyRestPause);
}

}  // namespace

// Drops the session's kept programs, generates under a context of its own, then takes the text
// from the first source that has it. Work the answer need not wait for is queued at the end.
base::Result<GeneratedProgram> SessionWorkflows::GenerateProgram(const Caller& caller, const std::string& sessionID,
                                                                const ProgramRequest& request) {
  auto engine = services_->stores.engine().clientFor(caller);
  if (!engine) {
    return base::Fail(engine.error());
  }
  const vexoapi::VexoClient& client = *engine;
  const base::Ctx& ctx = caller.ctx;
  // A new run makes what was kept of the session's programs old.
  programs_->ForgetSession(sessionID);
  auto [gctx, cancel] = facts_.BeginGeneration(ctx, sessionID);
  // Ends this run on every way out; a finished run's cancel does nothing.
  struct CancelOnExit {
    // A reference to the local `cancel`, so this object must be declared after it in order to be
    // destroyed first.
    base::CancelFunc& fn;
    ~CancelOnExit() {
      if (fn) {
        fn();
      }
    }
  } cancelOnExit{cancel};

  auto post = services_->postProcessors.ResolveCustomPostForSession(ctx, &client, sessionID, nullptr);
  if (!post) {
    services_->stores.recordError("gcode:resolve_custom_post", post.error());
    return base::Fail(customPostFailure(post.error()));
  }
  vexoapi::GenerateGCodeOptions opts;
  opts.PackMode = request.packMode;
  opts.SolidID = request.solidID;
  opts.OverrideChuckJawBlock = request.overrideChuckJawBlock;
  opts.OverrideSteadyRestPause = request.overrideSteadyRestPause;
  opts.CustomPostID = post->ID;
  opts.CustomPostSource = post->Source;
  // Only this call runs under gctx; the lookups before and after it use the caller's ctx.
  auto gen = client.GenerateGCodeWithOptions(gctx, sessionID, opts);
  if (!gen) {
    // Once the run's context has ended, a failure is reported as superseded with empty results
    // instead of an error, so a caller can tell a replaced or cancelled run from an engine
    // failure. A run that succeeded is answered normally even if its context has ended since.
    if (gctx.Done()) {
      return GeneratedProgram{.superseded = true, .generated = {}, .files = {}, .raw = {}};
    }
    return base::Fail(gen.error());
  }

  GeneratedProgram out;
  out.files = gen->Files.value_or(std::vector<GCodeFileDetail>{});
  // The sources are tried in order: the reply's own text, the stored record, then the raw text.
  // The record's file list replaces the reply's only when it has entries.
  if (!gen->GCode.empty()) {
    // The reply carried the program (the gRPC one does): the record would
    // only say it again.
    out.raw = gen->GCode;
  } else if (auto program = keepRecord(client, ctx, sessionID, gen->GCodeID)) {
    if (!program->files.empty()) {
      out.files = program->files;
    }
    out.raw = program->gcode;
  } else if (auto text = client.GetGCodeRaw(ctx, gen->GCodeID)) {
    out.raw = std::move(*text);
  }
  // A program run rarely changes the session: its snapshot is checked once
  // the session's runs settle, off this answer.
  afterPrograms_.Queue(sessionID, [this, client, ctx = base::Ctx::WithoutCancel(ctx), sessionID,
                                   gcodeID = gen->GCodeID] {
    // This may run after the request is over, hence the context without the caller's cancellation
    // and the copies of the client and ids.
    SaveSnapshot(ctx, &client, sessionID, true);
    // Fetches the record only if it is not kept already, as happens when the reply carried the
    // text and the answer never asked for it.
    if (!gcodeID.empty() && !programs_->FindProgram(gcodeID)) {
      keepRecord(client, ctx, sessionID, gcodeID);
    }
  });
  // Moved last, because the branches above and the queued work's copy of the id read from `gen`.
  out.generated = std::move(*gen);
  return out;
}

// Returns the fetched record whether or not the cache accepts it, so a stale ticket or an
// oversized record costs only the cache entry. Null means the fetch failed, and GenerateProgram
// then tries the raw text.
std::shared_ptr<const KeptProgram> SessionWorkflows::keepRecord(const vexoapi::VexoClient& client,
                                                                const base::Ctx& ctx, const std::string& sessionID,
                                                                const std::string& gcodeID) {
  // A change of the session while the record is fetched keeps nothing.
  const ProgramCache::Ticket ticket = programs_->Begin();
  auto rec = client.GetGCodeRecord(ctx, gcodeID);
  if (!rec) {
    return nullptr;
  }
  // A record that names no session is filed under the caller's, since KeepProgram refuses one
  // without a session.
  auto program = KeptProgram::Make(gcodeID, rec->ProcessID.empty() ? sessionID : rec->ProcessID,
                                   std::move(rec->GCode), rec->Files.value_or(std::vector<GCodeFileDetail>{}));
  // The panel's download asks for this very record next.
  if (!gcodeID.empty()) {
    // An empty id is left out because unrelated records would then share one key.
    programs_->KeepProgram(program, ticket);
  }
  return program;
}

// Drops the session's finished programs as well as ending its pending run; fills already under way
// hold older tickets and are refused.
void SessionWorkflows::CancelPendingProgram(std::string_view sessionID) {
  programs_->ForgetSession(sessionID);
  facts_.CancelGeneration(sessionID);
}

base::Result<Download> SessionWorkflows::FetchProgramDownload(const Caller& caller,
                                                              const ProgramDownloadRequest& request) {
  const std::string& id = request.gcodeID;
  // Checked before the id is used as a cache key or sent to the engine. An id of exactly the limit
  // passes.
  if (id.size() > kMaxProgramIDLength) {
    return base::Fail(base::Error(ErrProgramIDTooLong,
                                  fmt::format("G-code id is too long (at most {} characters)", kMaxProgramIDLength)));
  }
  std::shared_ptr<const KeptProgram> program = programs_->FindProgram(id);
  if (!program) {
    auto engine = services_->stores.engine().clientFor(caller);
    if (!engine) {
      return base::Fail(engine.error());
    }
    const vexoapi::VexoClient& client = *engine;
    const base::Ctx& ctx = caller.ctx;
    const ProgramCache::Ticket ticket = programs_->Begin();
    auto rec = client.GetGCodeRecord(ctx, id);
    if (!rec) {
      // Without a record the raw text is served but not kept, and its ETag comes from its own
      // digest because there is no program tag. If this fails too, the record's error is the one
      // returned.
      if (auto raw = client.GetGCodeRaw(ctx, id)) {
        auto body = std::make_shared<const std::string>(std::move(*raw));
        std::string etag = etagOf(base::SHA256Hex(*body).substr(0, 32), "r");
        return Download{.name = id + ".gcode", .contentType = std::string(kTextType), .body = std::move(body),
                        .etag = std::move(etag)};
      }
      return base::Fail(rec.error());
    }
    program = KeptProgram::Make(id, rec->ProcessID, std::move(rec->GCode),
                                rec->Files.value_or(std::vector<GCodeFileDetail>{}));
    // No session is known here beyond the record's own, so a record that names none is served but
    // not kept.
    programs_->KeepProgram(program, ticket);
  }
  // With `make` true every path of programDownloadOf returns a download, so the dereference is
  // sound.
  return *programDownloadOf(program, request, true);
}

// Answers from memory alone and never asks the engine. An id that is too long is simply absent
// here, while FetchProgramDownload reports it as an error.
std::optional<Download> SessionWorkflows::KeptProgramDownload(const ProgramDownloadRequest& request) {
  if (request.gcodeID.size() > kMaxProgramIDLength) {
    return std::nullopt;
  }
  auto program = programs_->FindProgram(request.gcodeID);
  return program ? programDownloadOf(program, request, false) : std::nullopt;
}

// Chooses in order: the file asked for by name, an archive, then the main text. With `make` false
// an archive not yet kept gives nullopt instead of being built.
std::optional<Download> SessionWorkflows::programDownloadOf(const std::shared_ptr<const KeptProgram>& program,
                                                            const ProgramDownloadRequest& request, bool make) {
  const std::string& id = program->gcodeID;
  const std::vector<GCodeFileDetail>& files = program->files;
  if (!request.file.empty()) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The first of several equal names wins, and a name that matches nothing falls through to
      // the choices below. The ETag uses the position, so the third file gets "f2".
      if (files[i].Name == request.file) {
        return Download{.name = files[i].Name, .contentType = std::string(kTextType),
                        .body = textOf(program, files[i].GCode), .etag = etagOf(program->tag, fmt::format("f{}", i))};
      }
    }
  }
  if (files.size() >= 2 || request.zip) {
    // Made once per record while it is kept.
    const std::string key = "archive\n" + id;
    // The tag serves as the condition, so an archive built from other content under the same id is
    // not used.
    std::shared_ptr<const KeptBytes> zip = programs_->FindBytes(key, program->tag);
    if (!zip) {
      if (!make) {
        return std::nullopt;
      }
      const ProgramCache::Ticket ticket = programs_->Begin();
      zip = std::make_shared<const KeptBytes>(KeptBytes{
          .body = std::make_shared<const std::string>(gcodeArchiveBytes(files)), .etag = etagOf(program->tag, "z")});
      // The ticket is taken before this check to close the gap on both sides. A forget before the
      // ticket has already removed the program, so the check fails; a forget after it makes the
      // ticket stale, so KeepBytes refuses.
      if (programs_->FindProgram(id) == program) {
        programs_->KeepBytes(key, program->sessionID, program->tag, zip, ticket);
      }
    }
    return Download{.name = id + "_packs.zip", .contentType = std::string(kZipType), .body = zip->body,
                    .etag = zip->etag};
  }
  // A single named file lends its name, while the body is the record's main text.
  std::string name = files.size() == 1 && !files[0].Name.empty() ? files[0].Name : id + ".gcode";
  return Download{.name = std::move(name), .contentType = std::string(kTextType),
                  .body = textOf(program, program->gcode), .etag = etagOf(program->tag, "p")};
}

base::Result<Download> SessionWorkflows::FetchPackArchive(const Caller& caller, const PackArchiveRequest& request) {
  const std::string& id = request.sessionID;
  // The archive depends on the session (its changes forget it) and on the
  // shop configuration's post-processors (its state is the condition).
  const ProgramCache::Ticket ticket = programs_->Begin();
  // Read before generating: if the configuration changes during the run, the archive is filed
  // under the old state and later lookups miss it.
  const auto stamp = services_->preferences.ShopConfigStamp();
  const std::string condition = shopCondition(stamp ? std::optional(*stamp) : std::nullopt);
  const std::string key = packKey(request);
  if (auto kept = programs_->FindBytes(key, condition)) {
    return packDownloadOf(*kept);
  }

  auto engine = services_->stores.engine().clientFor(caller);
  if (!engine) {
    return base::Fail(engine.error());
  }
  const vexoapi::VexoClient& client = *engine;
  const base::Ctx& ctx = caller.ctx;
  auto post = services_->postProcessors.ResolveCustomPostForSession(ctx, &client, id, nullptr);
  if (!post) {
    services_->stores.recordError("pack_zip:resolve_custom_post", post.error());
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
  // A reply without files is filled from the stored record, first its file list, then its main
  // text; the raw text is asked for only when the record gave neither.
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
    // A lone text becomes a one-entry archive, so the download is a ZIP in this case too.
    files.push_back(GCodeFileDetail{.Name = "pack_stick_1.nc", .LineCount = 0, .GCode = program});
  }
  // There is no program tag here, so the ETag is a digest of the finished archive.
  auto body = std::make_shared<const std::string>(gcodeArchiveBytes(files));
  auto kept = std::make_shared<const KeptBytes>(
      KeptBytes{.body = body,
                .etag = etagOf(base::SHA256Hex(*body).substr(0, 32), "z"),
                .name = (gen->GCodeID.empty() ? id : gen->GCodeID) + "_packs.zip"});
  // The cache may refuse this, for a stale ticket or for size; the answer below uses the local
  // copy either way.
  programs_->KeepBytes(key, id, condition, kept, ticket);
  return packDownloadOf(*kept);
}

// Must build the key and condition just as FetchPackArchive does, or kept archives would never be
// found. With no store both sides use "none".
std::optional<Download> SessionWorkflows::KeptPackArchive(const PackArchiveRequest& request) {
  std::optional<base::sqlite::Database::WriteStamp> stamp;
  if (auto store = services_->stores.ShopConfig()) {
    // Never waits for the shop database: a busy one is the handler's to wait for.
    stamp = store->TryChangeStamp();
    // Going on without a stamp would read as "none" and could match an archive made when there was
    // no store.
    if (!stamp) {
      return std::nullopt;
    }
  }
  auto kept = programs_->FindBytes(packKey(request), shopCondition(stamp));
  return kept ? std::optional(packDownloadOf(*kept)) : std::nullopt;
}

}  // namespace spindrake::app
