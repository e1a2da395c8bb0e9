// Session operations over gRPC (SessionService).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_call.h"
#include "vexoapi/grpc_engine_transport.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_session.h"
#include "vexoapi/session_files.h"

namespace spindrake::vexoapi {

namespace {

namespace pb = spindrake::v1;

std::string Lower(std::string_view s) {
  std::string out(base::TrimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

base::Result<std::shared_ptr<const GRPCBackend::Stubs>> StubsOf(const VexoClient& c) {
  if (c.GRPCBackend() == nullptr) {
    return base::Fail("gRPC backend is not attached");
  }
  auto stubs = c.GRPCBackend()->stubs();
  if (!stubs) {
    return base::Fail("gRPC backend is closed");
  }
  return stubs;
}

// One call about a session: re-hydrated and repeated once when not cached.
template <class Resp, class F>
base::Result<Resp> SessionCall(const VexoClient& c, const base::Ctx& ctx, const std::string& id, F&& invoke) {
  auto stubs = StubsOf(c);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  const std::string& token = c.GRPCBackend()->AuthToken();
  return callWithHydrateRetry(ctx, &c, id, [&](const base::Ctx& cc) {
    return grpcUnary<Resp>(cc, token, c.CallTimeout(), [&](grpc::ClientContext* gc, Resp* out) { return invoke(**stubs, gc, out); });
  });
}

// One call made directly, without re-hydration.
template <class Resp, class F>
base::Result<Resp> DirectCall(const VexoClient& c, const base::Ctx& ctx, F&& invoke) {
  auto stubs = StubsOf(c);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto r = grpcUnary<Resp>(ctx, c.GRPCBackend()->AuthToken(), c.CallTimeout(),
                           [&](grpc::ClientContext* gc, Resp* out) { return invoke(**stubs, gc, out); });
  if (!r) {
    return base::Fail(mapGRPCError(r.error()));
  }
  return r;
}

base::Result<std::string> TrimmedID(const std::string& process_id) {
  std::string id(base::TrimSpace(process_id));
  if (id.empty()) {
    return base::Fail("process_id is required");
  }
  return id;
}

ProcessStatusResponse StatusFromEvent(const std::string& process_id, const pb::StreamSessionEventsResponse& ev) {
  ProcessStatusResponse out;
  out.ProcessID = process_id;
  out.Status = normalizeGRPCProcessStatus(ev.event_type());
  out.Progress = ev.progress();
  out.CurrentStage = ev.stage();
  out.StageDescription = ev.stage();
  if (ev.has_error()) {
    out.Error = ev.error();
  }
  return out;
}

// An open event stream whose first receive has been made, so that a failure
// at opening shows here (the synchronous reader reports it only on read).
struct OpenStream {
  std::unique_ptr<GRPCCallContext> cc;
  std::unique_ptr<grpc::ClientReader<pb::StreamSessionEventsResponse>> reader;
  std::optional<pb::StreamSessionEventsResponse> first;
};

// Ends a stream we stop reading early.
void Abandon(OpenStream& s) {
  s.cc->get()->TryCancel();
  pb::StreamSessionEventsResponse drop;
  while (s.reader->Read(&drop)) {
  }
  (void)s.reader->Finish();
}


}  // namespace

base::Result<ProcessResponse> GRPCEngineTransport::CreateProcessWithRequest(const VexoClient& c, const base::Ctx& ctx,
                                                                            const ProcessCreateRequest& in) const {
  const ProcessCreateRequest& req = in;  // never changed
  UserPreferences prefs = req.UserPreferences.value_or(UserPreferences{});
  MachineConfig profile;
  if (req.MachineConfig) {
    profile = *req.MachineConfig;
  } else {
    std::string id(base::TrimSpace(req.MachineID));
    if (id.empty()) {
      if (auto it = req.Settings.find("machine_id"); it != req.Settings.end()) {
        if (const auto* j = std::get_if<base::Json>(&it->second); j != nullptr && j->is_string()) {
          id = std::string(base::TrimSpace(j->get_ref<const std::string&>()));
        }
      }
    }
    auto resolved = DefaultBuiltInMachineConfig(id);
    if (!resolved) {
      return base::Fail(base::Wrapf(resolved.error(), "resolve default machine_config for process create: {}"));
    }
    profile = std::move(*resolved);
  }
  auto machine = ToProto(profile);
  if (!machine) {
    return base::Fail(base::Wrapf(machine.error(), "convert machine_config to protobuf: {}"));
  }

  std::string file_path(base::TrimSpace(req.FilePath));
  std::string digest(base::TrimSpace(req.FileSHA256));
  std::string bundle_dir(base::TrimSpace(req.BundleDir));
  std::int64_t size = req.SizeBytes;
  std::string created_dir;
  if (!file_path.empty()) {
    if (digest.empty()) {
      if (auto d = computeFileSHA256Hex(file_path)) {
        digest = d->sha256_hex;
        if (size <= 0) {
          size = d->size;
        }
      }
    }
  } else if (req.VectorPaths.empty() && !req.InlineBytes.empty()) {
    auto written = writeInlineCADToTempFile(req);
    if (!written) {
      return base::Fail(written.error());
    }
    file_path = written->path;
    if (digest.empty()) {
      digest = written->sha256_hex;
    }
    if (size <= 0) {
      size = written->size;
    }
    if (bundle_dir.empty()) {
      bundle_dir = std::filesystem::path(written->path).parent_path().string();
    }
    created_dir = written->created_dir;
  }

  pb::CreateSessionRequest msg;
  for (const auto& p : req.VectorPaths) {
    msg.add_vector_paths(p);
  }
  *msg.mutable_machine_config() = std::move(*machine);
  *msg.mutable_user_preferences() = ToProto(prefs);
  if (!file_path.empty()) {
    msg.set_file_path(file_path);
  }
  if (!digest.empty()) {
    msg.set_file_sha256(digest);
  }
  if (!bundle_dir.empty()) {
    msg.set_bundle_dir(bundle_dir);
  }
  if (auto v = base::TrimSpace(req.MarkingsPath); !v.empty()) {
    msg.set_markings_path(std::string(v));
  }
  if (auto v = base::TrimSpace(req.OriginalFilename); !v.empty()) {
    msg.set_original_filename(std::string(v));
  }
  if (size > 0) {
    msg.set_size_bytes(static_cast<uint64_t>(size));
  }
  if (auto v = base::TrimSpace(req.ProcessID); !v.empty()) {
    msg.set_session_id(std::string(v));
  }
  if (req.Async) {
    msg.set_async_mode(true);
  }
  if (req.CutPreset) {
    auto j = MarshalJSON(*req.CutPreset);
    if (!j) {
      return base::Fail(base::Wrapf(j.error(), "marshal cut_preset for gRPC CreateSession: {}"));
    }
    msg.set_cut_preset_json(*j);
  }
  if (!req.CutPresets.empty()) {
    auto j = MarshalJSON(req.CutPresets);
    if (!j) {
      return base::Fail(base::Wrapf(j.error(), "marshal cut_presets for gRPC CreateSession: {}"));
    }
    msg.set_cut_presets_json(*j);
  }
  std::map<std::string, base::Json> extra;
  if (!req.Settings.empty()) {
    auto plain = SettingsToJSON(req.Settings);
    extra["settings"] = plain;
    for (const char* k : {"thickness_mm", "unit"}) {
      if (auto it = plain.find(k); it != plain.end()) {
        extra[k] = it->second;
      }
    }
  }
  if (auto v = base::TrimSpace(req.StockProfile); !v.empty()) {
    extra["stock_profile"] = std::string(v);
  }
  if (req.IsSample) {
    extra["is_sample"] = true;
  }
  if (!extra.empty()) {
    auto j = MarshalJSON(extra);
    if (!j) {
      return base::Fail(base::Wrapf(j.error(), "marshal extra_options for gRPC CreateSession: {}"));
    }
    msg.set_extra_options_json(*j);
  }

  auto reply = DirectCall<pb::CreateSessionResponse>(
      c, ctx, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::CreateSessionResponse* out) {
        return s.Session->CreateSession(gc, msg, out);
      });
  if (!reply) {
    // The engine never took the session, so no snapshot can name the
    // directory we made for it: remove it rather than leave it behind.
    if (!created_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(created_dir, ec);
    }
    return base::Fail(reply.error());
  }
  std::int64_t solids = 0;
  if (!reply->detail_json().empty()) {
    SessionDetailResponse detail;
    if (auto s = UnmarshalJSON(reply->detail_json(), detail); !s) {
      base::Logf("vexoapi: CreateSession detail_json decode warning for {}: {}", base::Quote(reply->session_id()),
                 s.error().message());
    } else if (detail.Solids) {
      solids = static_cast<std::int64_t>(detail.Solids->size());
    }
  }
  ProcessResponse out;
  out.ProcessID = reply->session_id();
  out.FileID = std::string(base::TrimSpace(req.FileID));
  if (out.FileID.empty()) {
    out.FileID = reply->session_id();
  }
  out.Status = normalizeGRPCProcessStatus(reply->status());
  out.SolidsCount = solids;
  out.CreatedAt = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  return out;
}

base::Result<ProcessStatusResponse> GRPCEngineTransport::GetProcessStatus(const VexoClient& c, const base::Ctx& ctx,
                                                                          const std::string& process_id) const {
  auto id = TrimmedID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::GetSessionStatusRequest req;
  req.set_session_id(*id);
  auto reply = SessionCall<pb::GetSessionStatusResponse>(
      c, ctx, *id, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::GetSessionStatusResponse* out) {
        return s.Session->GetSessionStatus(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  ProcessStatusResponse out;
  out.ProcessID = reply->session_id();
  out.Status = normalizeGRPCProcessStatus(reply->status());
  out.Progress = reply->progress();
  out.CurrentStage = reply->stage();
  out.StageDescription = reply->stage();
  if (reply->has_error()) {
    out.Error = reply->error();
  }
  return out;
}

base::Status GRPCEngineTransport::StreamSessionEvents(const VexoClient& c, const base::Ctx& ctx,
                                                      const std::string& process_id,
                                                      const SessionEventHandler& handler) const {
  auto id = TrimmedID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  auto stubs = StubsOf(c);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  pb::StreamSessionEventsRequest req;
  req.set_session_id(*id);
  const std::string& token = backend_->AuthToken();
  auto opened = callWithHydrateRetry(ctx, &c, *id, [&](const base::Ctx& attempt) -> base::Result<OpenStream> {
    if (auto err = attempt.Err()) {
      return base::Fail(*err);
    }
    OpenStream s;
    s.cc = authCtx(attempt, token);
    s.reader = (*stubs)->Session->StreamSessionEvents(s.cc->get(), req);
    s.cc->WatchCancel();
    pb::StreamSessionEventsResponse ev;
    if (s.reader->Read(&ev)) {
      s.first = std::move(ev);
      return s;
    }
    grpc::Status st = s.reader->Finish();
    if (base::Error err = s.cc->StatusToError(st); !err.empty()) {
      return base::Fail(std::move(err));
    }
    return s;  // ended without events
  });
  if (!opened) {
    return base::Fail(opened.error());
  }
  OpenStream& s = *opened;
  // True when the stream must end after this event.
  auto deliver = [&](const pb::StreamSessionEventsResponse& ev) -> base::Result<bool> {
    if (handler) {
      if (auto st = handler(ev); !st) {
        return base::Fail(st.error());
      }
    }
    std::string type = Lower(ev.event_type());
    return type == "error" || type == "complete" || type == "cancelled";
  };
  if (!s.first) {
    return {};  // the opening already finished the call
  }
  pb::StreamSessionEventsResponse ev = std::move(*s.first);
  for (;;) {
    auto end = deliver(ev);
    if (!end || *end) {
      Abandon(s);
      if (!end) {
        return base::Fail(end.error());
      }
      return {};
    }
    if (!s.reader->Read(&ev)) {
      break;
    }
  }
  grpc::Status st = s.reader->Finish();
  base::Error err = s.cc->StatusToError(st);
  if (err.empty()) {
    return {};
  }
  base::Error mapped = mapGRPCError(err);
  if (IsSessionNotCachedError(mapped) && c.Hydrator && !HasSkipAutoHydrate(ctx)) {
    if (auto h = c.HydrateOnce(ctx, *id); !h) {
      base::Logf("vexoapi: gRPC stream auto-hydrate failed for session {}: {}", base::Quote(*id), h.error().message());
      return base::Fail(mapped);
    }
    return StreamSessionEvents(c, WithSkipAutoHydrate(ctx), *id, handler);
  }
  return base::Fail(mapped);
}

base::Status VexoClient::WatchSessionEvents(const base::Ctx& ctx, const std::string& process_id,
                                            const SessionEventRecordHandler& handler) const {
  return StreamSessionEvents(ctx, process_id, [&handler](const pb::StreamSessionEventsResponse& ev) -> base::Status {
    if (!handler) {
      return {};
    }
    SessionEvent out{.EventType = ev.event_type(), .Progress = ev.progress(), .Stage = ev.stage(), .Error = {}};
    if (ev.has_error()) {
      out.Error = ev.error();
    }
    return handler(out);
  });
}

base::Result<ProcessStatusResponse> GRPCEngineTransport::WaitProcess(const VexoClient& c, const base::Ctx& ctx,
                                                                     const std::string& process_id) const {
  std::optional<ProcessStatusResponse> latest;
  static const base::Error kStop = base::Error("wait process: final status");
  auto st = StreamSessionEvents(c, ctx, process_id, [&](const pb::StreamSessionEventsResponse& ev) -> base::Status {
    latest = StatusFromEvent(process_id, ev);
    // A final word ends the wait even when the engine keeps the stream
    // open after it (it does after "completed").
    if (latest->Status == "completed" || latest->Status == "failed") {
      return base::Fail(kStop);
    }
    return {};
  });
  if (!st && !(latest && (latest->Status == "completed" || latest->Status == "failed") &&
               st.error().message() == kStop.message())) {
    return base::Fail(st.error());
  }
  if (latest) {
    return *latest;
  }
  return GetProcessStatus(c, ctx, process_id);
}

base::Result<SharedSessionDetail> GRPCEngineTransport::GetProcessDetail(const VexoClient& c, const base::Ctx& ctx,
                                                                        const std::string& process_id,
                                                                        bool include_preview) const {
  auto id = TrimmedID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::GetSessionDetailRequest req;
  req.set_session_id(*id);
  req.set_include_preview(include_preview);
  auto reply = SessionCall<pb::GetSessionDetailResponse>(
      c, ctx, *id, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::GetSessionDetailResponse* out) {
        return s.Session->GetSessionDetail(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  return c.decodeSessionDetail(*id, include_preview, std::move(*reply->mutable_detail_json()),
                               [&](std::string_view bytes) -> base::Result<SessionDetailResponse> {
                                 SessionDetailResponse out;
                                 if (auto s = UnmarshalJSON(bytes, out); !s) {
                                   return base::Fail(base::Wrapf(
                                       s.error(), "decode gRPC GetSessionDetail JSON for {}: {}", base::Quote(*id)));
                                 }
                                 out.Status = normalizeGRPCProcessStatus(out.Status);
                                 return out;
                               });
}

base::Result<pb::GetSessionCadBytesResponse> GRPCEngineTransport::GetSessionCADBytes(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id) const {
  auto id = TrimmedID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::GetSessionCadBytesRequest req;
  req.set_session_id(*id);
  return SessionCall<pb::GetSessionCadBytesResponse>(
      c, ctx, *id, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::GetSessionCadBytesResponse* out) {
        return s.Session->GetSessionCadBytes(gc, req, out);
      });
}

base::Result<std::string> GRPCEngineTransport::GetProcessCADBytes(const VexoClient& c, const base::Ctx& ctx,
                                                                  const std::string& process_id) const {
  auto reply = GetSessionCADBytes(c, ctx, process_id);
  if (!reply) {
    return base::Fail(reply.error());
  }
  return reply->cad_bytes();
}

base::Result<std::string> GRPCEngineTransport::GetSessionSnapshot(const VexoClient& c, const base::Ctx& ctx,
                                                                  const std::string& process_id) const {
  auto id = TrimmedID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::GetSessionSnapshotRequest req;
  req.set_session_id(*id);
  auto reply = SessionCall<pb::GetSessionSnapshotResponse>(
      c, ctx, *id, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::GetSessionSnapshotResponse* out) {
        return s.Session->GetSessionSnapshot(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  std::string snap(base::TrimSpace(reply->snapshot_json()));
  if (snap.empty() || !base::IsJSON(snap)) {
    return base::Fail(fmt::format("session snapshot {} returned invalid JSON", base::Quote(*id)));
  }
  return snap;
}

base::Result<SessionDetailResponse> GRPCEngineTransport::HydrateSession(const VexoClient& c, const base::Ctx& ctx,
                                                                        const std::string& snapshot) const {
  std::string snap(base::TrimSpace(snapshot));
  if (snap.empty()) {
    return base::Fail("snapshot_json is required for hydration");
  }
  auto doc = base::ParseJSON(snap);
  if (!doc) {
    return base::Fail(base::Wrapf(doc.error(), "parse snapshot_json metadata: {}"));
  }
  std::map<std::string, std::string> meta;
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return base::Fail(base::Wrapf(base::Error(fmt::format("json: cannot unmarshal {} into a snapshot object",
                                                            base::GoTypeName(*doc))),
                                    "parse snapshot_json metadata: {}"));
    }
    for (const char* k : {"session_id", "process_id", "bundle_dir"}) {
      auto it = doc->find(k);
      if (it == doc->end() || it->is_null()) {
        continue;
      }
      if (!it->is_string()) {
        return base::Fail(base::Wrapf(
            base::Error(fmt::format("json: cannot unmarshal {} into field {} of type string", base::GoTypeName(*it), k)),
            "parse snapshot_json metadata: {}"));
      }
      meta[k] = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
    }
  }
  std::string id = meta["session_id"].empty() ? meta["process_id"] : meta["session_id"];
  pb::HydrateSessionRequest req;
  req.set_session_id(id);
  req.set_snapshot_json(snap);
  if (!meta["bundle_dir"].empty()) {
    req.set_bundle_dir(meta["bundle_dir"]);
  }
  base::Ctx skip = WithSkipAutoHydrate(ctx);
  auto reply = DirectCall<pb::HydrateSessionResponse>(
      c, skip, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::HydrateSessionResponse* out) {
        return s.Session->HydrateSession(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  std::string got(base::TrimSpace(reply->session_id()));
  if (got.empty()) {
    got = id;
  }
  if (got.empty()) {
    SessionDetailResponse out;
    out.Status = normalizeGRPCProcessStatus(reply->status());
    return out;
  }
  auto detail = GetProcessDetail(c, skip, got, false);
  if (!detail) {
    return base::Fail(detail.error());
  }
  return **detail;
}

// The gRPC engine drops a session by evicting it; one already gone is no
// error.
base::Status GRPCEngineTransport::DeleteEngineSession(const VexoClient& c, const base::Ctx& ctx,
                                                      const std::string& process_id) const {
  auto evicted = EvictSession(c, ctx, process_id);
  if (!evicted) {
    return base::Fail(evicted.error());
  }
  return {};
}

base::Result<bool> GRPCEngineTransport::EvictSession(const VexoClient& c, const base::Ctx& ctx,
                                                     const std::string& process_id) const {
  auto id = TrimmedID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::EvictSessionRequest req;
  req.set_session_id(*id);
  auto reply = DirectCall<pb::EvictSessionResponse>(
      c, ctx, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::EvictSessionResponse* out) {
        return s.Session->EvictSession(gc, req, out);
      });
  if (!reply) {
    if (const APIError* e = base::As<APIError>(reply.error()); e != nullptr && (e->StatusCode == 404 || e->StatusCode == 410)) {
      return false;
    }
    return base::Fail(reply.error());
  }
  return reply->evicted();
}

base::Result<std::string> GRPCEngineTransport::UpdateSettings(const VexoClient& c, const base::Ctx& ctx,
                                                              const std::string& process_id,
                                                              const std::optional<SettingsMap>& settings) const {
  auto id = TrimmedID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::UpdateSessionSettingsRequest req;
  req.set_session_id(*id);
  std::map<std::string, base::Json> patch;
  if (settings) {
    for (const auto& [k, v] : *settings) {
      const base::Json* j = std::get_if<base::Json>(&v);
      if (k == "cut_presets" || k == "cut_preset") {
        if (j != nullptr && j->is_null()) {
          continue;
        }
        auto text = MarshalJSON(SettingsToJSON({{k, v}}).at(k));
        if (!text) {
          return base::Fail(base::Wrapf(text.error(), "marshal {} in UpdateSettings: {}", k));
        }
        if (k == "cut_presets") {
          req.set_cut_presets_json(*text);
        } else {
          req.set_cut_preset_json(*text);
        }
      } else if (k == "machine_config") {
        auto cfg = extractMachineConfigFromAny(v);
        if (!cfg) {
          return base::Fail(base::Wrapf(cfg.error(), "convert machine_config in UpdateSettings: {}"));
        }
        if (*cfg) {
          *req.mutable_machine_config() = std::move(**cfg);
        }
      } else {
        patch[k] = SettingsToJSON({{k, v}}).at(k);
      }
    }
  }
  if (!patch.empty()) {
    auto text = MarshalJSON(patch);
    if (!text) {
      return base::Fail(base::Wrapf(text.error(), "marshal settings patch: {}"));
    }
    req.set_settings_patch_json(*text);
  }
  auto reply = SessionCall<pb::UpdateSessionSettingsResponse>(
      c, ctx, *id, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::UpdateSessionSettingsResponse* out) {
        return s.Session->UpdateSessionSettings(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  return reply->detail_json();
}

base::Result<SessionDetailResponse> GRPCEngineTransport::SetSessionMachine(const VexoClient& c, const base::Ctx& ctx,
                                                                           const std::string& process_id,
                                                                           const std::string& machine_id,
                                                                           const MachineConfig* profile) const {
  auto id = TrimmedID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  MachineConfig cfg;
  if (profile != nullptr) {
    cfg = *profile;
  } else {
    auto resolved = DefaultBuiltInMachineConfig(machine_id);
    if (!resolved) {
      return base::Fail(base::Wrapf(resolved.error(), "resolve machine_config for SetSessionMachine: {}"));
    }
    cfg = std::move(*resolved);
  }
  auto proto = ToProto(cfg);
  if (!proto) {
    return base::Fail(base::Wrapf(proto.error(), "convert machine_config to protobuf: {}"));
  }
  pb::SetSessionMachineRequest req;
  req.set_session_id(*id);
  *req.mutable_machine_config() = std::move(*proto);
  auto reply = SessionCall<pb::SetSessionMachineResponse>(
      c, ctx, *id, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::SetSessionMachineResponse* out) {
        return s.Session->SetSessionMachine(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  SessionDetailResponse out;
  if (auto s = UnmarshalJSON(reply->detail_json(), out); !s) {
    return base::Fail(base::Wrapf(s.error(), "decode SetSessionMachine response: {}"));
  }
  return out;
}

base::Result<bool> GRPCEngineTransport::CancelJob(const VexoClient& c, const base::Ctx& ctx, const std::string& job_id,
                                                  const std::string& session_id) const {
  pb::CancelJobRequest req;
  req.set_job_id(std::string(base::TrimSpace(job_id)));
  if (auto v = base::TrimSpace(session_id); !v.empty()) {
    req.set_session_id(std::string(v));
  }
  auto reply = DirectCall<pb::CancelJobResponse>(
      c, ctx, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::CancelJobResponse* out) {
        return s.Session->CancelJob(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  return reply->cancelled();
}

}  // namespace spindrake::vexoapi
