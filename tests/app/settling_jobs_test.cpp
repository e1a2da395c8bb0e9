#include "app/settling_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace spindrake::app {
namespace {

class Ran {
 public:
  std::function<void()> job(std::string name) {
    return [this, name = std::move(name)] {
      std::lock_guard lock(mu_);
      names_.push_back(name);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// A burst for one key runs its last job once; a dropped key runs nothing.
TEST(SettlingJobs, OneRunPerKeyForABurstAndNoneForADroppedKey) {
  Ran ran;
  SettlingJobs jobs(std::chrono::hours(1));
  jobs.Queue("a", ran.job("a1"));
  jobs.Queue("b", ran.job("b1"));
  jobs.Queue("a", ran.job("a2"));
  jobs.Queue("c", ran.job("c1"));
  jobs.Drop("c");
  EXPECT_TRUE(ran.names().empty());
  jobs.RunAllForTest();
  auto names = ran.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a2", "b1"}));

  // A job queued after its key ran waits again.
  jobs.Queue("a", ran.job("a3"));
  EXPECT_EQ(ran.names().size(), 2u);
  jobs.RunAllForTest();
  EXPECT_EQ(ran.names().back(), "a3");
}

// What still waits at the end is run, not lost; nothing is queued after.
TEST(SettlingJobs, WaitingJobsRunAtTheEnd) {
  Ran ran;
  {
    SettlingJobs jobs(std::chrono::hours(1));
    jobs.Queue("a", ran.job("a"));
  }
  EXPECT_EQ(ran.names(), std::vector<std::string>{"a"});

  SettlingJobs jobs(std::chrono::hours(1));
  jobs.Queue("b", ran.job("b"));
  jobs.Finish();
  EXPECT_EQ(ran.names(), (std::vector<std::string>{"a", "b"}));
  jobs.Queue("c", ran.job("c"));
  jobs.RunAllForTest();
  EXPECT_EQ(ran.names().size(), 2u);
}

}  // namespace
}  // namespace spindrake::app
