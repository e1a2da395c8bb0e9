/*
 * Keeps recent errors in memory and renders them as text. Both ways of recording end in recordAt,
 * which drops the oldest entries to make room, and Format prints the count and the entries under
 * one lock.
 */
#include "server/diag_log.h"

#include <chrono>

#include <fmt/format.h>

namespace spindrake::server {

namespace {

std::string header(std::size_t count) {
  return fmt::format("# Spindrake Web Proxy Error Log (captured: {} entries)\n", count);
}

constexpr std::string_view kNoErrors = "# No web-side errors recorded.\n";

}  // namespace

void diagLogRing::Record(std::string_view context, const base::Error& err) {
  recordAt(std::chrono::system_clock::now(), context, err);
}

void diagLogRing::RecordAtForTest(base::SysTime at, std::string_view context, const base::Error& err) {
  recordAt(at, context, err);
}

void diagLogRing::recordAt(base::SysTime at, std::string_view context, const base::Error& err) {
  if (err.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  // With a limit of 3 and three entries stored, one leaves before the new one enters. The empty
  // test ends the loop when the limit is 0.
  while (!entries_.empty() && entries_.size() >= maxSize_) {
    entries_.pop_front();
  }
  entries_.push_back(diagLogEntry{at, std::string(context), err.message()});
}

std::string diagLogRing::Format() const {
  std::lock_guard lock(mu_);
  std::string out = header(entries_.size());
  for (const auto& e : entries_) {
    out += fmt::format("[{}] [{}] {}\n", base::FormatRFC3339Nano(e.Timestamp), e.Context, e.Error);
  }
  if (entries_.empty()) {
    out += kNoErrors;
  }
  return out;
}

std::size_t diagLogRing::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Equals what Format returns for an empty ring, as both build on header and kNoErrors.
std::string FormatEmptyDiagLog() { return header(0) + std::string(kNoErrors); }

}  // namespace spindrake::server
