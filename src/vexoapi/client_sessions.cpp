// Session operations over HTTP.

#include <chrono>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {

namespace {

using detail::DecodeReply;
using detail::SendJSON;

// Gives the session's own URL without a trailing slash or query; callers add "/status", "/cad" or
// a query to it. An empty id would leave "/v1/process/", so calls that must not hit that path
// check the id first.
std::string ProcessURL(const VexoClient& c, const std::string& id) {
  return c.BaseURL + "/v1/process/" + base::PathEscape(id);
}

// The machine id to resolve: the request's, else a text "machine_id" of the
// settings, trimmed.
std::string MachineIDToResolve(const ProcessCreateRequest& req) {
  // A blank request id counts as missing: "  " with a settings value of " m1 " gives "m1". A
  // settings value that is not JSON text is passed over, and with neither source the result is
  // empty.
  std::string id(base::TrimSpace(req.MachineID));
  if (id.empty()) {
    auto it = req.Settings.find("machine_id");
    if (it != req.Settings.end()) {
      if (const auto* j = std::get_if<base::Json>(&it->second); j != nullptr && j->is_string()) {
        id = std::string(base::TrimSpace(j->get_ref<const std::string&>()));
      }
    }
  }
  return id;
}

// For error texts: when the read fails, what is already held in the response's body is used, so
// the message keeps what did arrive.
std::string BodyText(const HTTPResponse& resp) {
  auto body = resp.ReadBody();
  return body ? *body : resp.body;
}

}  // namespace

base::Result<ProcessResponse> HTTPEngineTransport::CreateProcessWithRequest(const VexoClient& c, const base::Ctx& ctx,
                                                                            const ProcessCreateRequest& req) const {
  MachineConfig profile;
  std::string machine_id = req.MachineID;
  // A config in the request wins and no lookup is made. The machine id then goes on exactly as the
  // request has it, even when empty.
  if (req.MachineConfig) {
    profile = *req.MachineConfig;
  } else {
    auto resolved = DefaultBuiltInMachineConfig(MachineIDToResolve(req));
    if (!resolved) {
      return base::Fail(base::Wrapf(resolved.error(), "resolve default machine_config for process create: {}"));
    }
    profile = std::move(*resolved);
    // Only an empty id is filled in from the profile that was found; one given by the request is
    // sent unchanged.
    if (machine_id.empty()) {
      machine_id = profile.ID;
    }
  }
  auto snapshot = MarshalMachineConfigSnapshotProtoJSON(&profile);
  if (!snapshot) {
    return base::Fail(base::Wrapf(snapshot.error(), "encode inline machine_config snapshot: {}"));
  }
  auto body = ProcessCreateBody(req, machine_id, *snapshot);
  if (!body) {
    return base::Fail(body.error());
  }
  auto resp = SendJSON(c, ctx, "POST", c.BaseURL + "/v1/process", std::move(*body));
  if (!resp) {
    return base::Fail(base::Wrap(resp.error(), req.Async ? "failed to create async process" : "failed to create process"));
  }
  // Both statuses are accepted whatever req.Async says, and both replies are decoded as the same
  // record, so a caller can't tell from success alone that the work is finished.
  if (resp->status != 200 && resp->status != 202) {
    return base::Fail(parseAPIError(*resp));
  }
  return DecodeReply<ProcessResponse>(*resp);
}

base::Result<ProcessStatusResponse> HTTPEngineTransport::GetProcessStatus(const VexoClient& c, const base::Ctx& ctx,
                                                                          const std::string& process_id) const {
  auto resp = c.get(ctx, ProcessURL(c, process_id) + "/status");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get status: {}"));
  }
  if (resp->status != 200) {
    // The engine's answer rides along, so its status (410 for a session it
    // no longer holds) and words reach the page as on the gRPC road.
    std::string text = fmt::format("status error ({}): {}", resp->status, BodyText(*resp));
    const base::Error parsed = parseAPIError(*resp);
    // The APIError stays inside the new error as its value, so callers can still get at the status
    // with base::As, while the text shown is the longer one: status 410 with body "gone" reads
    // "status error (410): gone". Without an APIError the text alone is returned.
    if (const auto* api = base::As<APIError>(parsed)) {
      return base::Fail(base::Error::FromValue(*api, std::move(text)));
    }
    return base::Fail(std::move(text));
  }
  return DecodeReply<ProcessStatusResponse>(*resp);
}

