/*
 * Checks which identity headers a VexoClient puts on a request, what WithAuth shares with the
 * client it copies, and which URLs NewRequest accepts. Req builds a request, ApplyAuthHeaders
 * changes it in place, and Expect compares the result with a Want. The requests are built and
 * inspected but not sent, so nothing has to listen at the address used.
 */
#include <gtest/gtest.h>

#include "vexoapi/client.h"

namespace spindrake::vexoapi {
namespace {

HTTPRequest Req(std::string method, std::string path) {
  auto r = NewRequest(base::Ctx::Background(), std::move(method), "http://127.0.0.1:9/" + path.substr(1));
  EXPECT_TRUE(r.has_value());
  return *r;
}

// The identity a header set shows: name -> value, "" when absent.
struct Want {
  std::string auth, build, session, guest, fwd;
};

void Expect(const HTTPRequest& r, const Want& w, const std::string& label) {
  EXPECT_EQ(r.headers.Get("Authorization"), w.auth) << label;
  // Get gives "" for an absent header, so Has is asked as well to tell a missing header from one
  // set to an empty value.
  EXPECT_EQ(r.headers.Has("Authorization"), !w.auth.empty()) << label;
  EXPECT_EQ(r.headers.Get("X-Vexo-Build-Date"), w.build) << label;
  EXPECT_EQ(r.headers.Get("X-Session-Token"), w.session) << label;
  EXPECT_EQ(r.headers.Has("X-Session-Token"), !w.session.empty()) << label;
  EXPECT_EQ(r.headers.Get("X-Guest-Session-ID"), w.guest) << label;
  EXPECT_EQ(r.headers.Has("X-Guest-Session-ID"), !w.guest.empty()) << label;
  EXPECT_EQ(r.headers.Get("X-Forwarded-For"), w.fwd) << label;
  EXPECT_EQ(r.headers.Has("X-Forwarded-For"), !w.fwd.empty()) << label;
}

TEST(IdentityHeadersTest, Table) {
  VexoClient shared = VexoClient::New("http://127.0.0.1:9", "engine-tok", "2024-05-01");
  VexoClient user = shared.WithAuth("user-tok", "guest-1", "10.0.0.5");
  // Empty arguments mean no user identity; the copy still carries the engine token and the build
  // date.
  VexoClient empty_copy = shared.WithAuth("", "", "");
  VexoClient no_engine_token = VexoClient::New("http://127.0.0.1:9", "").WithAuth("user-tok", "", "");

  struct Case {
    std::string label;
    const VexoClient* client;
    std::string method, path;
    Want want;
  };
  // The engine token takes precedence in Authorization, and the session token stands in for it
  // only when there is none; X-Session-Token carries the session token in both cases. The health
  // probe goes without Authorization but keeps the other headers, and it is matched exactly:
  // method "GET" in capitals and path "/health", so "/healthz", "/health/live" and "get" are
  // ordinary requests.
  const Case cases[] = {
      {"empty copy", &empty_copy, "GET", "/v1/process/abc", {"Bearer engine-tok", "2024-05-01", "", "", ""}},
      {"user copy", &user, "POST", "/v1/process/abc/gcode",
       {"Bearer engine-tok", "2024-05-01", "user-tok", "guest-1", "10.0.0.5"}},
      {"session token only", &no_engine_token, "GET", "/v1/auth/me", {"Bearer user-tok", "", "user-tok", "", ""}},
      {"health probe", &user, "GET", "/health", {"", "2024-05-01", "user-tok", "guest-1", "10.0.0.5"}},
      {"longer health path", &user, "GET", "/healthz",
       {"Bearer engine-tok", "2024-05-01", "user-tok", "guest-1", "10.0.0.5"}},
      {"health subpath", &user, "GET", "/health/live",
       {"Bearer engine-tok", "2024-05-01", "user-tok", "guest-1", "10.0.0.5"}},
      {"other method on health", &user, "POST", "/health",
       {"Bearer engine-tok", "2024-05-01", "user-tok", "guest-1", "10.0.0.5"}},
      {"lower-case method is not a probe", &user, "get", "/health",
       {"Bearer engine-tok", "2024-05-01", "user-tok", "guest-1", "10.0.0.5"}},
  };
  for (const auto& c : cases) {
    HTTPRequest r = Req(c.method, c.path);
    c.client->ApplyAuthHeaders(r);
    Expect(r, c.want, c.label);
  }
}

TEST(IdentityHeadersTest, HeadersAlreadyOnTheRequestNeverPassThrough) {
  // What a browser could send through the engine pass-through.
  VexoClient shared = VexoClient::New("http://127.0.0.1:9", "");
  VexoClient copy = shared.WithAuth("", "", "");
  HTTPRequest r = Req("GET", "/v1/process/abc");
  // The names are written in mixed case on purpose, since removal must not depend on spelling. The
  // client has no value of its own for these five headers, so they must be gone afterwards, while
  // an unrelated header such as Accept stays.
  r.headers.Set("authorization", "Bearer forged");
  r.headers.Set("X-Session-Token", "forged");
  r.headers.Set("x-guest-session-id", "forged");
  r.headers.Set("X-Forwarded-For", "1.2.3.4");
  r.headers.Set("X-Vexo-Build-Date", "forged");
  r.headers.Set("Accept", "application/json");
  copy.ApplyAuthHeaders(r);
  Expect(r, {"", "", "", "", ""}, "stripped");
  EXPECT_EQ(r.headers.Get("accept"), "application/json");

  // Values are replaced, never doubled.
  VexoClient user = VexoClient::New("http://127.0.0.1:9", "engine-tok").WithAuth("u", "g", "127.0.0.1");
  user.ApplyAuthHeaders(r);
  user.ApplyAuthHeaders(r);
  // The raw entries are counted because a lookup by name would not reveal a second Authorization
  // header. The client is applied twice to the same request to provoke one.
  size_t n = 0;
  for (const auto& [k, v] : r.headers.entries()) {
    n += (k == "Authorization" || k == "authorization") ? 1 : 0;
  }
  EXPECT_EQ(n, 1u);
  Expect(r, {"Bearer engine-tok", "", "u", "g", "127.0.0.1"}, "replaced");
}

TEST(VexoClientTest, WithAuthSharesAndLeavesTheSharedClientAlone) {
  VexoClient shared = VexoClient::New("http://127.0.0.1:9", "engine-tok", "d");
  // Set before WithAuth, because the copy takes over the hydrator the client has at that moment.
  shared.Hydrator = [](const base::Ctx&, const std::string&) -> base::Status { return {}; };
  VexoClient copy = shared.WithAuth("u", "g", "ip");
  // These compare pointers: a copy must use the same transport and the same hydration group, or
  // copies made per user could not join one another's hydrations.
  EXPECT_EQ(copy.HTTPClient, shared.HTTPClient);
  EXPECT_EQ(copy.hydrateGroup, shared.hydrateGroup);
  EXPECT_TRUE(copy.Hydrator);
  EXPECT_EQ(copy.BaseURL, shared.BaseURL);
  EXPECT_EQ(copy.EngineToken, "engine-tok");
  EXPECT_EQ(shared.SessionToken, "");
  EXPECT_EQ(shared.GuestSessionID, "");
  EXPECT_EQ(shared.ClientIP, "");
  EXPECT_EQ(shared.HTTPClient->timeout(), std::chrono::seconds(60));
}

TEST(NewRequestTest, RejectsUnusableURLs) {
  // In order: no scheme, a scheme other than HTTP, an empty host, and an empty string.
  for (const char* url : {"127.0.0.1:4000/v1/ping", "ftp://127.0.0.1/x", "http:///v1/ping", ""}) {
    EXPECT_FALSE(NewRequest(base::Ctx::Background(), "GET", url).has_value()) << url;
  }
  auto r = NewRequest(base::Ctx::Background(), "GET", "http://127.0.0.1:4000/v1/process/a%2Fb/status?x=1#f");
  ASSERT_TRUE(r.has_value());
  // "%2F" must stay escaped; decoded, the id "a/b" would split into two path segments. The query
  // and the fragment are not part of the path, and a URL without a path yields "/".
  EXPECT_EQ(r->EscapedPath(), "/v1/process/a%2Fb/status");
  EXPECT_EQ(NewRequest(base::Ctx::Background(), "GET", "http://127.0.0.1:4000")->EscapedPath(), "/");
}

}  // namespace
}  // namespace spindrake::vexoapi
