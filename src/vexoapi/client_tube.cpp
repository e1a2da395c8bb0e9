// Wrapping a session's geometry onto a tube, and tube overlays, over HTTP.
// These run on the caller's context, so a cancelled request ends them.

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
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

base::Result<SessionDetailResponse> VexoClient::WrapSessionToTube(const base::Ctx& ctx,
                                                                  const std::string& process_id,
                                                                  const NullableMap<base::Json>& wrap_request) const {
  if (IsGRPC()) {
    return grpcWrapSessionToTube(ctx, process_id, wrap_request);
  }
  // The browser's request is forwarded as it came; keys in byte order.
  auto body = MarshalJSON(wrap_request.value_or(std::map<std::string, base::Json>{}));
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to marshal tube-wrap payload: {}"));
  }
  auto resp = SendJSON(*this, ctx, "POST", SessionURL(*this, process_id, "/tube-wrap"), std::move(*body));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to wrap session to tube: {}"));
  }
  return DetailReply(*resp, "failed to decode tube-wrap response");
}

base::Result<SessionDetailResponse> VexoClient::ApplyTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                                 const TubeOverlayRequest& overlay) const {
  if (IsGRPC()) {
    return grpcApplyTubeOverlay(ctx, process_id, overlay);
  }
  auto body = MarshalJSON(overlay);
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to marshal tube-overlay payload: {}"));
  }
  auto resp = SendJSON(*this, ctx, "POST", SessionURL(*this, process_id, "/wrap-overlay"), std::move(*body));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to apply tube overlay: {}"));
  }
  return DetailReply(*resp, "failed to decode tube-overlay response");
}

base::Result<SessionDetailResponse> VexoClient::ClearTubeOverlay(const base::Ctx& ctx, const std::string& process_id,
                                                                 const std::string& solid_id) const {
  if (IsGRPC()) {
    return grpcClearTubeOverlay(ctx, process_id, solid_id, "");
  }
  std::string url = SessionURL(*this, process_id, "/wrap-overlay");
  if (std::string_view id = base::TrimSpace(solid_id); !id.empty()) {
    url += "?solid_id=" + base::QueryEscape(id);
  }
  auto send = [&](const base::Ctx& call_ctx) {
    return SendJSON(*this, call_ctx, "DELETE", url, std::nullopt);
  };
  auto resp = send(ctx);
  // The executor never re-hydrates a DELETE (deleting an evicted session
  // must not bring it back), but clearing an overlay is an edit: hydrate the
  // session once and repeat, as every other edit does.
  if (resp && resp->status == 410 && Hydrator && !HasSkipAutoHydrate(ctx) &&
      IsSessionNotCachedBody(resp->status, resp->body) && HydrateOnce(ctx, process_id)) {
    resp = send(WithSkipAutoHydrate(ctx));
  }
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to clear tube overlay: {}"));
  }
  return DetailReply(*resp, "failed to decode clear tube-overlay response");
}

}  // namespace spindrake::vexoapi
