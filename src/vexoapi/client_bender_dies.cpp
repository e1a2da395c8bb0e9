// The bender dies that the engine's own HTTP API keeps.

#include "base/gofmt.h"
#include "vexoapi/client.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/records_bender_die.h"

namespace spindrake::vexoapi {

namespace {

using detail::DecodeReply;
using detail::SendJSON;

// ListBenderDies and CreateBenderDie use this path as it stands, and DieURL adds an id to it for
// update and delete.
constexpr std::string_view kDiesPath = "/v1/bender-dies";

// The id is escaped as a single path segment. An empty id is not caught here and yields a URL that
// ends in "/v1/bender-dies/".
std::string DieURL(const VexoClient& c, const std::string& die_id) {
  return c.BaseURL + std::string(kDiesPath) + "/" + base::PathEscape(die_id);
}

// Every failure of these calls is an APIError with the whole body as text.
template <class T>
base::Result<T> Call(const VexoClient& c, const base::Ctx& ctx, std::string method, std::string url,
                     std::optional<std::string> body, std::initializer_list<int> accepted) {
  // The URL and body are moved into the request, so nothing after this line may read them.
  auto resp = SendJSON(c, ctx, std::move(method), std::move(url), std::move(body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  // The caller names the statuses that count as success, and a reply outside that list is turned
  // into an error before any decoding is tried.
  if (!detail::StatusIn(resp->status, accepted)) {
    return base::Fail(detail::RawBodyAPIError(*resp));
  }
  return DecodeReply<T>(*resp);
}

}  // namespace

base::Result<BenderDieListResponse> VexoClient::ListBenderDies(const base::Ctx& ctx) const {
  return Call<BenderDieListResponse>(*this, ctx, "GET", BaseURL + std::string(kDiesPath), std::nullopt, {200});
}

base::Result<BenderDieSingleResponse> VexoClient::CreateBenderDie(const base::Ctx& ctx,
                                                                  const BenderDieUpsertRequest& req) const {
  // The request is encoded first, so a die that cannot be written as JSON fails without contacting
  // the engine.
  auto body = MarshalJSON(req);
  if (!body) {
    return base::Fail(body.error());
  }
  // Create takes 201 as well as 200, and both replies are decoded into the same record.
  return Call<BenderDieSingleResponse>(*this, ctx, "POST", BaseURL + std::string(kDiesPath), std::move(*body),
                                       {200, 201});
}

base::Result<BenderDieSingleResponse> VexoClient::UpdateBenderDie(const base::Ctx& ctx, const std::string& die_id,
                                                                  const BenderDieUpsertRequest& req) const {
  auto body = MarshalJSON(req);
  if (!body) {
    return base::Fail(body.error());
  }
  // Only 200 passes here: a 201, which CreateBenderDie accepts, would come back as an APIError.
  return Call<BenderDieSingleResponse>(*this, ctx, "PUT", DieURL(*this, die_id), std::move(*body), {200});
}

base::Result<BenderDieDeleteResponse> VexoClient::DeleteBenderDie(const base::Ctx& ctx,
                                                                  const std::string& die_id) const {
  // The reply body is decoded into a record, so a 204 is not accepted as success.
  return Call<BenderDieDeleteResponse>(*this, ctx, "DELETE", DieURL(*this, die_id), std::nullopt, {200});
}

}  // namespace spindrake::vexoapi
