/*
 * Reads a multipart/form-data body in chunks and gives access to the parts it yields.
 * MultipartBoundary takes the boundary out of the Content-Type, a MultipartParser built with it
 * gets the body through Write, and Finish hands over the form. Write appends to buf_ and step()
 * runs a state machine over it: startPart decides what a part is, emit routes its bytes to a
 * value, to memory or to a spill file. Bytes that may begin a delimiter wait in buf_ for the next
 * chunk. Finish sets the hex digests, so sha256() is empty before it.
 */
#include "server/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/ascii.h"

namespace spindrake::server {

namespace {

using base::Error;
using base::Fail;

std::string_view trimmedPart(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

Error malformed(std::string_view why) { return Error(ErrMultipartMalformed, "multipart: " + std::string(why)); }
Error tooLarge(std::string_view why) { return Error(ErrMultipartTooLarge, "multipart: " + std::string(why)); }

// The view over the literal leaves out its terminating NUL, so '\0' doesn't count as special here.
bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// RFC 2045 token characters.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// Gives -1 for a character that isn't a hex digit; test for it before doing arithmetic with the
// result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// "utf-8''na%20me" (RFC 5987); none for another charset or a bad escape.
std::optional<std::string> decodeExtValue(std::string_view v) {
  // The form is charset'language'value; the language between the two quotes is skipped.
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) {
    return std::nullopt;
  }
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) {
    return std::nullopt;
  }
  std::string charset = base::ToLowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") {
    return std::nullopt;
  }
  std::string out;
  std::string_view enc = v.substr(q2 + 1);
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      out.push_back(enc[i]);
      continue;
    }
    // An escape needs two more characters: in "a%4" the '%' is at 1 and the size is 3, so 1 + 2 >=
    // 3 refuses it, while "a%41" has size 4 and passes.
    if (i + 2 >= enc.size()) {
      return std::nullopt;
    }
    int hi = hexValue(enc[i + 1]);
    int lo = hexValue(enc[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // "%C3" gives 12 * 16 + 3 = 195. The byte is appended as it is, with no check that the result
    // is valid UTF-8.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

struct Disposition {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;  // keys in lower case

  // The comparison is exact and keys are stored in lower case, so ask in lower case. Of duplicate
  // parameters the first wins.
  std::optional<std::string> Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// A media type with parameters, as Content-Disposition and Content-Type
// carry them. A backslash escapes only a special character, so Windows
// paths in a quoted file name survive.
base::Result<Disposition> parseParams(std::string_view v) {
  Disposition d;
  auto semi = v.find(';');
  // Without a ';' semi is npos, and substr then takes the whole string as the type.
  d.type = base::ToLowerASCII(trimmedPart(v.substr(0, semi)));
  if (d.type.empty()) {
    return Fail(malformed("empty media type"));
  }
  if (semi == std::string_view::npos) {
    return d;
  }
  v.remove_prefix(semi + 1);
  for (;;) {
    // An empty rest here means a trailing ';', which is accepted: "form-data;" has no parameters.
    // A doubled ';' fails below, because the name is then empty.
    v = trimmedPart(v);
    if (v.empty()) {
      return d;
    }
    std::size_t k = 0;
    while (k < v.size() && isTokenChar(v[k])) {
      ++k;
    }
    // The '=' must follow the name at once, so "name =x" is refused.
    if (k == 0 || k >= v.size() || v[k] != '=') {
      return Fail(malformed("bad parameter"));
    }
    std::string key = base::ToLowerASCII(v.substr(0, k));
    v.remove_prefix(k + 1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash before a quote yields the quote alone; in "C:\dir" the 'd' isn't special, so
        // the backslash is kept as an ordinary character.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
          value.push_back(v[i + 1]);
          ++i;
          continue;
        }
        value.push_back(c);
      }
      if (!closed) {
        return Fail(malformed("unterminated quoted parameter"));
      }
      v.remove_prefix(i);
    } else {
      // A bare value runs to the next ';' and isn't held to token characters: inner spaces stay,
      // outer ones are trimmed.
      std::size_t i = 0;
      while (i < v.size() && v[i] != ';') {
        ++i;
      }
      value = std::string(trimmedPart(v.substr(0, i)));
      v.remove_prefix(i);
    }
    d.params.emplace_back(std::move(key), std::move(value));
    v = trimmedPart(v);
    if (v.empty()) {
      return d;
    }
    if (v.front() != ';') {
      return Fail(malformed("bad parameter list"));
    }
    v.remove_prefix(1);
  }
}

// Loops because write may take fewer bytes than offered. After an error the bytes already written
// stay in the file; the callers that made a named file unlink it.
base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(base::Errorf("write spilled upload part: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Opens nothing: it checks that the descriptor still answers and that the file holds at least
// size_ bytes. A part in memory passes at once.
base::Status MultipartFile::Open() const {
  if (!spilled()) {
    return {};
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    return Fail(base::Errorf("open spilled upload part: {}", std::strerror(errno)));
  }
  if (static_cast<std::uint64_t>(st.st_size) < size_) {
    return Fail("open spilled upload part: file is shorter than the part");
  }
  return {};
}

// Returns a copy of the content. For a spilled part pread takes its own offset and leaves the
// descriptor's position alone, so reads can be repeated.
base::Result<std::string> MultipartFile::ReadAll() const {
  if (!spilled()) {
    return memory_;
  }
  std::string out;
  out.resize(size_);
  std::uint64_t off = 0;
  while (off < size_) {
    ssize_t n = ::pread(fd_.get(), out.data() + off, size_ - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(base::Errorf("read spilled upload part: {}", std::strerror(errno)));
    }
    if (n == 0) {
      // A zero read means the file ends before size_; without this exit the loop would never
      // finish.
      return Fail("read spilled upload part: unexpected end of file");
    }
    off += static_cast<std::uint64_t>(n);
  }
  return out;
}

base::Result<std::string> MultipartFile::ReadPrefix(std::size_t n) const {
  if (!spilled()) {
    return memory_.substr(0, n);
  }
  // The minimum is taken in 64 bits before narrowing: n = 512 on a 100-byte part gives a 100-byte
  // buffer, which the loop must then fill.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(n, size_)), '\0');
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t got = ::pread(fd_.get(), out.data() + off, out.size() - off, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return Fail(base::Errorf("read spilled upload part: {}", got < 0 ? std::strerror(errno) : "unexpected end"));
    }
    off += static_cast<std::size_t>(got);
  }
  return out;
}

namespace {

// Copies `size` bytes of `from` into a new file at `path` and flushes it.
base::Status copySpilledPart(int from, std::uint64_t size, const std::string& path) {
  // O_EXCL makes the open fail on an existing name, so the unlinks further down are reached after
  // this call has created the file itself.
  base::UniqueFd to(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (to.get() < 0) {
    return Fail(base::Errorf("create {}: {}", path, std::strerror(errno)));
  }
  off_t in = 0;
  while (static_cast<std::uint64_t>(in) < size) {
    // The source is read at `in`, which the call advances; the target uses its own file position,
    // which writeAll advances too. The two ways of copying can therefore alternate within one
    // file.
    ssize_t n = ::copy_file_range(from, &in, to.get(), nullptr, size - static_cast<std::uint64_t>(in), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // Not every file system copies in the kernel; plain reads do.
      char buf[1 << 16];
      ssize_t r = ::pread(from, buf, sizeof buf, in);
      if (r <= 0) {
        ::unlink(path.c_str());
        return Fail(base::Errorf("copy upload to {}: {}", path, r < 0 ? std::strerror(errno) : "unexpected end"));
      }
      if (auto st = writeAll(to.get(), std::string_view(buf, static_cast<std::size_t>(r))); !st) {
        ::unlink(path.c_str());
        return st;
      }
      in += r;
    }
  }
  if (::fdatasync(to.get()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return Fail(base::Errorf("sync {}: {}", path, std::strerror(err)));
  }
  return {};
}

}  // namespace

// A part in memory is written out; a spilled one is linked under the name if possible, else
// copied. In each case an existing `path` is refused, not replaced.
base::Status MultipartFile::SaveAs(const std::string& path) const {
  if (!spilled()) {
    base::UniqueFd to(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (to.get() < 0) {
      return Fail(base::Errorf("create {}: {}", path, std::strerror(errno)));
    }
    if (auto st = writeAll(to.get(), memory_); !st) {
      ::unlink(path.c_str());
      return st;
    }
    if (::fdatasync(to.get()) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return Fail(base::Errorf("sync {}: {}", path, std::strerror(err)));
    }
    return {};
  }
  if (linkable_) {
    // The bytes are flushed before the name appears, so a name never
    // stands for a file that a crash could leave short.
    if (::fdatasync(fd_.get()) == 0 && ::fchmod(fd_.get(), 0644) == 0) {
      // The nameless file has no path of its own, so its descriptor's /proc entry stands in.
      // AT_SYMLINK_FOLLOW makes linkat link the file behind that entry and not the symbolic link
      // itself.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return {};
      }
    }
  }
  // Also reached when a step above failed, for instance because `path` is on another file system.
  // If the name was taken, the exclusive open in the copy fails as well.
  return copySpilledPart(fd_.get(), size_, path);
}

// The pointers lead into `files`: they hold as long as the form lives and that vector isn't
// changed.
std::vector<const MultipartFile*> MultipartForm::Files(std::string_view field) const {
  std::vector<const MultipartFile*> out;
  for (const auto& f : files) {
    if (f.field == field) {
      out.push_back(&f);
    }
  }
  return out;
}

// The empty optional tells a field that is absent from one sent with an empty value.
std::optional<std::string> MultipartForm::Value(std::string_view field) const {
  for (const auto& [k, v] : values) {
    if (k == field) {
      return v;
    }
  }
  return std::nullopt;
}

base::Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto d = parseParams(contentType);
  if (!d) {
    return Fail(d.error());
  }
  if (d->type != "multipart/form-data") {
    return Fail(malformed("request Content-Type isn't multipart/form-data"));
  }
  auto b = d->Param("boundary");
  // RFC 2046: 1 to 70 characters, not ending in a space.
  if (!b || b->empty() || b->size() > 70 || b->back() == ' ') {
    return Fail(malformed("no multipart boundary param in Content-Type"));
  }
  // parseParams copies such characters from a quoted value without complaint, so they are refused
  // here.
  for (char c : *b) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Fail(malformed("invalid multipart boundary"));
    }
  }
  return *b;
}

// Takes the boundary without its leading dashes and doesn't check it again. Boundary "abc" gives
// the 7-byte delimiter "\r\n--abc".
MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : delim_("\r\n--" + boundary), limits_(std::move(limits)) {
  // The first boundary may open the body; a line break in front of it lets
  // one search find every boundary.
  buf_ = "\r\n";
}

// Keeps a copy in err_, which Write and Finish test first, and gives up the buffer, since no more
// input will be parsed.
base::Status MultipartParser::fail(Error err) {
  err_ = err;
  buf_.clear();
  buf_.shrink_to_fit();
  return Fail(std::move(err));
}

base::Status MultipartParser::Write(std::string_view chunk) {
  if (!err_.empty()) {
    return Fail(err_);
  }
  if (state_ == State::Done) {
    return {};
  }
  buf_.append(chunk);
  return step();
}

// Goes round until a state lacks bytes. A plain return leaves the unread bytes in buf_, and the
// next Write resumes in the same state.
base::Status MultipartParser::step() {
  for (;;) {
    switch (state_) {
      case State::Done:
        buf_.clear();
        return {};
      case State::Preamble: {
        auto at = buf_.find(delim_);
        if (at == std::string::npos) {
          // A delimiter cut by the chunk end has at most size - 1 bytes here. With a 7-byte
          // delimiter the last 6 bytes stay and the rest can be dropped.
          const std::size_t keep = delim_.size() - 1;
          if (buf_.size() > keep) {
            preambleSeen_ += buf_.size() - keep;
            buf_.erase(0, buf_.size() - keep);
          }
          if (preambleSeen_ > limits_.maxHeaderBytes) {
            return fail(malformed("no boundary at the start of the body"));
          }
          return {};
        }
        preambleSeen_ += at;
        if (preambleSeen_ > limits_.maxHeaderBytes) {
          return fail(malformed("no boundary at the start of the body"));
        }
        buf_.erase(0, at + delim_.size());
        state_ = State::AfterBoundary;
        break;
      }
      case State::AfterBoundary: {
        // Two bytes are needed to tell the closing "--" from padding or a line break.
        if (buf_.size() < 2) {
          return {};
        }
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::Done;
          break;
        }
        std::size_t i = 0;
        while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) {
          ++i;
        }
        // Tested before waiting for more, so endless blanks can't grow the buffer: 1024 pass, 1025
        // fail.
        if (i > 1024) {
          return fail(malformed("padding after boundary"));
        }
        if (buf_.size() < i + 2) {
          return {};
        }
        if (buf_[i] != '\r' || buf_[i + 1] != '\n') {
          return fail(malformed("boundary not followed by a line break"));
        }
        buf_.erase(0, i + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        std::size_t end = 0;
        std::size_t skip = 0;
        // A blank line right after the boundary means a part without headers. startPart then gets
        // an empty block, finds no name and marks the part as skipped.
        if (buf_.size() >= 2 && buf_.compare(0, 2, "\r\n") == 0) {
          skip = 2;
        } else {
          auto at = buf_.find("\r\n\r\n");
          if (at == std::string::npos) {
            if (buf_.size() > limits_.maxHeaderBytes) {
              return fail(tooLarge("part header too long"));
            }
            return {};
          }
          end = at;
          skip = at + 4;
        }
        // The check above covers a block still without its end; this one covers a long block whose
        // end has already arrived.
        if (end > limits_.maxHeaderBytes) {
          return fail(tooLarge("part header too long"));
        }
        // Must come before the erase, because the block is a view into buf_.
        if (auto st = startPart(std::string_view(buf_).substr(0, end)); !st) {
          return fail(st.error());
        }
        buf_.erase(0, skip);
        state_ = State::Body;
        break;
      }
      case State::Body: {
        auto at = buf_.find(delim_);
        if (at == std::string::npos) {
          const std::size_t keep = delim_.size() - 1;
          if (buf_.size() > keep) {
            if (auto st = emit(std::string_view(buf_).substr(0, buf_.size() - keep)); !st) {
              return fail(st.error());
            }
            buf_.erase(0, buf_.size() - keep);
          }
          return {};
        }
        // The line break before the dashes belongs to the delimiter: "hi\r\n--abc" emits "hi".
        if (auto st = emit(std::string_view(buf_).substr(0, at)); !st) {
          return fail(st.error());
        }
        // A value joins the form when its part ends; a file was already added by startPart and has
        // been filled in place.
        if (kind_ == PartKind::Value) {
          form_.values.emplace_back(std::move(valueName_), std::move(value_));
          valueName_.clear();
          value_.clear();
        }
        kind_ = PartKind::None;
        buf_.erase(0, at + delim_.size());
        state_ = State::AfterBoundary;
        break;
      }
    }
  }
}

