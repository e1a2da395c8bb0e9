// How a failed application-service call becomes an answer: the store's
// classes first, in their order, then the engine's record, then 502.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "server/engine_reply.h"
#include "shopconfig/store.h"
#include "vexoapi/api_error.h"

namespace spindrake::server {
namespace {

// Makes the error an engine call would give for this status. ToError carries the record inside a
// base::Error, so writeAPIError can still find the status after base::Wrap has added context.
base::Error engineError(std::int64_t status, std::string message) {
  vexoapi::APIError e;
  e.StatusCode = status;
  e.Message = std::move(message);
  return vexoapi::ToError(std::move(e));
}

TEST(WriteAPIError, ClassesThenTheEngineRecordThenBadGateway) {
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string body;
  };
  // The engine's 422, 429 and 599 are passed on, while 200, 302 and 600 become 502 and keep the
  // engine's message. The wrapped 422 shows that the body is the record's own text: the context
  // "update bend mode" does not appear in it.
  const std::vector<Case> cases = {
      {"validation", base::Error(shopconfig::ErrValidation, "bender die validation error: x"), 400,
       "bender die validation error: x"},
      {"built-in machine", base::Error(shopconfig::ErrBuiltInMachineProfile), 403,
       "built-in machine profile cannot be modified or deleted"},
      {"not found", base::Error(shopconfig::ErrNotFound, "bender die not found: Bender die 'd' not found"), 404,
       "bender die not found: Bender die 'd' not found"},
      // A classed error that wraps an engine record answers by its class.
      {"class before engine record", base::Error::Classed(shopconfig::ErrNotFound, engineError(409, "busy")), 404,
       "busy"},
      {"validation before not found",
       base::Error::Classed(shopconfig::ErrValidation, base::Error(shopconfig::ErrNotFound, "both")), 400, "both"},
      {"engine 429 relayed", engineError(429, "slow down"), 429, "slow down"},
      {"engine 599 relayed", engineError(599, "odd"), 599, "odd"},
      {"wrapped engine record", base::Wrap(engineError(422, "bad die"), "update bend mode"), 422, "bad die"},
      {"engine 200 is no answer", engineError(200, "ok?"), 502, "ok?"},
      {"engine 302 is no answer", engineError(302, "moved"), 502, "moved"},
      {"engine 600 is no answer", engineError(600, "beyond"), 502, "beyond"},
      {"anything else", base::Error("shopconfig store is not configured"), 502, "shopconfig store is not configured"},
      {"post-processor classes are not tested", base::Error(shopconfig::ErrBuiltInPostProcessor), 502,
       base::Error(shopconfig::ErrBuiltInPostProcessor).message()},
  };
  for (const Case& c : cases) {
    // A new response for each row, so a status or header left by one case cannot satisfy the next.
    httplib::Response res;
    writeAPIError(res, c.err);
    EXPECT_EQ(res.status, c.status) << c.name;
    // The body is the bare message plus a newline. It can repeat text from the engine, so the
    // plain type and nosniff together keep a browser from reading it as HTML.
    EXPECT_EQ(res.body, c.body + "\n") << c.name;
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff") << c.name;
  }
}

}  // namespace
}  // namespace spindrake::server
