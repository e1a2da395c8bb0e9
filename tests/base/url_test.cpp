/*
 * Checks how ParseURL splits a URL into its fields and how String() puts them together again.
 * Accepted inputs run through one table that compares the parts and the rebuilt text; refused ones
 * only need to come back without a value.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace spindrake::base {
namespace {

TEST(ParseURL, SplitsLikeTheEngineRuntime) {
  struct Case {
    std::string in;
    std::string scheme, opaque, host, hostname, port, path, query, out;
  };
  // String() need not give back the input: the scheme is lowercased and a space in the path
  // becomes %20, while the host keeps its case. Hostname() drops the brackets of [::1], and "h:"
  // has an empty port.
  const Case cases[] = {
      {"http://LocalHost:8080/", "http", "", "LocalHost:8080", "LocalHost", "8080", "/", "",
       "http://LocalHost:8080/"},
      {"HTTP://10.0.0.5:9000/a/b?x=1#f", "http", "", "10.0.0.5:9000", "10.0.0.5", "9000", "/a/b", "x=1",
       "http://10.0.0.5:9000/a/b?x=1#f"},
      {"http://[::1]:80/x", "http", "", "[::1]:80", "::1", "80", "/x", "", "http://[::1]:80/x"},
      {"http://user:pw@h/", "http", "", "h", "h", "", "/", "", "http://user:pw@h/"},
      {"http://h:/", "http", "", "h:", "h", "", "/", "", "http://h:/"},
      {"http://h/a b", "http", "", "h", "h", "", "/a b", "", "http://h/a%20b"},
      {"//h:1/p", "", "", "h:1", "h", "1", "/p", "", "//h:1/p"},
      // A scheme followed by no slash is opaque: no host.
      {"localhost:8080", "localhost", "8080", "", "", "", "", "", "localhost:8080"},
      {"mailto:a@b", "mailto", "a@b", "", "", "", "", "", "mailto:a@b"},
      {"/just/a/path", "", "", "", "", "", "/just/a/path", "", "/just/a/path"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << Quote(c.in) << " " << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Opaque, c.opaque) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
}

TEST(ParseURL, Refuses) {
  // A space is refused in the host although the table above accepts one in the path.
  for (const char* in : {"127.0.0.1:8080/", ":8080", "http://h:8x/", "http://[::1/", "http://h/%zz", "http://h/\x01",
                         "http://a b/"}) {
    auto u = ParseURL(in);
    // The streamed part runs only when the check fails, so u holds a value there.
    EXPECT_FALSE(u.has_value()) << Quote(in) << " gave " << u->String();
  }
}

}  // namespace
}  // namespace spindrake::base
