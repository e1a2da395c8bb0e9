// Start-up's pieces that need no running application: the once-only
// shutdown and the console banner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shutdown.h"
#include "desktop/start_up.h"

namespace spindrake::desktop {
namespace {

TEST(ShutdownTest, RunsOnceInReverseOrder) {
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  ShutdownAction shutdown(ShutdownAction::Steps{
      .closeServer = {},
      .closeEngine =
          [&]() -> base::Status {
            // The pause keeps the one run going while the other threads call in; a caller let
            // through early would find fewer than three entries below.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            note("engine");
            // A failing engine step must not end the run: "lock" is still expected after it.
            return base::Fail(std::string("engine would not stop"));
          },
      .release = [&] { note("lock"); },
  });
  // The server step starts empty and is set before the first call, yet it must run first, ahead of
  // the two given to the constructor.
  shutdown.SetCloseServer([&] { note("server"); });
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      shutdown();
      // Every caller returns only after the one run has finished.
      std::lock_guard lock(mu);
      EXPECT_EQ(order.size(), 3u);
      ++returned;
    });
  }
  for (auto& t : callers) {
    t.join();
  }
  // A late call, made after the run is over, must add nothing: order keeps its three entries.
  shutdown();
  EXPECT_EQ(returned.load(), 4);
  EXPECT_EQ(order, (std::vector<std::string>{"server", "engine", "lock"}));
}

TEST(BannerTest, Lines) {
  const std::string rule(57, '=');
  EXPECT_EQ(consoleBanner({"1.2.3", "abc1234", "http://localhost:3000", "http://127.0.0.1:8080", false, false}),
            rule + "\n spinDrake HTMX Web Application v1.2.3 (abc1234)\n Listening on: http://localhost:3000\n"
                   " Connected to Vexo API: http://127.0.0.1:8080\n Mode:         Production\n" +
                rule + "\n");
  // With both flags true the banner gains the Live Reload and Browser lines; the exact match
  // above, with both false, shows that neither appears then.
  const std::string dev = consoleBanner({"1", "c", "http://localhost:5", "http://e", true, true});
  EXPECT_NE(dev.find(" Live Reload:  Enabled (SSE /dev/live-reload & hot templates)\n"), std::string::npos);
  EXPECT_NE(dev.find(" Browser:      Opening http://localhost:5 in system default browser\n"), std::string::npos);
}

}  // namespace
}  // namespace spindrake::desktop
