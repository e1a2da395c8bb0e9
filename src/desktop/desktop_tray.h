#pragma once

// Single instance and tray: the pieces of the desktop run that tests reach
// directly (start-up calls the forms in desktop.h).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace spindrake::platform {
class HeadlessTray;
}
namespace spindrake::server {
class HTTPServer;
}

namespace spindrake::desktop {

inline constexpr std::string_view kDefaultActiveURL = "http://localhost:3000";
inline constexpr std::string_view kActiveURLFile = "active-url.txt";
inline constexpr std::string_view kAppPathFile = "app-path.txt";

// The address in dataDir/active-url.txt, or "http://localhost:3000" when the
// file is missing, blank or names anything but a loopback http address.
std::string readActiveSpindrakeURL(const std::string& dataDir);

// The stable MCP server copy in the data directory when it exists, else the
// one beside our executable, else still the data directory's path.
std::string resolveMCPServerPath(const std::string& dataDir);
// Copies that path to the clipboard; failures go to the log only.
void copyMCPPathToClipboard(const std::string& dataDir);

// runWithDesktopTray on a given tray and data directory.
base::Status runWithDesktopTrayOn(platform::HeadlessTray& tray, const std::string& dataDir, const base::Ctx& ctx,
                                  const std::function<void()>& stop, server::HTTPServer& server, std::string_view uiAddress,
                                  const std::function<void()>& shutdown);

// The lock part of acquireSingleInstanceOrExit: the release action when the
// lock was taken (or could not be taken for another reason: then a no-op),
// or nothing when another instance holds it.
std::optional<std::function<void()>> tryAcquireSingleInstance(const std::string& dataDir);

// The tray icon: a small ICO image.
std::string_view trayIconICO();

}  // namespace spindrake::desktop
