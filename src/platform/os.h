#pragma once

#include <string_view>

namespace spindrake::platform {

// The operating system this program was built for, in the words the engine
// launch uses ("windows", "linux", "darwin").
#if defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#else
inline constexpr std::string_view kBuildOS = "linux";
#endif

}  // namespace spindrake::platform
