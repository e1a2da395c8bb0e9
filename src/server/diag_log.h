#pragma once

// The application's one error sink: a bounded ring of context-tagged errors,
// oldest first, read only by the diagnostics archive.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"

namespace spindrake::server {

inline constexpr std::size_t kDiagLogLimit = 1000;

struct diagLogEntry {
  base::SysTime Timestamp;  // UTC
  std::string Context;
  std::string Error;
};

class diagLogRing {
 public:
  explicit diagLogRing(std::size_t maxSize = kDiagLogLimit) : maxSize_(maxSize) {}

  // An empty error is ignored; at the limit the oldest entry gives way.
  void Record(std::string_view context, const base::Error& err);
  void RecordAtForTest(base::SysTime at, std::string_view context, const base::Error& err);

  // The whole log as one consistent snapshot.
  std::string Format() const;

  std::size_t size() const;

 private:
  void recordAt(base::SysTime at, std::string_view context, const base::Error& err);

  mutable std::mutex mu_;
  std::deque<diagLogEntry> entries_;  // guarded by mu_
  const std::size_t maxSize_;
};

// The text of a ring that does not exist.
std::string FormatEmptyDiagLog();

}  // namespace spindrake::server
