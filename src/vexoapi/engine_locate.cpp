/*
 * Finds the engine executable by trying places in a fixed order and returning the first path that
 * exists and is not a directory. ResolveEngineBinary asks the platform for the starting places and
 * hands them to ResolveEngineBinaryForTest, which does the search itself. An explicit path ends
 * the search whether it is usable or not, while an unusable VEXO_ENGINE_BIN falls through to the
 * next place.
 */
#include "vexoapi/engine_locate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text_space.h"
#include "platform/dirs.h"
#include "platform/os.h"
#include "vexoapi/engine_errors.h"

namespace spindrake::vexoapi {

namespace {

namespace fs = std::filesystem;

constexpr int kDevSearchDepth = 6;  // a root and up to five of its ancestors

// Absolute and lexically clean, like the engine runtime's Abs; unchanged when
// the working directory cannot be read.
std::string AbsPath(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) {
    return std::string(p);
  }
  std::string out = abs.lexically_normal().string();
  // lexically_normal keeps a trailing slash, so "/opt/engine/" becomes "/opt/engine" here; the
  // size test leaves the root "/" alone.
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

// A bare file name has an empty parent, given as ".". The parent of "/" is "/" itself, which is
// what ends the upward walk in ResolveEngineBinaryForTest.
std::string DirOf(std::string_view p) {
  fs::path parent = fs::path(p).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string Join(std::string_view dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).lexically_normal().string();
}

// stat follows links, so a link to a file counts and a dangling link does not.
bool ExistsNotDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string StatMessage(const std::string& path, int err) {
  return fmt::format("stat {}: {}", path, std::strerror(err));
}

}  // namespace

// Only white space is trimmed and the case is kept: " windows " selects the .exe name in
// EngineBinaryName, "Windows" does not.
std::string EffectiveTargetOS(std::string_view targetOS) {
  std::string_view t = base::TrimSpace(targetOS);
  return std::string(t.empty() ? platform::kBuildOS : t);
}

std::string EngineBinaryName(std::string_view targetOS) {
  return EffectiveTargetOS(targetOS) == "windows" ? "spin-drake-engine.exe" : "spin-drake-engine";
}

bool isExecutableFile(std::string_view path) {
  if (base::TrimSpace(path).empty()) {
    return false;
  }
  return ExistsNotDir(std::string(path));
}

SiblingBinary FindSiblingBinary(std::string_view exePath, std::string_view name) {
  if (base::TrimSpace(exePath).empty()) {
    return {};
  }
  std::string candidate = Join(DirOf(exePath), name);
  if (ExistsNotDir(candidate)) {
    return {candidate, true};
  }
  // When /usr/local/bin/app links to /opt/app/bin/app, the first try looked in /usr/local/bin and
  // this one looks in /opt/app/bin. A path that cannot be resolved counts as not found.
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(exePath), ec);
  if (!ec) {
    candidate = Join(DirOf(resolved.string()), name);
    if (ExistsNotDir(candidate)) {
      return {candidate, true};
    }
  }
  return {};
}

base::Result<std::string> ResolveEngineBinaryForTest(const platform::EnvLookup& lookup, std::string_view targetOS,
                                                     const EngineOptions& opts, const EngineSearchPlaces& places) {
  platform::EnvLookup env = platform::OrProcessEnv(lookup);
  const std::string name = EngineBinaryName(targetOS);

  // Each failure here returns at once, so a mistyped option never starts some other engine.
  if (std::string_view bin = base::TrimSpace(opts.Bin); !bin.empty()) {
    std::string path = AbsPath(bin);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      // Saved first, because the formatting calls below may overwrite errno.
      int err = errno;
      if (err == ENOENT) {
        return base::Fail(base::Wrapf(base::Error(base::ErrNotExist, StatMessage(path, err)),
                                      "spin-drake-engine binary not found at {}: {}", path));
      }
      return base::Fail(base::Wrapf(base::Error(StatMessage(path, err)),
                                    "spin-drake-engine binary not accessible at {}: {}", path));
    }
    if (S_ISDIR(st.st_mode)) {
      return base::Fail(base::Wrapf(base::Error(base::ErrNotExist),
                                    "spin-drake-engine binary not found at {} (is a directory): {}", path));
    }
    return path;
  }

  // fromEnv is a view into this string, so it must stay alive beside it.
  const std::string fromEnvRaw = env("VEXO_ENGINE_BIN");
  if (std::string_view fromEnv = base::TrimSpace(fromEnvRaw); !fromEnv.empty()) {
    std::string path = AbsPath(fromEnv);
    if (isExecutableFile(path)) {
      return path;
    }
  }

  if (!places.Executable.empty()) {
    if (auto sibling = FindSiblingBinary(places.Executable, name); sibling.Found) {
      return sibling.Path;
    }
  }

  // Development build folders may lie in directories other users can write
  // to, so a release build never runs what it finds there.
  if (!opts.ReleaseBuild) {
    std::vector<std::string> roots;
    if (!base::TrimSpace(places.WorkingDir).empty()) {
      roots.push_back(places.WorkingDir);
    }
    if (!places.Executable.empty()) {
      roots.push_back(DirOf(places.Executable));
    }
    // The release folder is tried under every root and its ancestors before the debug folder is
    // tried at all.
    for (std::string_view rel : {"engine/target/release", "engine/target/debug"}) {
      std::string candidateRel = Join(rel, name);
      for (const std::string& root : roots) {
        std::string dir = root;
        // From /a/b/c this looks in /a/b/c, /a/b, /a and /, then stops because the parent equals
        // the folder; deeper roots stop after six looks.
        for (int depth = 0; depth < kDevSearchDepth; ++depth) {
          std::string candidate = Join(dir, candidateRel);
          if (isExecutableFile(candidate)) {
            return candidate;
          }
          std::string parent = DirOf(dir);
          if (parent == dir) {
            break;
          }
          dir = parent;
        }
      }
    }
  }

  // The class travels as the cause, so callers can test for ErrEngineUnreachable whatever the text
  // says.
  return base::Fail(base::Error::WithCause(
      fmt::format("{}: could not locate {} (checked VEXO_ENGINE_BIN, sibling dir, engine/target/release, "
                  "engine/target/debug)",
                  ErrEngineUnreachable.text, name),
      base::Error(ErrEngineUnreachable)));
}

base::Result<std::string> ResolveEngineBinary(const platform::EnvLookup& lookup, std::string_view targetOS,
                                              const EngineOptions& opts) {
  // A place that cannot be read stays empty, which skips its candidates without failing the
  // search.
  EngineSearchPlaces places;
  if (auto exe = platform::ExecutablePath()) {
    places.Executable = *exe;
  }
  if (auto wd = platform::WorkingDir()) {
    places.WorkingDir = *wd;
  }
  return ResolveEngineBinaryForTest(lookup, targetOS, opts, places);
}

}  // namespace spindrake::vexoapi
