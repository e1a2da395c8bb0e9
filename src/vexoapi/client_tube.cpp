// Wrapping a session's geometry onto a tube, and tube overlays, over HTTP.
// These run on the caller's context, so a cancelled request ends them.

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::vexoapi {

namespace {

using detail::SendJSON;

std::string SessionURL(const VexoClient& c, const std::string& process_id, std::string_view suffix) {
  return c.BaseURL + "/v1/process/" + base::PathEscape(process_id) + std::string(suffix);
}

base::Result<SessionDetailResponse> DetailReply(const HTTPResponse& resp, std::string_view decode_context) {
  if (resp.status != 200) {
    return base::Fail(parseAPIError(resp));
  }
  auto body = resp.ReadBody();
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "{}: {}", decode_context));
  }
  SessionDetailResponse out;
  if (auto s = DecodeFirstJSON(*body, out); !s) {
    return base::Fail(base::Wrapf(s.error(), "{}: {}", decode_context));
  }
  return out;
}

}  // namespace

base::Result<SessionDetailResponse> HTTPEngineTransport::WrapSessionToTube(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
    const NullableMap<base::Json>& wrap_request) const {
  // The browser's request is forwarded as it came; keys in byte order.
  auto body = MarshalJSON(wrap_request.value_or(std::map<std::string, base::Json>{}));
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to marshal tube-wrap payload: {}"));
  }
  auto resp = SendJSON(c, ctx, "POST", SessionURL(c, process_id, "/tube-wrap"), std::move(*body));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to wrap session to tube: {}"));
  }
  return DetailReply(*resp, "failed to decode tube-wrap response");
}

base::Result<SessionDetailResponse> HTTPEngineTransport::ApplyTubeOverlay(const VexoClient& c, const base::Ctx& ctx,
                                                                          const std::string& process_id,
                                                                          const TubeOverlayRequest& overlay) const {
  auto body = MarshalJSON(overlay);
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to marshal tube-overlay payload: {}"));
  }
  auto resp = SendJSON(c, ctx, "POST", SessionURL(c, process_id, "/wrap-overlay"), std::move(*body));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to apply tube overlay: {}"));
  }
  return DetailReply(*resp, "failed to decode tube-overlay response");
}

base::Result<SessionDetailResponse> HTTPEngineTransport::ClearTubeOverlayByID(const VexoClient& c, const base::Ctx& ctx,
                                                                              const std::string& process_id,
                                                                              const std::string& solid_id,
                                                                              const std::string& overlay_id) const {
  // The HTTP API clears every overlay of the solid; asked for one overlay,
  // it would also remove those the user keeps.
  if (!base::TrimSpace(overlay_id).empty()) {
    return base::Fail(base::Errorf("clearing the single tube overlay {} needs the engine's gRPC connection",
                                   base::Quote(base::TrimSpace(overlay_id))));
  }
  std::string url = SessionURL(c, process_id, "/wrap-overlay");
  if (std::string_view id = base::TrimSpace(solid_id); !id.empty()) {
    url += "?solid_id=" + base::QueryEscape(id);
  }
  auto send = [&](const base::Ctx& call_ctx) { return SendJSON(c, call_ctx, "DELETE", url, std::nullopt); };
  auto resp = send(ctx);
  // The executor never re-hydrates a DELETE (deleting an evicted session
  // must not bring it back), but clearing an overlay is an edit: hydrate the
  // session once and repeat, as every other edit does.
  if (resp && resp->status == 410 && c.Hydrator && !HasSkipAutoHydrate(ctx) &&
      IsSessionNotCachedBody(resp->status, resp->body) && c.HydrateOnce(ctx, process_id)) {
    resp = send(WithSkipAutoHydrate(ctx));
  }
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to clear tube overlay: {}"));
  }
  return DetailReply(*resp, "failed to decode clear tube-overlay response");
}

}  // namespace spindrake::vexoapi
