/*
 * Checks which gRPC targets pass validateLoopbackGRPCAddr and what they are turned into. Accepted
 * targets come back as a plain host:port with a literal loopback address, whatever spelling went
 * in. Refused ones are compared by their full message, so a change of wording shows up here. The
 * last test covers the host and port helpers in base, mainly their handling of brackets.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/netaddr.h"
#include "vexoapi/grpc_backend.h"

namespace spindrake::vexoapi {
namespace {

TEST(GRPCAddressTest, LoopbackTargetsAccepted) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"localhost:8080", "127.0.0.1:8080"},
      {"LocalHost:8080", "127.0.0.1:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"[0:0:0:0:0:0:0:1]:8080", "[::1]:8080"},
      {"[::ffff:127.0.0.2]:9", "127.0.0.2:9"},
      {"127.8.9.10:1", "127.8.9.10:1"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"  127.0.0.1:8080\n", "127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://localhost:8080/", "127.0.0.1:8080"},
      {"dns:///127.0.0.1:8080", "127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    auto got = validateLoopbackGRPCAddr(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(GRPCAddressTest, TargetsRefused) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"", "gRPC target address is empty"},
      {" \t ", "gRPC target address is empty"},
      {"10.0.0.5:8080", "refusing insecure gRPC dial to non-loopback host \"10.0.0.5\""},
      {"example-host:8080", "refusing insecure gRPC dial to non-loopback host \"example-host\""},
      {"localhost.example:8080", "refusing insecure gRPC dial to non-loopback host \"localhost.example\""},
      {"[::2]:8080", "refusing insecure gRPC dial to non-loopback host \"::2\""},
      {"[::1%lo]:8080", "refusing insecure gRPC dial to non-loopback host \"::1%lo\""},
      {"http://192.168.1.4:80", "refusing insecure gRPC dial to non-loopback host \"192.168.1.4\""},
      {"127.0.0.1",
       "gRPC target address \"127.0.0.1\" must be host:port: address 127.0.0.1: missing port in address"},
      {"::1:8080", "gRPC target address \"::1:8080\" must be host:port: address ::1:8080: too many colons in address"},
      {"127.0.0.1:0", "invalid gRPC target port \"0\" in \"127.0.0.1:0\""},
      {"127.0.0.1:65536", "invalid gRPC target port \"65536\" in \"127.0.0.1:65536\""},
      {" 127.0.0.1:http", "invalid gRPC target port \"http\" in \" 127.0.0.1:http\""},
      {"127.0.0.1:", "invalid gRPC target port \"\" in \"127.0.0.1:\""},
  };
  for (const Case& c : cases) {
    auto got = validateLoopbackGRPCAddr(c.in);
    // *got is evaluated only when the assertion fails, which is when it holds a value.
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.message) << c.in;
  }
  auto bad_url = validateLoopbackGRPCAddr("http://[::1");
  ASSERT_FALSE(bad_url);
  // Only the start is fixed, so the reason that follows may change its wording.
  EXPECT_TRUE(bad_url.error().message().starts_with("invalid gRPC target address \"http://[::1\": "))
      << bad_url.error().message();
}

TEST(GRPCAddressTest, SplitAndJoinHostPort) {
  auto ok = base::SplitHostPort("[::1]:80");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "::1");
  EXPECT_EQ(ok->second, "80");
  // In turn: no port, text between bracket and colon, an unclosed bracket, a stray closing one,
  // and a stray opening one in the port.
  for (const char* bad : {"[::1]", "[::1]x:80", "[::1:80", "a]:80", "[a]:[80"}) {
    EXPECT_FALSE(base::SplitHostPort(bad)) << bad;
  }
  // Brackets are put back for a host with colons, which makes this the inverse of the split above.
  EXPECT_EQ(base::JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(base::JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
}

}  // namespace
}  // namespace spindrake::vexoapi
