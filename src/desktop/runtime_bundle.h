#pragma once

// The runtime bundle: the archive of outside programs (engine, geometry
// worker, MCP server) and example models carried in the executable, unpacked
// once per build into the per-user data directory.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace spindrake::desktop {

inline constexpr std::string_view kRuntimeEngineName = "spin-drake-engine.exe";
inline constexpr std::string_view kRuntimeMCPName = "spindrake-mcp.exe";
inline constexpr std::string_view kRuntimeReadyMarker = ".ready";

// The base of the per-user data directory: LOCALAPPDATA (trimmed), else the
// user cache directory, else the user configuration directory, else the
// system temporary directory.
std::string localAppDataOrCacheDir(const platform::EnvLookup& lookup = {});
// That base joined with "Spindrake"; not created here.
std::string spinDrakeDataDir(const platform::EnvLookup& lookup = {});

// "<version>-<commit>" with "/", "\", ":" and ".." each replaced by "_".
std::string sanitizeRuntimeTag(std::string_view version, std::string_view shortCommit);

// The embedded archive unpacked for this build under dataDir/runtime/<tag>;
// returns that directory. A ready directory of the same tag is reused.
base::Result<std::string> prepareRuntimeFromZipBytes(const std::string& dataDir, std::string_view version,
                                                     std::string_view shortCommit, std::string_view zipBytes);

// Unpacks every member into `target`, refusing unsafe names and links.
base::Status extractZipBytesSafely(const std::string& target, std::string_view zipBytes);
// Where member `name` goes under `target`, or the refusal.
base::Result<std::string> validateZipEntryPath(const std::string& target, std::string_view name);

// Copies through "<dst>.tmp-<pid>" and a rename.
base::Status copyFileAtomic(const std::string& src, const std::string& dst, unsigned mode);
// Refreshes dataDir/spindrake-mcp.exe from the runtime; failures are logged.
void syncStableMCPBinary(const std::string& runtimeDir, const std::string& dataDir);
// Removes every entry of `root` other than `keep`; failures are ignored.
void pruneOlderRuntimeDirs(const std::string& root, std::string_view keep);

// The archive linked into the application, empty when the program carries
// none (tests, tools).
std::string_view embeddedRuntimeZip();

}  // namespace spindrake::desktop