base::Status MultipartParser::startPart(std::string_view block) {
  // Counts skipped parts too. With maxParts at 1024 the 1025th part fails.
  if (++parts_ > limits_.maxParts) {
    return Fail(tooLarge("too many parts"));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (headers.empty()) {
        return Fail(malformed("continuation line without header"));
      }
      // A folded line continues the previous header, joined by one space.
      headers.back().second += " ";
      headers.back().second += trimmedPart(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail(malformed("bad part header line"));
    }
    for (char c : line.substr(0, colon)) {
      if (!isTokenChar(c)) {
        return Fail(malformed("bad part header name"));
      }
    }
    headers.emplace_back(base::ToLowerASCII(line.substr(0, colon)), std::string(trimmedPart(line.substr(colon + 1))));
  }
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
  for (const auto& [k, v] : headers) {
    // The first form-data disposition that gives a name or a file name wins; later ones are
    // ignored.
    if (k == "content-disposition" && name.empty() && !filename) {
      auto d = parseParams(v);
      if (!d) {
        return Fail(d.error());
      }
      if (d->type != "form-data") {
        continue;
      }
      name = d->Param("name").value_or("");
      // The extended name is preferred; if it can't be decoded, the plain "filename" is used
      // instead.
      if (auto ext = d->Param("filename*")) {
        filename = decodeExtValue(*ext);
      }
      if (!filename) {
        filename = d->Param("filename");
      }
    } else if (k == "content-type" && contentType.empty()) {
      contentType = v;
    }
  }
  // A file name alone isn't enough: without a field name the part is read past. An empty file name
  // makes the part a value, not a file.
  if (name.empty()) {
    kind_ = PartKind::Skip;
  } else if (!filename || filename->empty()) {
    kind_ = PartKind::Value;
    valueName_ = std::move(name);
    value_.clear();
  } else {
    kind_ = PartKind::File;
    MultipartFile f;
    f.field = std::move(name);
    f.filename = std::move(*filename);
    f.contentType = std::move(contentType);
    form_.files.push_back(std::move(f));
  }
  return {};
}

