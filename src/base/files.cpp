/*
 * Reads whole files or ranges, fills in-memory files, replaces files atomically and makes names
 * fit a byte limit. Reads share one loop that retries interrupted calls and treats end of file as
 * a short result, not an error. Descriptors opened here sit in a UniqueFd, so early returns close
 * them. A replacement goes through a temporary file whose steps must keep their order: write, set
 * mode, sync, close, rename.
 */
#include "base/files.h"

#include "base/fd.h"
#include "base/utf8.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

namespace spindrake::base {

namespace {

using Fd = UniqueFd;

// Only ENOENT gets a class, so callers can test for a missing file with Is(ErrNotExist); other
// failures are plain text.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path.string(), std::strerror(err));
  if (err == ENOENT) {
    return Error(ErrNotExist, msg);
  }
  return Error(msg);
}

// Up to `count` bytes into `out` (its size then what was read), from where
// the file stands or at `offset`: straight into the new buffer, which is not
// zeroed first. Returns the errno of a failed read, else 0.
int readInto(std::string& out, int fd, size_t count, std::optional<std::uint64_t> offset) {
  int err = 0;
  out.resize_and_overwrite(count, [&](char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      // pread leaves the file position alone, while read advances it.
      const ssize_t r = offset ? ::pread(fd, p + got, n - got, static_cast<off_t>(*offset + got))
                               : ::read(fd, p + got, n - got);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        err = r < 0 ? errno : 0;
        break;
      }
      got += static_cast<size_t>(r);
    }
    return got;
  });
  return err;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Fail(ErrnoError("open", path, errno));
  }
  return ReadOpenFile(fd.get(), path);
}

Result<std::string> ReadOpenFile(int file, const std::filesystem::path& path) {
  std::string out;
  // A regular file is read into a buffer of its size: growing one chunk at a
  // time would copy a large file again and again and, for a moment, hold it
  // twice.
  struct stat st {};
  // Files that report size 0 skip this and go to the loop below.
  if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto want = static_cast<size_t>(st.st_size);
    const int err = readInto(out, file, want, std::nullopt);
    if (err != 0) {
      return Fail(ErrnoError("read", path, err));
    }
    // A short result means the end was reached. A full one goes on to the loop, which appends
    // whatever was added since fstat.
    if (out.size() < want) {
      return out;
    }
  }
  // Files whose size says nothing (pipes, /proc) or that grew meanwhile.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A range running past the end succeeds with fewer bytes: asking for 100 at offset 950 of a
// 1000-byte file gives 50.
Result<std::string> ReadFileAt(int fd, std::uint64_t offset, std::size_t count) {
  std::string out;
  if (const int err = readInto(out, fd, count, offset); err != 0) {
    return Fail(Error(fmt::format("read at {}: {}", offset, std::strerror(err))));
  }
  return out;
}

// The file position is left after the last byte written, so a caller reading sequentially must
// rewind first; ReadFileAt needs no rewind.
Result<UniqueFd> MemoryFile(const std::string& name, std::string_view bytes) {
  Fd fd(::memfd_create(name.c_str(), MFD_CLOEXEC));
  if (fd.get() < 0) {
    return Fail(ErrnoError("memfd_create", name, errno));
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write that makes no progress becomes EIO, since retrying it could loop forever.
    if (n <= 0) {
      return Fail(ErrnoError("write", name, n < 0 ? errno : EIO));
    }
    off += static_cast<size_t>(n);
  }
  return fd;
}

// The temporary file lives in the target's own folder because rename cannot cross file systems.
// Readers of `path` see the old contents or the new, never a mixture.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  std::random_device rd;
  std::filesystem::path tmp =
      dir / fmt::format(".{}.tmp-{:08x}", path.filename().string(), static_cast<unsigned>(rd()));
  // O_EXCL makes a name collision fail instead of overwriting another file.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    return Fail(ErrnoError("create", tmp, errno));
  }
  // `err` is taken by value before unlink runs, as unlink may change errno.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(op, path, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The umask may have removed bits from the mode given to open; fchmod sets it exactly.
  if (::fchmod(fd.get(), mode) != 0) {
    return fail("chmod", errno);
  }
  // Syncing before the rename keeps a crash from leaving the final name on incomplete data.
  if (::fsync(fd.get()) != 0) {
    return fail("sync", errno);
  }
  // Released first, so the destructor does not close the number a second time.
  if (::close(fd.release()) != 0) {
    return fail("close", errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("rename", errno);
  }
  // Make the rename itself durable.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the new file is already in place, so a failure here is not reported.
  if (dfd.get() >= 0) {
    ::fsync(dfd.get());
  }
  return {};
}

std::string SafeFileName(std::string_view name, std::size_t maxBytes) {
  std::string out = ToValidUTF8(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      c = '_';
    }
  }
  if (out.size() <= maxBytes) {
    return out;
  }
  // Cuts `s` to at most `n` bytes without splitting a character.
  auto cut = [](std::string_view s, std::size_t n) {
    std::size_t end = 0;
    while (end < s.size()) {
      // Stops before a character that would overrun: with n = 4, three ASCII letters and a
      // two-byte character keep just the letters.
      auto [r, width] = DecodeRune(s.substr(end));
      if (end + width > n) {
        break;
      }
      end += width;
    }
    return std::string(s.substr(0, end));
  };
  std::string_view whole = out;
  const auto dot = whole.rfind('.');
  // A leading dot, as in ".profile", starts the name and is no extension.
  std::string_view ext = dot == std::string_view::npos || dot == 0 ? std::string_view() : whole.substr(dot);
  // An extension over 16 bytes, dot included, or one leaving no room for the stem, is cut like the
  // rest of the name.
  if (ext.size() > 16 || ext.size() >= maxBytes) {
    ext = {};
  }
  // The stem gives way to the extension: "abcdefgh.txt" with a limit of 8 becomes "abcd.txt".
  return cut(whole.substr(0, whole.size() - ext.size()), maxBytes - ext.size()) + std::string(ext);
}

}  // namespace spindrake::base
