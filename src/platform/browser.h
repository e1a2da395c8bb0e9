#pragma once

// Opening an address in the desktop's browser, without waiting for it. Here
// that is `xdg-open`, or the program named by SPINDRAKE_BROWSER (a test stub
// or a user's choice), given the address as its one argument.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::platform {

using BrowserOpener = std::function<base::Status(std::string_view url)>;

// Starts the opener detached (it is never waited for and leaves no zombie).
base::Status OpenBrowser(std::string_view url);

// Replaces the opener for the rest of the process (an empty one restores the
// default); returns the previous one.
BrowserOpener SetBrowserOpenerForTest(BrowserOpener opener);

// The program found through PATH, or empty; a name holding "/" is taken as
// given when it is an executable file.
std::string LookPath(std::string_view program);

// Starts `program` with `args`, detached from us: a grandchild that init
// reaps, so nothing waits for it.
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace spindrake::platform
