#pragma once

// The desktop pieces that start-up calls: single-instance lock, runtime
// bundle, browser opening, system tray, update notice, legacy session import
// and the route table. Minimal forms here until their own work lands; the
// names and signatures are the ones start-up keeps.

#include <functional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace spindrake::server {

class HTTPServer;
class Server;

// Takes the single-instance lock, or ends the process when another instance
// holds it. Returns the release action (safe to run more than once).
std::function<void()> acquireSingleInstanceOrExit(bool noTray, bool autoOpenBrowser);

// Extracts the runtime bundle carried in the executable; its directory, or
// empty when there is none.
base::Result<std::string> prepareBundledRuntime(std::string_view version, std::string_view shortCommit);

// Asks the desktop to open `url` in the default browser, without waiting.
base::Status openBrowserURL(std::string_view url);

// Serves with the tray icon on the main thread until Quit, a signal or a
// serving error.
base::Status runWithDesktopTray(const base::Ctx& ctx, const std::function<void()>& stop, HTTPServer& server,
                                std::string_view uiAddress, const std::function<void()>& shutdown);

// One-time import of the earlier desktop application's sessions.
void migrateLegacyDesktopStorageOnStartup(Server& server, const base::Ctx& ctx);

// Registers the application's routes on `http`.
void buildRouter(Server& server, bool devMode, HTTPServer& http);

// The platform's extension-to-type table used for static files.
void RegisterExtensionType(std::string_view ext, std::string_view type);
std::string TypeByExtension(std::string_view ext);

}  // namespace spindrake::server
