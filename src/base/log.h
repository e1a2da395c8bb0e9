#pragma once

// The process log: one line per call, to standard error unless a sink is
// installed (tests capture lines this way). Never pass secrets.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

// The core of fmt is enough for format strings and fmt::format; a file that
// formats its own types or joins ranges includes <fmt/format.h> itself.
#include <fmt/core.h>

namespace spindrake::base {

using LogSink = std::function<void(std::string_view line)>;

// Writes `line` (without a trailing newline) to the current sink.
void LogLine(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the sink (an empty one restores standard error) and returns the
// previous one.
LogSink SetLogSink(LogSink sink);

}  // namespace spindrake::base
