/*
 * Makes random engine tokens and reads the token record a separately running engine left on disk.
 * DefaultEngineRuntimeDir picks a per-user base directory and passes its subdirectory through
 * ensurePrivateDir before returning it, while ReadEngineToken neither creates nor checks the
 * directory it is given. Reading goes from open, through checks on the opened file, to a bounded
 * read and a JSON decode, and the first failure ends it. A missing file keeps its own error class,
 * so callers can tell it from a file that was refused.
 */
#include "vexoapi/engine_token.h"
#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/json_depth.h"
#include "base/random.h"
#include "base/text_space.h"
#include "platform/dirs.h"
#include "vexoapi/engine_decode.h"

namespace spindrake::vexoapi {

namespace {

constexpr size_t kTokenBytes = 32;
// This is 1048576 bytes. The test runs after each append, so a file of exactly this size passes,
// and at most one 4096-byte chunk is held beyond it.
constexpr size_t kMaxTokenFileSize = 1 << 20;

using Fd = base::UniqueFd;

// The errno value arrives as an argument because the formatting below may itself change errno.
base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  return err == ENOENT ? base::Error(base::ErrNotExist, msg) : base::Error(msg);
}

// Parents are made first, by recursion. With only "/a" present, "/a/b/c" recurses to "/a/b" and
// then to "/a", which returns at once; "b" and "c" are created on the way back.
base::Status MkdirAll(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return base::Fail(base::Errorf("mkdir {}: not a directory", path));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MkdirAll(path.substr(0, slash)); !st2) {
      return st2;
    }
  }
  // EEXIST counts as success because another process may create the directory between the stat
  // above and this call.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("mkdir {}: {}", path, std::strerror(errno)));
  }
  return {};
}

// Decodes the token file without letting parser messages quote the content:
// they would print the token.
base::Result<EngineTokenRecord> DecodeTokenRecord(std::string_view text) {
  base::Json j;
  if (!base::JSONNestingWithin(text)) {
    return base::Fail(std::string("invalid JSON"));
  }
  try {
    j = base::Json::parse(text.begin(), text.end());
  } catch (const base::Json::parse_error& e) {
    return base::Fail(base::Errorf("invalid JSON at byte {}", e.byte));
  } catch (const base::Json::exception&) {
    return base::Fail(std::string("invalid JSON"));
  }
  namespace d = engine_decode;
  EngineTokenRecord rec;
  // All four calls run before the loop looks at a result, so the field decoders also see a value
  // that is not an object. The loop reports the first failure in list order, which puts the object
  // check ahead of the fields.
  for (auto st : {d::RequireObject(j, "engine token record"), d::Int64(j, "port", rec.Port),
                  d::Int64(j, "pid", rec.PID), d::String(j, "token", rec.Token)}) {
    if (!st) {
      return base::Fail(st.error());
    }
  }
  return rec;
}

}  // namespace

base::Result<std::string> GenerateEngineToken() {
  auto hex = base::RandomHex(kTokenBytes);
  if (!hex) {
    return base::Fail(base::Wrapf(hex.error(), "generate engine token: {}"));
  }
  return *hex;
}

base::Status ensurePrivateDir(std::string_view path) {
  if (base::TrimSpace(path).empty()) {
    return base::Fail(std::string("empty engine runtime directory"));
  }
  std::string p(path);
  // "/a/b//" becomes "/a/b", while the root "/" is kept.
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  if (auto st = MkdirAll(p); !st) {
    return st;
  }
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("mkdir {}: {}", p, std::strerror(errno)));
  }
  // Ownership is checked before chmod, since a privileged process could change the mode of another
  // user's directory.
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("engine runtime directory {} belongs to uid {}, not to the current user", p,
                                   st.st_uid));
  }
  // Mode 0755 masked with 077 leaves 055, so it is reset to 0700; a mode without group or other
  // bits is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("chmod {}: {}", p, std::strerror(errno)));
  }
  return {};
}

base::Result<std::string> DefaultEngineRuntimeDir(const platform::EnvLookup& lookup) {
  std::string base;
  auto config = platform::UserConfigDir(lookup);
  if (config && !base::TrimSpace(*config).empty()) {
    base = *config;
  } else {
    auto cache = platform::UserCacheDir(lookup);
    if (!cache || base::TrimSpace(*cache).empty()) {
      // A lookup that succeeds with a blank path carries no error to wrap, so one is made here.
      base::Error cause = cache ? base::Error("no per-user cache directory") : cache.error();
      return base::Fail(base::Wrapf(cause, "resolve user-private runtime directory: {}"));
    }
    base = *cache;
  }
  std::string dir = base + (base.back() == '/' ? "" : "/") + "spindrake";
  if (auto st = ensurePrivateDir(dir); !st) {
    return base::Fail(st.error());
  }
  return dir;
}

base::Result<EngineTokenRecord> ReadEngineToken(std::string_view dir) {
  if (base::TrimSpace(dir).empty()) {
    return base::Fail(base::Error(base::ErrNotExist));
  }
  std::string path = std::string(dir) + (dir.back() == '/' ? "" : "/") + std::string(kEngineTokenFileName);
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then
  // rejects.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    return base::Fail(ErrnoError("open", path, errno));
  }
  struct stat st{};
  // fstat examines the open descriptor, so the checks apply to the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(ErrnoError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("engine token file {} is not a regular file", path));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf(
        "engine token file {} must belong to the current user and be private to it (owner uid {}, mode {:04o})",
        path, st.st_uid, st.st_mode & 07777));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxTokenFileSize) {
      return base::Fail(base::Errorf("engine token file {} is too large", path));
    }
  }
  auto rec = DecodeTokenRecord(data);
  if (!rec) {
    return base::Fail(base::Wrapf(rec.error(), "parse engine token file: {}"));
  }
  return rec;
}

}  // namespace spindrake::vexoapi
