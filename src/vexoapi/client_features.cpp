// Profile, feature and bend edits of an engine session over HTTP.

#include "base/gofmt.h"
#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {

namespace {

using detail::DecodeReply;
using detail::SendJSON;

// Only the process id is escaped. The rest is appended as given, so a caller that puts an id into
// it must escape that id first, as UpdateFeature does. For process "p1" and rest "/bend/3" the URL
// ends in "/v1/process/p1/bend/3".
std::string ProcessURL(const VexoClient& c, const std::string& process_id, std::string_view rest) {
  return c.BaseURL + "/v1/process/" + base::PathEscape(process_id) + std::string(rest);
}

// An error here means that SendJSON failed. A reply comes back whatever its status, so each caller
// has to check for 200 before decoding.
base::Result<HTTPResponse> PutJSON(const VexoClient& c, const base::Ctx& ctx, std::string url, std::string body) {
  return SendJSON(c, ctx, "PUT", std::move(url), std::move(body));
}

}  // namespace

base::Result<SolidDetail> HTTPEngineTransport::UpdateProfile(const VexoClient& c, const base::Ctx& ctx,
                                                             const std::string& process_id, const std::string& solid_id,
                                                             const std::string& profile) const {
  std::map<std::string, std::string> req{{"profile", profile}};
  // Without a solid id the key is left out altogether, so the engine gets {"profile":...} and not
  // an empty solid_id.
  if (!solid_id.empty()) {
    req.emplace("solid_id", solid_id);
  }
  auto body = MarshalJSON(req);
  if (!body) {
    return base::Fail(body.error());
  }
  auto resp = PutJSON(c, ctx, ProcessURL(c, process_id, "/profile"), std::move(*body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    // The error form differs between the calls in this file: this one, the batch update and
    // UpdateBend put a fixed phrase in front of the status text, UpdateFeature parses the engine's
    // error, and UpdateBendMode keeps the raw body. Keep that in mind before merging them into one
    // helper.
    return base::Fail(detail::StatusTextError("update profile error", *resp));
  }
  return DecodeReply<SolidDetail>(*resp);
}

base::Result<FeatureUpdateResponse> HTTPEngineTransport::UpdateFeature(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id, const std::string& feature_id,
    const std::map<std::string, base::Json>& patch) const {
  // The patch is passed through as the caller built it. Keys are not checked here, and an empty
  // map is still sent.
  auto body = MarshalJSON(patch);
  if (!body) {
    return base::Fail(body.error());
  }
  // The feature id is escaped here because ProcessURL adds its last argument untouched.
  auto resp = PutJSON(c, ctx, ProcessURL(c, process_id, "/feature/" + base::PathEscape(feature_id)), std::move(*body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return DecodeReply<FeatureUpdateResponse>(*resp);
}

base::Result<BatchFeatureUpdateResponse> HTTPEngineTransport::BatchUpdateFeatures(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
    const std::map<std::string, base::Json>& patch) const {
  auto body = MarshalJSON(patch);
  if (!body) {
    return base::Fail(body.error());
  }
  // No feature id is in this path, so whatever tells the engine which features to change has to be
  // inside the patch.
  auto resp = PutJSON(c, ctx, ProcessURL(c, process_id, "/features/batch"), std::move(*body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    return base::Fail(detail::StatusTextError("batch update features error", *resp));
  }
  return DecodeReply<BatchFeatureUpdateResponse>(*resp);
}

base::Result<BendUpdateResponse> HTTPEngineTransport::UpdateBend(const VexoClient& c, const base::Ctx& ctx,
                                                                 const std::string& process_id, std::int64_t bend_index,
                                                                 const std::map<std::string, base::Json>& patch) const {
  auto body = MarshalJSON(patch);
  if (!body) {
    return base::Fail(body.error());
  }
  // The index is printed in decimal and so needs no escaping: 3 gives "/bend/3". Its range is not
  // checked before sending.
  auto resp = PutJSON(c, ctx, ProcessURL(c, process_id, "/bend/" + std::to_string(bend_index)), std::move(*body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    return base::Fail(detail::StatusTextError("update bend error", *resp));
  }
  return DecodeReply<BendUpdateResponse>(*resp);
}

base::Result<SessionDetailResponse> HTTPEngineTransport::UpdateBendMode(const VexoClient& c, const base::Ctx& ctx,
                                                                        const std::string& process_id,
                                                                        const BendModeUpdateRequest& req) const {
  // This edit takes a typed request where the other bend and feature edits take a free map, so its
  // keys are fixed by the record's own encoder.
  auto body = MarshalJSON(req);
  if (!body) {
    return base::Fail(body.error());
  }
  auto resp = PutJSON(c, ctx, ProcessURL(c, process_id, "/bend-mode"), std::move(*body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    return base::Fail(detail::RawBodyAPIError(*resp));
  }
  // The reply is the detail of the whole session and not just of the bends, so a caller can
  // replace its copy of the session with it.
  return DecodeReply<SessionDetailResponse>(*resp);
}

}  // namespace spindrake::vexoapi
