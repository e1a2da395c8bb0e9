/*
 * Writes log lines one at a time under a single mutex, to the installed sink or, when that is
 * empty, to standard error.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>

namespace spindrake::base {

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

LogSink& Sink() {
  static LogSink sink;  // guarded by Mu()
  return sink;
}

}  // namespace

void LogLine(std::string_view line) {
  std::lock_guard lock(Mu());
  if (Sink()) {
    // The mutex is held during this call, so a sink must not log or replace the sink itself.
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(Mu());
  LogSink prev = std::move(Sink());
  Sink() = std::move(sink);
  return prev;
}

}  // namespace spindrake::base
