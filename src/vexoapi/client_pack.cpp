// The nesting pack of a session over HTTP: read, change, select the
// matching profile group, clear. The engine's refusals come back as plain
// errors holding the status and the body text.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/records_pack.h"

namespace spindrake::vexoapi {

namespace {

using detail::SendJSON;

// Only the session id is escaped. The suffix goes in as written, so it must be empty for the pack
// itself or bring its own leading slash: id "p1", suffix "/clear" and stick 2 give the base URL
// followed by "/v1/process/p1/pack/clear?stick_index=2".
std::string PackURL(const VexoClient& c, const std::string& process_id, std::string_view suffix,
                    std::int64_t stick_index) {
  return fmt::format("{}/v1/process/{}/pack{}?stick_index={}", c.BaseURL, base::PathEscape(process_id), suffix,
                     stick_index);
}

// Takes the send's result whole, so callers can hand over SendJSON's return value directly; a
// failed send passes through with its error unchanged. A refusal becomes plain text, with no
// APIError inside: "clear pack", status 409 and body "busy" give "clear pack error (409): busy".
base::Result<PackResponse> PackReply(base::Result<HTTPResponse> resp, std::string_view what) {
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    // What was read of the body before a read failure is still the best text.
    return base::Fail(fmt::format("{} error ({}): {}", what, resp->status, resp->body));
  }
  return detail::DecodeReply<PackResponse>(*resp);
}

}  // namespace

base::Result<PackResponse> HTTPEngineTransport::GetPack(const VexoClient& c, const base::Ctx& ctx,
                                                        const std::string& process_id, std::int64_t stick_index) const {
  return PackReply(SendJSON(c, ctx, "GET", PackURL(c, process_id, "", stick_index), std::nullopt), "get pack");
}

base::Result<SharedPack> HTTPEngineTransport::GetSharedPack(const VexoClient& c, const base::Ctx& ctx,
                                                            const std::string& process_id,
                                                            std::int64_t stick_index) const {
  // Without a cache this is GetPack with its result moved into a shared pointer, so that both
  // branches return the same type.
  if (!c.detailCache) {
    auto pack = GetPack(c, ctx, process_id, stick_index);
    if (!pack) {
      return base::Fail(pack.error());
    }
    return std::make_shared<const PackResponse>(std::move(*pack));
  }
  // The same request as in GetPack, but the raw bytes are kept because the cache takes the body,
  // not a decoded record. The request goes out on each call, before the cache is asked.
  auto resp = SendJSON(c, ctx, "GET", PackURL(c, process_id, "", stick_index), std::nullopt);
  if (!resp) {
    return base::Fail(resp.error());
  }
  auto body = resp->ReadBody();
  // PackReply is run here for its error alone, so that a refusal reads the same with a cache as
  // without one.
  if (resp->status != 200 || !body) {
    return base::Fail(PackReply(std::move(resp), "get pack").error());
  }
  // The stick index is part of the key, so the packs of two sticks of one session stay apart:
  // stick 3 gives "http:pack:3".
  return c.detailCache->DecodeAs<PackResponse>(
      process_id, fmt::format("http:pack:{}", stick_index), std::move(*body),
      [](std::string_view bytes) -> base::Result<PackResponse> {
        PackResponse out{};
        if (auto s = DecodeFirstJSON(bytes, out); !s) {
          return base::Fail(s.error());
        }
        return out;
      });
}

base::Result<PackResponse> HTTPEngineTransport::UpdatePack(const VexoClient& c, const base::Ctx& ctx,
                                                           const std::string& process_id, std::int64_t stick_index,
                                                           const PackUpdateRequest& update) const {
  // Encoded before anything is sent, so an update that can't be encoded never reaches the engine.
  auto body = MarshalJSON(update);
  if (!body) {
    return base::Fail(body.error());
  }
  return PackReply(SendJSON(c, ctx, "PUT", PackURL(c, process_id, "", stick_index), std::move(*body)), "update pack");
}

base::Result<PackResponse> HTTPEngineTransport::SelectMatchingPack(const VexoClient& c, const base::Ctx& ctx,
                                                                   const std::string& process_id,
                                                                   const std::string& solid_id,
                                                                   std::int64_t stick_index) const {
  // Without a solid id the engine still gets a JSON object, an empty one. With "s7" the default is
  // cleared first, so that it can't stay in front of the new text, and the body becomes
  // {"solid_id":"s7"}.
  std::string body = "{}";
  if (!solid_id.empty()) {
    body.clear();
    codec::Writer w(body);
    w.Char('{');
    w.Key("solid_id");
    w.String(solid_id);
    w.Char('}');
  }
  return PackReply(SendJSON(c, ctx, "POST", PackURL(c, process_id, "/select-matching", stick_index), std::move(body)),
                   "select matching pack");
}

base::Result<PackResponse> HTTPEngineTransport::ClearPack(const VexoClient& c, const base::Ctx& ctx,
                                                          const std::string& process_id,
                                                          std::int64_t stick_index) const {
  return PackReply(SendJSON(c, ctx, "POST", PackURL(c, process_id, "/clear", stick_index), std::nullopt), "clear pack");
}

}  // namespace spindrake::vexoapi
