/*
 * Limits how often a crashing engine is started again and keeps the end of its output. Failures
 * within a sliding window set the wait before the next spawn, and enough of them refuse spawning
 * for a time; reset clears both. The breaker and the buffer each guard their state with their own
 * mutex.
 */
#include "vexoapi/engine_guards.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "platform/process_tie.h"

namespace spindrake::vexoapi {

void engineCircuitBreaker::pruneLocked(Instant now) {
  const Instant cutoff = now - window;
  std::erase_if(failures_, [&](Instant t) { return !(t > cutoff); });
}

base::Result<engineCircuitBreaker::Clock::duration> engineCircuitBreaker::checkBeforeSpawn(Instant now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  if (now < openUntil_) {
    // The cast truncates, so half a millisecond is added first: 1499.6 ms becomes 1500 ms.
    auto remaining = openUntil_ - now;
    // Nearest millisecond, halves away from zero.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining + std::chrono::microseconds(500));
    return base::Fail(base::Error::WithCause(
        fmt::format("{} (retry after {})", ErrEngineBreakerOpen.text, base::FormatDuration(ms)),
        base::Error(ErrEngineBreakerOpen)));
  }
  const size_t n = failures_.size();
  if (n == 0) {
    return Clock::duration::zero();
  }
  // The wait doubles with each failure in the window, from the base for one to 16 times the base
  // for five or more, capped by maxBackoff.
  const size_t shift = std::min<size_t>(n - 1, 4);
  Clock::duration wait = std::chrono::duration_cast<Clock::duration>(baseBackoff) * (1LL << shift);
  return std::min<Clock::duration>(wait, maxBackoff);
}

void engineCircuitBreaker::recordFailure(Instant now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  failures_.push_back(now);
  // Each further failure at or above the threshold moves the end of the refusal later.
  if (failures_.size() >= static_cast<size_t>(threshold)) {
    openUntil_ = now + openFor;
  }
}

void engineCircuitBreaker::reset() {
  std::lock_guard lock(mu_);
  failures_.clear();
  openUntil_ = Instant{};
}

engineCircuitBreaker& engineBreaker() {
  static engineCircuitBreaker breaker;
  return breaker;
}

base::Result<size_t> boundedTailBuffer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (p.size() >= max_) {
    buf_.assign(p.substr(p.size() - max_));
    return p.size();
  }
  if (buf_.size() + p.size() > max_) {
    // Drops just enough of the oldest bytes: with a limit of 10, 8 held and 5 arriving, 3 go.
    buf_.erase(0, buf_.size() + p.size() - max_);
  }
  buf_.append(p);
  return p.size();
}

std::string boundedTailBuffer::String() const {
  std::lock_guard lock(mu_);
  return std::string(base::TrimSpace(buf_));
}

base::Status attachSupervisedJob(pid_t pid) {
  if (pid <= 0) {
    return {};
  }
  return platform::AddSupervisedGroup(pid);
}

}  // namespace spindrake::vexoapi
