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

// Hands the allocator's free pages back to the system, after a large piece
// of work (a deleted session's model) let go of its memory; the allocator
// keeps them otherwise, and the process stays as large as its busiest
// moment. Does nothing where the allocator has no such call.
void ReleaseFreeMemory();

// Called first thing at start: buffers of a megabyte and more (a model, a
// piece of an upload) get pages of their own, which go back to the system when
// freed. The allocator otherwise raises that bound after each large free,
// and such buffers then land in its heaps, where freed space stays with the
// process.
void TuneAllocator();

// The processors this process may run on (its affinity, not the machine's
// count); at least 1.
unsigned UsableCPUs();

}  // namespace spindrake::platform
