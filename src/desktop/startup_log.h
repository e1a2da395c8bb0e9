#pragma once

// Start-up's log lines: the local date and time, a blank, then the text, on
// standard error (through the process log).

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace spindrake::desktop {

void stdLogLine(std::string_view text);

template <class... Args>
void stdLogf(fmt::format_string<Args...> format, Args&&... args) {
  stdLogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line, then ends the process with exit status 1.
[[noreturn]] void fatalLine(std::string_view text);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatalLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace spindrake::desktop