base::Result<SharedSessionDetail> HTTPEngineTransport::GetProcessDetail(const VexoClient& c, const base::Ctx& ctx,
                                                                        const std::string& process_id,
                                                                        bool include_preview) const {
  std::string url = ProcessURL(c, process_id);
  // The query is added just to leave the preview out; with a preview the plain URL is used.
  if (!include_preview) {
    url += "?include_preview=false";
  }
  auto resp = c.get(ctx, url);
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get session detail: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  auto body = resp->ReadBody();
  if (!body) {
    return base::Fail(body.error());
  }
  // The preview flag goes along with the session id, so a detail fetched without its preview can
  // be told from a full one. The bytes are moved in, and the lambda is the way to decode them from
  // JSON.
  return c.decodeSessionDetail(process_id, include_preview, std::move(*body),
                               [](std::string_view bytes) -> base::Result<SessionDetailResponse> {
                                 SessionDetailResponse out;
                                 if (auto s = DecodeFirstJSON(bytes, out); !s) {
                                   return base::Fail(s.error());
                                 }
                                 return out;
                               });
}

// Asks for settings without naming a session. A refusal comes back as text alone, with no APIError
// for the caller to inspect.
base::Result<SettingsResponse> VexoClient::GetSettings(const base::Ctx& ctx) const {
  auto resp = get(ctx, BaseURL + "/v1/process/settings");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get settings: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(fmt::format("get settings error ({}): {}", resp->status, BodyText(*resp)));
  }
  return DecodeReply<SettingsResponse>(*resp);
}

base::Result<std::string> HTTPEngineTransport::UpdateSettings(const VexoClient& c, const base::Ctx& ctx,
                                                              const std::string& process_id,
                                                              const std::optional<SettingsMap>& settings) const {
  // When the clone yields no settings, the body stays the JSON word null, which is not the same as
  // an empty object.
  std::string body = "null";
  if (auto cloned = cloneSettingsWithProtoMachineConfig(settings)) {
    auto text = MarshalJSON(*cloned);
    if (!text) {
      return base::Fail(base::Wrapf(text.error(), "failed to marshal settings update: {}"));
    }
    body = std::move(*text);
  }
  auto resp = SendJSON(c, ctx, "PUT", ProcessURL(c, process_id) + "/settings", std::move(body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  // Read before the status is looked at, since both outcomes need it: on 200 it is returned as it
  // came, otherwise it feeds the error message. A failed read is therefore reported in place of
  // the status.
  auto bytes = resp->ReadBody();
  if (!bytes) {
    return base::Fail(bytes.error());
  }
  if (resp->status == 200) {
    return std::move(*bytes);
  }
  APIError e;
  e.StatusCode = resp->status;
  e.Message = *bytes;
  // The raw body is the message unless it is a JSON object with a non-empty text under "error":
  // {"error":"busy"} gives "busy", while {"error":""} or plain text is kept whole.
  if (auto j = base::ParseJSON(*bytes); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      e.Message = it->get<std::string>();
    }
  }
  return base::Fail(ToError(std::move(e)));
}

base::Result<std::string> HTTPEngineTransport::GetProcessCADBytes(const VexoClient& c, const base::Ctx& ctx,
                                                                  const std::string& process_id) const {
  auto resp = c.get(ctx, ProcessURL(c, process_id) + "/cad");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get CAD bytes: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  // The file's bytes are handed on undecoded, and a read error goes to the caller as it is.
  return resp->ReadBody();
}

base::Result<std::string> HTTPEngineTransport::GetSessionSnapshot(const VexoClient& c, const base::Ctx& ctx,
                                                                  const std::string& process_id) const {
  std::string id(base::TrimSpace(process_id));
  // A blank id would give ".../process//snapshot", so it is refused before sending. The trimmed id
  // is the one used in the URL and in the messages.
  if (id.empty()) {
    return base::Fail("process_id is required");
  }
  auto resp = SendJSON(c, ctx, "GET", ProcessURL(c, id) + "/snapshot", std::nullopt, "application/json");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "get session snapshot {}: {}", base::Quote(id)));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  auto body = resp->ReadBody();
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "read session snapshot {}: {}", base::Quote(id)));
  }
  std::string trimmed(base::TrimSpace(*body));
  // Parsed merely as a check: the caller gets the trimmed text itself, not a re-encoded copy, in
  // the form that HydrateSession takes.
  if (trimmed.empty() || !base::ParseJSON(trimmed)) {
    return base::Fail(fmt::format("session snapshot {} returned invalid JSON", base::Quote(id)));
  }
  return trimmed;
}

