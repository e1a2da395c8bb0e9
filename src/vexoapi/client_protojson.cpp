// HTTP calls whose request and reply bodies are protocol messages in JSON.

#include <google/protobuf/message.h>

#include <algorithm>
#include <memory>

#include "base/gofmt.h"
#include "vexoapi/client.h"
#include "vexoapi/protojson.h"

namespace spindrake::vexoapi {

namespace {

// An HTTP method is a token (RFC 9110): visible ASCII without separators.
bool IsMethodToken(std::string_view m) {
  // Space and tab are listed although the range test already refuses them. Bytes above ASCII fail
  // on either kind of char: when it is signed they are negative and fail the lower bound, when
  // unsigned they fail the upper one.
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return std::all_of(m.begin(), m.end(), [&](char c) {
    return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

}  // namespace

base::Status VexoClient::doProtoJSON(const base::Ctx& ctx, const std::string& method, const std::string& url,
                                     const google::protobuf::Message* request, google::protobuf::Message* reply,
                                     std::initializer_list<int> success_statuses) const {
  // A null request means no body and, further down, no Content-Type header either.
  std::optional<std::string> body;
  if (request != nullptr) {
    auto text = MarshalProtoJSON(request);
    if (!text) {
      return base::Fail(base::Wrapf(text.error(), "failed to encode protojson request: {}"));
    }
    body = std::move(*text);
  }
  // Checked after encoding, so a message that can't be encoded is reported ahead of a bad method.
  // "GE T" stops here because of its space, and nothing is sent.
  if (!IsMethodToken(method)) {
    return base::Fail(base::Errorf("failed to build request: net/http: invalid method {}", base::Quote(method)));
  }
  auto req = NewRequest(ctx, method, url, std::move(body));
  if (!req) {
    return base::Fail(base::Wrapf(req.error(), "failed to build request: {}"));
  }
  if (request != nullptr) {
    req->headers.Set("Content-Type", "application/json");
  }
  auto resp = doWithAutoHydrate(std::move(*req));
  if (!resp) {
    return base::Fail(resp.error());
  }
  // The caller decides which statuses count as success; any other becomes an API error and `reply`
  // is not touched.
  if (std::find(success_statuses.begin(), success_statuses.end(), resp->status) == success_statuses.end()) {
    return base::Fail(parseAPIError(*resp));
  }
  if (reply == nullptr) {
    return {};
  }
  auto text = resp->ReadBody();
  if (!text) {
    return base::Fail(base::Wrapf(text.error(), "failed to read protojson response body: {}"));
  }
  // Decoded aside, so that a reply that fails to decode leaves `reply` as it was.
  std::unique_ptr<google::protobuf::Message> decoded(reply->New());
  if (auto s = UnmarshalProtoJSON(*text, decoded.get()); !s) {
    return base::Fail(base::Wrapf(s.error(), "failed to decode protojson response: {}"));
  }
  // New() made a message of the same concrete type, so the copy fits. CopyFrom clears its target
  // first, so no field the caller had set before survives.
  reply->CopyFrom(*decoded);
  return {};
}

}  // namespace spindrake::vexoapi
