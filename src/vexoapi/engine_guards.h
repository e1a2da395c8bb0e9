#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vexoapi/engine_errors.h"
#include "vexoapi/engine_options.h"

namespace spindrake::vexoapi {

// Spaces out engine start attempts and refuses them for a while after
// repeated failures. Instants come from the caller, so tests drive the clock.
class engineCircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  static constexpr std::chrono::seconds window{60};
  static constexpr int threshold = 5;
  static constexpr std::chrono::milliseconds baseBackoff{250};
  static constexpr std::chrono::seconds maxBackoff{4};
  static constexpr std::chrono::seconds openFor{15};

  // How long to wait before starting, or ErrEngineBreakerOpen while open.
  base::Result<Clock::duration> checkBeforeSpawn(Instant now);
  void recordFailure(Instant now);
  void reset();

 private:
  void pruneLocked(Instant now);

  std::mutex mu_;
  std::vector<Instant> failures_;  // guarded by mu_
  Instant openUntil_{};            // guarded by mu_; the zero instant when never opened
};

// The one breaker shared by every launch in the process.
engineCircuitBreaker& engineBreaker();

// A byte sink that keeps only the newest `max` bytes (the engine's standard
// error tail for start-up error messages). Never fails.
class boundedTailBuffer final : public ByteSink {
 public:
  explicit boundedTailBuffer(std::int64_t max) : max_(max < 0 ? 0 : static_cast<size_t>(max)) {}

  // Keeps the newest bytes; always reports the full count and no error.
  base::Result<size_t> Write(std::string_view p) override;
  // The kept bytes, white space trimmed from both ends.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  const size_t max_;
  std::string buf_;  // guarded by mu_
};

// Ties a started engine to our lifetime, as a kill-on-close job object does
// on Windows. Here the child has already made itself a process group leader
// with the parent-death signal armed (platform::TieChildToParent); this
// records the group so that it is killed when we exit. A pid of 0 or less
// (no process) is skipped.
base::Status attachSupervisedJob(pid_t pid);

}  // namespace spindrake::vexoapi