base::Result<SessionDetailResponse> HTTPEngineTransport::HydrateSession(const VexoClient& c, const base::Ctx& ctx,
                                                                        const std::string& snapshot) const {
  std::string trimmed(base::TrimSpace(snapshot));
  if (trimmed.empty()) {
    return base::Fail("snapshot_json is required for hydration");
  }
  // Auto-hydration is switched off through the context because this call is itself the hydration
  // and must not set off another one.
  auto resp = SendJSON(c, WithSkipAutoHydrate(ctx), "POST", c.BaseURL + "/v1/process/hydrate", std::move(trimmed),
                       "application/json");
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "hydrate session: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  auto out = DecodeReply<SessionDetailResponse>(*resp);
  if (!out) {
    return base::Fail(base::Wrapf(out.error(), "decode hydrate session response: {}"));
  }
  return out;
}

base::Status HTTPEngineTransport::DeleteEngineSession(const VexoClient& c, const base::Ctx& ctx,
                                                      const std::string& process_id) const {
  std::string id(base::TrimSpace(process_id));
  if (id.empty()) {
    return base::Fail("process_id is required");
  }
  // Auto-hydration is off here too: a delete must not bring back the very session it is meant to
  // remove.
  auto resp = SendJSON(c, WithSkipAutoHydrate(ctx), "DELETE", ProcessURL(c, id), std::nullopt);
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "delete engine session {}: {}", base::Quote(id)));
  }
  // 404 and 410 count as success, because a session that is already gone is what the caller
  // wanted. Deleting the same id twice is thus no error.
  if (!detail::StatusIn(resp->status, {200, 204, 404, 410})) {
    return base::Fail(parseAPIError(*resp));
  }
  return {};
}

base::Result<bool> HTTPEngineTransport::EvictSession(const VexoClient& c, const base::Ctx& ctx,
                                                     const std::string& process_id) const {
  std::string id(base::TrimSpace(process_id));
  if (id.empty()) {
    return base::Fail("process_id is required");
  }
  if (auto s = DeleteEngineSession(c, ctx, id); !s) {
    return base::Fail(s.error());
  }
  // True says that the engine no longer holds the session, not that it held one before: a 404 from
  // the delete ends here as well.
  return true;
}

// Polls GetProcessStatus until the session reaches a final state. The first poll comes without a
// wait, and a poll that fails ends the loop at once with its error; there is no retry. The loop
// has no time limit of its own, so the context is what bounds it.
base::Result<ProcessStatusResponse> HTTPEngineTransport::WaitProcess(const VexoClient& c, const base::Ctx& ctx,
                                                                     const std::string& process_id) const {
  constexpr auto kTick = std::chrono::milliseconds(150);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto status = GetProcessStatus(c, ctx, process_id);
    if (!status) {
      return base::Fail(status.error());
    }
    // Case and outer spaces don't matter, so " Ready " is final. "error", "failed" and "cancelled"
    // are returned as a normal result too: the caller must look at the status word to learn how
    // the session ended.
    std::string word = base::ToLowerASCII(base::TrimSpace(status->Status));
    if (word == "error" || word == "ready" || word == "failed" || word == "complete" || word == "completed" ||
        word == "cancelled") {
      return status;
    }
    // Counted from the previous due time, not from now, so the time a poll takes doesn't stretch
    // the pace: polls are due at 0, 150 and 300 ms. A first poll that takes 200 ms leaves -50 ms
    // to wait, and the one after it is still due at 300 ms.
    next += kTick;
    // A true result means that the context ended during the wait, and its error becomes the
    // answer.
    if (ctx.WaitFor(next - std::chrono::steady_clock::now())) {
      return base::Fail(*ctx.Err());
    }
  }
}

}  // namespace spindrake::vexoapi