base::Status MultipartParser::emit(std::string_view data) {
  if (data.empty()) {
    return {};
  }
  switch (kind_) {
    case PartKind::None:
    case PartKind::Skip:
      return {};
    case PartKind::Value:
      // valueBytes_ never passes the budget, so the subtraction can't wrap, while a sum could
      // overflow. With a budget of 10 and 8 used, 3 more bytes fail.
      if (data.size() > limits_.valueBudget - valueBytes_) {
        return Fail(tooLarge("form values too large"));
      }
      valueBytes_ += data.size();
      value_.append(data);
      return {};
    case PartKind::File: {
      MultipartFile& f = form_.files.back();
      // With a budget of 100 and 90 used, 30 of them by this part, 20 more bytes exceed the 10
      // left. The part spills, usage falls to 60, and later parts can use the room.
      if (!f.spilled() && data.size() > limits_.memoryBudget - memoryUsed_) {
        if (auto st = spill(f); !st) {
          return st;
        }
      }
      if (f.spilled()) {
        if (auto st = writeAll(f.fd_.get(), data); !st) {
          return st;
        }
      } else {
        f.memory_.append(data);
        memoryUsed_ += data.size();
      }
      // Hash and size are updated after the bytes are stored, in arrival order, so both describe
      // the stored content.
      f.hash_.Update(data);
      f.size_ += data.size();
      return {};
    }
  }
  return {};
}

