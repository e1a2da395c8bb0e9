/*
 * Checks how a failed batch edit becomes a status and a text: the engine's record decides first,
 * then a bracketed code in the message, and 502 is the last resort.
 */
#include "server/features/feature_edits.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "vexoapi/api_error.h"

namespace spindrake::server {
namespace {

TEST(FeatureEditFailureTest, BatchEngineRecordsKeepTheirStatusAndTextsNameOne) {
  // The outer text says (500) while the record holds its own status, so a 422 answer proves that
  // the record was used.
  auto api = [](int status, const char* message) {
    vexoapi::APIError e;
    e.StatusCode = status;
    e.Message = message;
    return base::Error::WithCause("batch update features error (500): x", vexoapi::ToError(e));
  };
  struct Case {
    base::Error err;
    int batch;
    std::string text;  // of the batch answer
  };
  // Codes are not taken by position: (403) wins although (404) stands before it.
  for (const Case& c : std::initializer_list<Case>{
           {api(422, "feature_ids is required"), 422, "feature_ids is required"},
           {api(200, "odd"), 502, "batch update features error (500): x"},
           {base::Error("engine said (404) after (403)"), 403, "engine said (404) after (403)"},
           {base::Error("x (404) then (400)"), 400, "x (404) then (400)"},
           {base::Error("not found (404)"), 404, "not found (404)"},
           {base::Error("connection refused"), 502, "connection refused"},
       }) {
    EditFailure b = batchFeatureEditFailure(c.err);
    EXPECT_EQ(b.status, c.batch) << c.err.message();
    EXPECT_EQ(b.text, c.text);
  }
}

}  // namespace
}  // namespace spindrake::server
