#pragma once

// Requests and checks shared by the shop configuration endpoint tests.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "base/json.h"

namespace spindrake::testsupport {

inline base::Json bodyOf(const httplib::Result& r) {
  auto j = base::ParseJSON(r->body);
  EXPECT_TRUE(j.has_value()) << r->body;
  return j.value_or(base::Json());
}

// Any method with a body; no Content-Type when `type` is empty.
inline httplib::Result sendBody(httplib::Client& c, const std::string& method, const std::string& path,
                                const std::string& body, const std::string& type) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  if (!type.empty()) {
    req.set_header("Content-Type", type);
  }
  return c.send(req);
}

// A JSON refusal: the status, an "error" text, the whole reply when
// `reply` is not null, and the built-in code with every 403.
inline void expectJSONRefusal(const httplib::Result& r, int status, const base::Json& reply, const std::string& what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, status) << what << ": " << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << what;
  base::Json got = bodyOf(r);
  EXPECT_TRUE(got["error"].is_string()) << what << ": " << r->body;
  if (!reply.is_null()) {
    EXPECT_EQ(got, reply) << what;
  }
  if (status == 403) {
    EXPECT_EQ(got["code"], "forbidden_builtin") << what << ": " << r->body;
  }
}

}  // namespace spindrake::testsupport
