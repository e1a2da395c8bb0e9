#include "vexoapi/engine_url.h"

#include <gtest/gtest.h>

namespace spindrake::vexoapi {
namespace {

TEST(NormalizeLoopbackURL, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://LocalHost:8080/", "http://127.0.0.1:8080"},
      {"http://10.0.0.5:9000/", "http://10.0.0.5:9000"},
      {"127.0.0.1:8080/", "127.0.0.1:8080"},  // no scheme: not a URL with a host
      {"localhost:8080", "localhost:8080"},   // scheme "localhost", no host
      {"  http://localhost/  ", "http://127.0.0.1"},
      {"http://localhost:8080/api/", "http://127.0.0.1:8080/api"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080/"},  // only one slash goes
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"", ""},
      {"   ", ""},
      {"not a url/", "not a url"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeLoopbackURL(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(ExtractURLPort, Table) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", 8080},
      {" http://localhost:1/ ", 1},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1", 0},
      {"http://127.0.0.1:0", 0},
      {"http://127.0.0.1:", 0},
      {"127.0.0.1:8080", 0},  // not a URL
      {"::::", 0},
      // Beyond the port range: 0 (engine picks one) rather than a start that must fail.
      {"http://127.0.0.1:70000", 0},
      {"http://127.0.0.1:99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractURLPort(c.in), c.want) << c.in;
  }
}

TEST(IsLoopbackHost, Table) {
  for (const char* yes : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"10.0.0.5", "128.0.0.1", "::2", "example.com", "localhost.example.com", "", "127.1"}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}

}  // namespace
}  // namespace spindrake::vexoapi