base::Status MultipartParser::spill(MultipartFile& f) {
  std::error_code ec;
  // The overload with an error code reports failure without throwing.
  std::filesystem::path dir = limits_.spillDir.empty() ? std::filesystem::temp_directory_path(ec)
                                                       : std::filesystem::path(limits_.spillDir);
  if (ec) {
    dir = "/tmp";
  }
  // Nameless: the bytes go away with the descriptor, even when the process
  // does not end well, unless the part is saved under a name.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // A file from mkstemp, once unlinked, can't be given a name again, so SaveAs has to copy it.
  f.linkable_ = fd >= 0;
  if (fd < 0) {
    // Without O_TMPFILE here: a named file, unlinked at once.
    std::string pattern = (dir / "spindrake-upload-XXXXXX").string();
    fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      return Fail(base::Errorf("create spill file in {}: {}", dir.string(), std::strerror(errno)));
    }
    ::unlink(pattern.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  f.fd_ = base::UniqueFd(fd);
  // The bytes held so far go first; emit appends the new chunk after this returns, which keeps the
  // content in order.
  if (auto st = writeAll(fd, f.memory_); !st) {
    return st;
  }
  // Has to precede the clear, which sets the size to zero.
  memoryUsed_ -= f.memory_.size();
  f.memory_.clear();
  f.memory_.shrink_to_fit();
  return {};
}

// Fails unless the closing boundary was seen, so a cut-off body never passes as a shorter form.
// The form is moved out, so call this once.
base::Result<MultipartForm> MultipartParser::Finish() {
  if (!err_.empty()) {
    return Fail(err_);
  }
  if (state_ != State::Done) {
    return Fail(malformed("unexpected end of body"));
  }
  for (auto& f : form_.files) {
    f.sha256_ = f.hash_.Hex();
  }
  return std::move(form_);
}

base::Result<MultipartForm> ParseMultipart(std::string_view boundary, std::string_view body, MultipartLimits limits) {
  MultipartParser p{std::string(boundary), std::move(limits)};
  if (auto st = p.Write(body); !st) {
    return Fail(st.error());
  }
  return p.Finish();
}

}  // namespace spindrake::server
