// The engine's preference operations over HTTP.

#include "vexoapi/client.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::vexoapi {

namespace {

constexpr const char* kPreferencesPath = "/v1/preferences";

// The common end of the get, update and reset calls, each of which returns the preferences found
// in the reply. A refusal keeps the error from parseAPIError without a prefix, while a body that
// can't be read or decoded gets the "failed to decode" words in both cases.
base::Result<PreferencesResponse> ReadPreferencesAnswer(const HTTPResponse& resp) {
  if (resp.status != 200) {
    return base::Fail(parseAPIError(resp));
  }
  auto body = resp.ReadBody();
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to decode user preferences response: {}"));
  }
  PreferencesResponse out;
  if (auto s = DecodeFirstJSON(*body, out); !s) {
    return base::Fail(base::Wrapf(s.error(), "failed to decode user preferences response: {}"));
  }
  return out;
}

}  // namespace

base::Result<PreferencesResponse> VexoClient::GetUserPreferences(const base::Ctx& ctx) const {
  auto resp = get(ctx, BaseURL + kPreferencesPath);
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get user preferences: {}"));
  }
  return ReadPreferencesAnswer(*resp);
}

base::Result<PreferencesResponse> VexoClient::UpdateUserPreferences(const base::Ctx& ctx,
                                                                    const base::Json& patch) const {
  // A null patch is sent as an empty object, not as the JSON word null. Any other value is encoded
  // as it stands; nothing here checks that it is an object.
  std::string body = "{}";
  if (!patch.is_null()) {
    auto text = MarshalJSON(patch);
    if (!text) {
      return base::Fail(base::Wrapf(text.error(), "failed to marshal user preferences patch: {}"));
    }
    body = std::move(*text);
  }
  auto req = NewRequest(ctx, "PUT", BaseURL + kPreferencesPath, std::move(body));
  if (!req) {
    return base::Fail(req.error());
  }
  req->headers.Set("Content-Type", "application/json");
  auto resp = doWithAutoHydrate(std::move(*req));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to update user preferences: {}"));
  }
  return ReadPreferencesAnswer(*resp);
}

// The reply to this DELETE must be a 200 with the preferences in its body. A 204 would be turned
// into an error, unlike in DeletePostProcessor, which accepts it.
base::Result<PreferencesResponse> VexoClient::ResetUserPreferences(const base::Ctx& ctx) const {
  auto req = NewRequest(ctx, "DELETE", BaseURL + kPreferencesPath);
  if (!req) {
    return base::Fail(req.error());
  }
  auto resp = doWithAutoHydrate(std::move(*req));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to reset user preferences: {}"));
  }
  return ReadPreferencesAnswer(*resp);
}

}  // namespace spindrake::vexoapi
