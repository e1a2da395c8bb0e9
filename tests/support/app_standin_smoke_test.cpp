// The shared fixture itself: the start page answers, and a relaunch keeps
// the session store.

#include "support/app_standin.h"

namespace spindrake::testsupport {
namespace {

// The loop runs the whole cycle twice, once with the client on HTTP alone and once with the gRPC
// backend attached, so a relaunch is covered on both roads.
TEST(AppWithStandin, ServesAndSurvivesARestart) {
  for (bool grpc : {false, true}) {
    AppWithStandin app({.grpc = grpc});
    auto c = app.Client();
    auto res = c.Get("/");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    auto bundle = app.server().ensureServices()->sessionStore.IngestUpload("ISO-10303-21;\n", "part.step", false);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
    app.Restart();
    // Restart listens on port 0 again, so the port may have changed; a new client is made instead
    // of reusing `c`.
    auto again = app.Client().Get("/");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    auto store = app.server().ensureServices()->stores.MetaStoreForTest();
    ASSERT_TRUE(store.has_value());
    auto paths = (*store)->GetBundle(bundle->FileID);
    EXPECT_TRUE(paths.has_value()) << "grpc=" << grpc;
  }
}

}  // namespace
}  // namespace spindrake::testsupport
