// The engine's post-processor endpoints. The application keeps its
// post-processors in the shop configuration; these are the client side of
// the engine's own copy.

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/records_postprocessor.h"

namespace spindrake::vexoapi {

namespace {

constexpr std::string_view kPostsPath = "/v1/post-processors";

// The id must already be trimmed and checked: an empty one would give a URL ending in
// "/v1/post-processors/", which names no record.
std::string PostURL(const VexoClient& c, std::string_view trimmed_id) {
  return c.BaseURL + std::string(kPostsPath) + "/" + base::PathEscape(trimmed_id);
}

// Shared by the get, update and delete calls, so a blank id fails with the same words in each.
base::Error ErrIDRequired() { return base::Error("post-processor id is required"); }

// One JSON exchange: `body` (when given) is sent as JSON, and on an accepted
// status the reply fills `result` (when given).
template <class Body, class Out>
base::Status doPostProcessorJSON(const VexoClient& c, const base::Ctx& ctx, std::string method, std::string url,
                                 const Body* body, Out* result, std::initializer_list<int> accepted) {
  // Stays unset when there is no body, which keeps "nothing to send" apart from an empty text.
  std::optional<std::string> text;
  if (body != nullptr) {
    auto encoded = MarshalJSON(*body);
    if (!encoded) {
      return base::Fail(base::Wrapf(encoded.error(), "failed to encode request: {}"));
    }
    text = std::move(*encoded);
  }
  auto req = NewRequest(ctx, std::move(method), std::move(url), std::move(text));
  if (!req) {
    return base::Fail(base::Wrapf(req.error(), "failed to build request: {}"));
  }
  // Asks `body` rather than `text`, because `text` has been moved into the request by now.
  if (body != nullptr) {
    req->headers.Set("Content-Type", "application/json");
  }
  auto resp = c.doWithAutoHydrate(std::move(*req));
  if (!resp) {
    return base::Fail(resp.error());
  }
  // The status is judged before decoding, so the body of a refusal is never taken for an `Out`
  // record.
  if (!detail::StatusIn(resp->status, accepted)) {
    return base::Fail(parseAPIError(*resp));
  }
  // A caller without a result is content with the status; the reply body is not decoded.
  if (result == nullptr) {
    return {};
  }
  // Decoded into a local first and moved over on success, so a failed call leaves the caller's
  // record as it was.
  auto decoded = detail::DecodeReply<Out>(*resp);
  if (!decoded) {
    return base::Fail(decoded.error());
  }
  *result = std::move(*decoded);
  return {};
}

}  // namespace

base::Result<PostProcessorListResponse> VexoClient::ListPostProcessors(const base::Ctx& ctx) const {
  PostProcessorListResponse out;
  // The body type has to be spelled out, since it can't be deduced from nullptr; no body is sent.
  if (auto s = doPostProcessorJSON<PostProcessorUpsertRequest>(*this, ctx, "GET", BaseURL + std::string(kPostsPath),
                                                               nullptr, &out, {200});
      !s) {
    return base::Fail(s.error());
  }
  // A list missing from the reply is returned as present but empty, here and for the two below, so
  // callers may read all three without testing for them.
  if (!out.PostProcessors) {
    out.PostProcessors.emplace();
  }
  if (!out.Hooks) {
    out.Hooks.emplace();
  }
  if (!out.CtxFields) {
    out.CtxFields.emplace();
  }
  return out;
}

base::Result<PostProcessorRecord> VexoClient::GetPostProcessor(const base::Ctx& ctx, const std::string& id) const {
  std::string_view trimmed = base::TrimSpace(id);
  // A blank id is refused here, before a request could go to the collection's path with a bare
  // slash at its end.
  if (trimmed.empty()) {
    return base::Fail(ErrIDRequired());
  }
  PostProcessorRecord out;
  if (auto s = doPostProcessorJSON<PostProcessorUpsertRequest>(*this, ctx, "GET", PostURL(*this, trimmed), nullptr,
                                                               &out, {200});
      !s) {
    return base::Fail(s.error());
  }
  return out;
}

base::Result<PostProcessorRecord> VexoClient::CreatePostProcessor(const base::Ctx& ctx, const std::string& source,
                                                                  const std::string& id) const {
  // Both values go out as given: the id is neither trimmed nor required, unlike in the calls that
  // put it in the URL.
  PostProcessorUpsertRequest req{.Source = source, .ID = id};
  PostProcessorRecord out;
  if (auto s = doPostProcessorJSON(*this, ctx, "POST", BaseURL + std::string(kPostsPath), &req, &out, {201, 200}); !s) {
    return base::Fail(s.error());
  }
  return out;
}

// The two ids have separate jobs: `id`, trimmed, picks the record in the URL, while `body_id`
// travels in the body as written. Nothing compares them, so id " a " with body_id "b" sends a PUT
// to ".../a" that carries "b".
base::Result<PostProcessorRecord> VexoClient::UpdatePostProcessor(const base::Ctx& ctx, const std::string& id,
                                                                  const std::string& source,
                                                                  const std::string& body_id) const {
  std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) {
    return base::Fail(ErrIDRequired());
  }
  PostProcessorUpsertRequest req{.Source = source, .ID = body_id};
  PostProcessorRecord out;
  if (auto s = doPostProcessorJSON(*this, ctx, "PUT", PostURL(*this, trimmed), &req, &out, {200}); !s) {
    return base::Fail(s.error());
  }
  return out;
}

base::Result<NullableMap<base::Json>> VexoClient::DeletePostProcessor(const base::Ctx& ctx, const std::string& id,
                                                                      bool force) const {
  // The trimmed id serves twice: in the URL, and in the answer made up below for an empty reply.
  const std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) {
    return base::Fail(ErrIDRequired());
  }
  std::string url = PostURL(*this, trimmed);
  if (force) {
    url += "?force=1";
  }
  // Done by hand rather than through doPostProcessorJSON, because an accepted delete may come back
  // without a body, and that case needs an answer of its own instead of a decode.
  auto req = NewRequest(ctx, "DELETE", std::move(url));
  if (!req) {
    return base::Fail(base::Wrapf(req.error(), "failed to build delete request: {}"));
  }
  auto resp = doWithAutoHydrate(std::move(*req));
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200 && resp->status != 204) {
    return base::Fail(parseAPIError(*resp));
  }
  auto body = resp->ReadBody();
  if (!body) {
    return base::Fail(body.error());
  }
  // A 204, or a 200 with a blank body, still gives the caller a map: for id " a " it holds
  // "deleted" as true and "id" as "a". A body with content is decoded and returned in its place.
  if (base::TrimSpace(*body).empty()) {
    return NullableMap<base::Json>(std::map<std::string, base::Json>{{"deleted", true}, {"id", trimmed}});
  }
  NullableMap<base::Json> out;
  if (auto s = DecodeFirstJSON(*body, out); !s) {
    return base::Fail(s.error());
  }
  return out;
}

}  // namespace spindrake::vexoapi
