/*
 * Checks which requests the server accepts and how it reads form values. A request has to pass on
 * two points: its Host must name this machine under the given HostPolicy, and a method that
 * changes state must also carry Origin and site headers that fit that Host, or neither of them.
 * The tables spell out both rules row by row. The last test covers the form helpers, which read
 * the query and the body of one httplib request apart and together.
 */
#include "server/request_safety.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>

namespace spindrake::server {
namespace {

constexpr std::string_view kMachine = "shop-pc";

// Only names of this machine pass; which ones depends on whether the
// server listens on loopback alone (the default) or on every interface.
TEST(RequestSafety, HostAllowlist) {
  // This callback claims every address as its own, so the LAN rows expected to fail here show that
  // a loopback policy does not go by its answer.
  const HostPolicy loopback{.listenAll = false, .machineHostName = std::string(kMachine),
                            .isOwnAddress = [](std::string_view) { return true; }};
  // The callback compares bare addresses. For "[fe80::1%25eth0]:3000" to pass, the brackets, the
  // port and the zone must be gone before it is asked.
  const HostPolicy all{.listenAll = true, .machineHostName = std::string(kMachine),
                       .isOwnAddress = [](std::string_view ip) { return ip == "192.168.1.20" || ip == "fe80::1"; }};
  struct Case {
    const char* host;
    bool loopbackOnly;
    bool listenAll;
  };
  const Case cases[] = {
      {"localhost:3000", true, true},
      {"LOCALHOST", true, true},
      {"localhost.:3000", true, true},
      {"127.0.0.1:3000", true, true},
      {"127.3.4.5", true, true},
      {"[::1]:3000", true, true},
      {"", true, true},  // no Host: not a browser
      // This machine's LAN address and name: only when it listens there.
      {"192.168.1.20:3000", false, true},
      {"[fe80::1%25eth0]:3000", false, true},
      {"shop-pc:3000", false, true},
      {"Shop-PC", false, true},
      // Another machine's address is never this one.
      {"192.168.1.21:3000", false, false},
      {"10.0.0.1", false, false},
      {"[2001:db8::5]:3000", false, false},
      {"evil.example:3000", false, false},
      {"localhost.evil.example", false, false},
      {"shop-pc.evil.example:3000", false, false},
      {"127.0.0.1.nip.io:3000", false, false},
      {"::1", false, false},  // IPv6 only in brackets
      {"[not-an-ip]:3000", false, false},
      {"localhost:30x0", false, false},
      {"localhost:3000@evil", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostAllowed(c.host, loopback), c.loopbackOnly) << c.host;
    EXPECT_EQ(hostAllowed(c.host, all), c.listenAll) << c.host << " (listening on all interfaces)";
  }
  EXPECT_FALSE(hostAllowed("shop-pc", HostPolicy{.listenAll = true}));  // an unknown own name matches nothing
}

TEST(RequestSafety, StateChangingRequestsNeedSameOriginOrNoBrowser) {
  struct Case {
    const char* method;
    const char* host;
    // No value means the header was not sent, which differs from a header sent empty: the row with
    // an empty Origin is refused, the rows without one can pass.
    std::optional<std::string_view> origin;
    std::optional<std::string_view> site;
    bool allowed;
  };
  const Case cases[] = {
      // No browser headers: curl, the MCP server.
      {"POST", "localhost:3000", std::nullopt, std::nullopt, true},
      {"DELETE", "127.0.0.1:3000", std::nullopt, std::nullopt, true},
      // The page itself.
      {"POST", "localhost:3000", "http://localhost:3000", "same-origin", true},
      {"PUT", "localhost:3000", "http://LOCALHOST:3000", std::nullopt, true},
      {"POST", "127.0.0.1", "http://127.0.0.1:80", std::nullopt, true},
      {"PATCH", "localhost:3000", std::nullopt, "same-origin", true},
      {"POST", "localhost:3000", std::nullopt, "none", true},
      // Another site, or another port or name of this machine.
      {"POST", "localhost:3000", "http://evil.example", "cross-site", false},
      {"POST", "localhost:3000", "http://evil.example", std::nullopt, false},
      {"POST", "localhost:3000", std::nullopt, "cross-site", false},
      {"POST", "localhost:3000", std::nullopt, "same-site", false},
      {"DELETE", "localhost:3000", "http://localhost:8080", std::nullopt, false},
      {"PUT", "localhost:3000", "http://127.0.0.1:3000", std::nullopt, false},
      {"POST", "localhost:3000", "https://localhost:3000", std::nullopt, false},
      {"POST", "localhost:3000", "null", std::nullopt, false},
      {"POST", "localhost:3000", "", std::nullopt, false},
      // Both headers must agree.
      {"POST", "localhost:3000", "http://localhost:3000", "cross-site", false},
      {"POST", "localhost:3000", "http://evil.example", "same-origin", false},
  };
  for (const auto& c : cases) {
    // value_or turns a missing header into an empty string, so the two flags are needed to tell
    // missing from empty. The result holds a refusal, and no value means the request may go on.
    auto refusal = checkRequestSafety(c.method, c.host, c.origin.value_or(""), c.site.value_or(""),
                                      c.origin.has_value(), c.site.has_value(), HostPolicy{});
    EXPECT_EQ(!refusal.has_value(), c.allowed)
        << c.method << " Host=" << c.host << " Origin=" << c.origin.value_or("-") << " Site=" << c.site.value_or("-");
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
    }
  }
}

TEST(RequestSafety, ReadingMethodsPassAnyOriginButNotAForeignHost) {
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
    // Origin and site are both foreign here, yet a reading method passes because its Host is
    // local.
    EXPECT_FALSE(checkRequestSafety(method, "localhost:3000", "http://evil.example", "cross-site", true, true, HostPolicy{}))
        << method;
    // With no browser headers at all, only the Host can cause this refusal.
    auto refusal = checkRequestSafety(method, "evil.example", "", "", false, false, HostPolicy{});
    // This has to be fatal, since the next line dereferences the refusal.
    ASSERT_TRUE(refusal) << method;
    EXPECT_EQ(refusal->status, 403);
  }
}

TEST(RequestForms, QueryAndBodyValuesStayApart) {
  httplib::Request req;
  req.target = "/machines?name=query&only_query=1";
  // The body repeats one key, has an escaped space, and ends in an escape that is not hexadecimal.
  // The key "name" is also in the query, so a mix-up of the two sources would show.
  req.body = "name=body&name=second&only_body=x%20y&bad=%zz";
  // The charset parameter must not stop the body from being recognised as a form.
  req.set_header("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");

  auto query = queryValues(req);
  EXPECT_EQ(query["name"], (std::vector<std::string>{"query"}));
  EXPECT_EQ(query.count("only_body"), 0u);

  auto post = postFormValues(req);
  EXPECT_EQ(post["name"], (std::vector<std::string>{"body", "second"}));
  EXPECT_EQ(post["only_body"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(post.count("bad"), 0u);  // a malformed pair loses only itself
  EXPECT_EQ(post.count("only_query"), 0u);

  auto both = formValues(req);
  // Body values come before query values, so a caller that takes the first one gets the body's.
  EXPECT_EQ(both["name"], (std::vector<std::string>{"body", "second", "query"}));

  // httplib keeps headers in a multimap and set_header adds to it, so the old Content-Type has to
  // go first. The body stays the same, which leaves the type as the only reason for the empty
  // result.
  req.headers.clear();
  req.set_header("Content-Type", "application/json");
  EXPECT_TRUE(postFormValues(req).empty());
}

}  // namespace
}  // namespace spindrake::server
