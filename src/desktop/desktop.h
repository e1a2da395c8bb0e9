#pragma once

// The desktop pieces that start-up calls: single-instance lock, runtime
// bundle, browser opening, system tray and the legacy session import.

#include <functional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace spindrake::server {
class HTTPServer;
class Server;
}  // namespace spindrake::server

namespace spindrake::desktop {

// Takes the single-instance lock, or ends the process when another instance
// holds it, with or without the tray: two instances on one data folder
// would share its databases and files. Returns the release action (safe to
// run more than once).
std::function<void()> acquireSingleInstanceOrExit(bool autoOpenBrowser);

// Extracts the runtime bundle carried in the executable; its directory, or
// empty when there is none.
base::Result<std::string> prepareBundledRuntime(std::string_view version, std::string_view shortCommit);

// Asks the desktop to open `url` in the default browser, without waiting.
base::Status openBrowserURL(std::string_view url);

// Serves with the tray icon on the main thread until Quit, a signal or a
// serving error.
base::Status runWithDesktopTray(const base::Ctx& ctx, const std::function<void()>& stop, server::HTTPServer& server,
                                std::string_view uiAddress, const std::function<void()>& shutdown);

// One-time import of the earlier desktop application's sessions.
void migrateLegacyDesktopStorageOnStartup(server::Server& server, const base::Ctx& ctx);

}  // namespace spindrake::desktop
