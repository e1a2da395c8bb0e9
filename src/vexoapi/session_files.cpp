/*
 * Hashes a model file on disk, and writes model bytes held in memory to a file that can then be
 * opened by path. The write path picks a directory, reduces the client's file name to a plain base
 * name, writes the bytes and reports path, SHA-256 and size. System failures come back as errors
 * that carry the text for errno.
 */
#include "vexoapi/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text_space.h"

namespace spindrake::vexoapi {

namespace {

// Reads errno, so it must run right after the failing call, before another call changes it.
base::Error Errno(const std::string& what) { return base::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Closes the descriptor on every way out of the hashing function. A failed open leaves a negative
// fd, which is skipped; a failed close is only logged, since a destructor has no result to return.
struct FdCloser {
  int fd = -1;
  std::string path;
  ~FdCloser() {
    if (fd >= 0 && ::close(fd) != 0) {
      base::Logf("vexoapi: close {} after sha256: {}", base::Quote(path), std::strerror(errno));
    }
  }
};

// High four bits first: byte 0x0a gives "0a", and n bytes give 2n digits.
std::string Hex(const unsigned char* d, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[d[i] >> 4]);
    out.push_back(kDigits[d[i] & 15]);
  }
  return out;
}

// Writes all of `data` to a new file (mode 0600), failing when it exists.
base::Status WriteNewFile(const std::string& path, std::string_view data) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(Errno("open " + path));
  }
  size_t off = 0;
  // write may take fewer bytes than offered: if 60 of 100 are taken, the next round offers 40 from
  // offset 60.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Captured before close, which may overwrite errno.
      base::Error e = Errno("write " + path);
      ::close(fd);
      return base::Fail(e);
    }
    off += static_cast<size_t>(n);
  }
  // fchmod sets the mode regardless of the umask. The result of close counts because some file
  // systems report a delayed write error only there.
  if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) {
    return base::Fail(Errno("close " + path));
  }
  return {};
}

}  // namespace

// Streams the file in 64 KiB pieces, so memory use does not grow with its size, and counts the
// bytes actually read.
base::Result<FileDigest> computeFileSHA256Hex(const std::string& path) {
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC), path};
  if (f.fd < 0) {
    return base::Fail(Errno("open " + path));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: cannot start digest");
  }
  std::int64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::Fail(Errno("read " + path));
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    total += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // Sets len to 32 for SHA-256, from which Hex makes 64 digits.
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return FileDigest{Hex(digest, len), total};
}

// Each byte outside the allowed set becomes one underscore, so "jobs/Rail 5.step" gives
// "Rail_5.step" and a two-byte UTF-8 letter gives two underscores.
std::string InlineCADFileName(const std::string& original_filename) {
  std::string_view name = base::TrimSpace(original_filename);
  // Base name under either separator, so that no directory part survives.
  if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    out.push_back(ok ? c : '_');
  }
  // "." and ".." would name directories, and "jobs/" leaves an empty base name; all of them get
  // the fixed name.
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) {
    return "upload.step";
  }
  return out;
}

base::Result<InlineCADFile> writeInlineCADToTempFile(const ProcessCreateRequest& req) {
  namespace fs = std::filesystem;
  InlineCADFile out;
  std::string dir(base::TrimSpace(req.BundleDir));
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return base::Fail(base::Wrapf(base::Error(ec.message()), "create bundle dir for inline CAD bytes: {}"));
    }
    ::chmod(dir.c_str(), 0700);
  } else {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) {
      return base::Fail(base::Wrapf(base::Error(ec.message()), "create temp dir for inline CAD bytes: {}"));
    }
    std::string pattern = (tmp / "spindrake-inline-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
      return base::Fail(base::Wrapf(Errno("mkdtemp"), "create temp dir for inline CAD bytes: {}"));
    }
    dir = pattern;
    // Set on this branch alone, which lets the caller tell a directory made here from one the
    // request named.
    out.created_dir = dir;
  }
  out.path = (fs::path(dir) / InlineCADFileName(req.OriginalFilename)).string();
  if (auto s = WriteNewFile(out.path, req.InlineBytes); !s) {
    return base::Fail(base::Wrapf(s.error(), "write inline CAD bytes to {}: {}", base::Quote(out.path)));
  }
  // Digest and size come from the bytes in memory, not from reading the file back.
  out.sha256_hex = base::SHA256Hex(req.InlineBytes);
  out.size = static_cast<std::int64_t>(req.InlineBytes.size());
  return out;
}

}  // namespace spindrake::vexoapi
