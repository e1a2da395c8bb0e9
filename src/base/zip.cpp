/*
 * Reads and writes zip archives through libzip. A reader lists the entries once in Load and
 * afterwards decompresses them in chunks; the one libzip handle is shared, so calls on it while
 * streaming take the mutex. The writer has libzip build the archive inside a std::string through
 * the StringSink callbacks, and WriteZipFile passes the finished bytes on to WriteFileAtomic.
 * Ownership of libzip objects sits in unique_ptrs, which are released at the points where libzip
 * takes over.
 */
#include "base/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/files.h"
#include "base/gofmt.h"

namespace spindrake::base {

// Named rather than anonymous: the Impl below holds these types, and an
// anonymous type inside it is flagged when files are compiled in batches.
namespace zip_detail {

// 256 KiB: the size of the read buffer and so the largest chunk a sink receives.
constexpr size_t kChunk = size_t{256} << 10;

// Discards rather than closes, so that leaving early on an error writes nothing. Writing out takes
// an explicit zip_close.
struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
// Holds a source only until an archive takes it over; after that the pointer must be released, or
// the source would be freed twice.
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

// zip_error_t needs init and fini around every use.
class ZipErr {
 public:
  ZipErr() { zip_error_init(&e_); }
  ~ZipErr() { zip_error_fini(&e_); }
  ZipErr(const ZipErr&) = delete;
  ZipErr& operator=(const ZipErr&) = delete;
  zip_error_t* get() { return &e_; }
  Error error() { return Error(zip_error_strerror(&e_)); }

 private:
  zip_error_t e_;
};

// The entry's kind from its name and the attributes its creator recorded.
void classify(zip_t* za, zip_uint64_t index, ZipEntryInfo& info) {
  // A trailing slash alone makes a directory, even if the attributes below cannot be read.
  if (!info.name.empty() && info.name.back() == '/') {
    info.isDir = true;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) {
    return;
  }
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      // Unix creators keep st_mode in the upper 16 bits: 0x81A40000 gives 0x81A4, octal 0100644, a
      // regular file.
      const uint32_t mode = attr >> 16;
      info.mode = mode;
      switch (mode & S_IFMT) {
        // Some creators record permissions without a type; the verdict from the name then stands.
        case 0:
        case S_IFREG:
          break;
        case S_IFDIR:
          info.isDir = true;
          break;
        default:
          // A name ending in "/" stays a directory even if its mode says something else.
          if (!info.isDir) {
            info.isLinkOrSpecial = true;
          }
          break;
      }
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      if ((attr & 0x10) != 0) {
        info.isDir = true;
      }
      break;
    default:
      break;
  }
}

// A writable archive source over a string: libzip writes the archive, and
// seeks back to patch its local headers, straight into `out`, so the finished
// archive is never copied out of a buffer of libzip's own.
struct StringSink {
  std::string& out;
  // Reading and writing have separate positions, because libzip seeks each of them with its own
  // command.
  zip_uint64_t writePos = 0;
  zip_uint64_t readPos = 0;
  // Set once libzip commits. Until then STAT reports a missing file, and WriteZipBytes refuses to
  // return the bytes.
  bool committed = false;
  // The last failure of a command; libzip fetches it with ZIP_SOURCE_ERROR.
  ZipErr err;

  explicit StringSink(std::string& o) : out(o) {}

  // The plain function libzip can call; self is the StringSink pointer given to
  // zip_source_function_create.
  static zip_int64_t Call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<StringSink*>(self)->call(data, len, cmd);
  }

 private:
  zip_int64_t call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT: {
        // libzip takes ZIP_ER_READ with ENOENT to mean that the archive does not exist yet, which
        // ZIP_CREATE allows; a different error would make the open fail.
        if (!committed) {
          // Nothing written yet: the archive is new.
          zip_error_set(err.get(), ZIP_ER_READ, ENOENT);
          return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = out.size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(err.get(), data, len);
      // Nothing to free: the sink and its string belong to WriteZipBytes.
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_OPEN:
        readPos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // The inner min keeps the subtraction from wrapping when readPos is past the end. With 100
        // bytes, position 90 and len 64, n is 10; at the end it is 0, which tells libzip there is
        // no more.
        const zip_uint64_t n = std::min<zip_uint64_t>(len, out.size() - std::min<zip_uint64_t>(readPos, out.size()));
        if (n > 0) {
          std::memcpy(data, out.data() + readPos, n);
        }
        readPos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_SEEK: {
        // The helper decodes the seek request in data and refuses a target outside the string,
        // leaving the reason in err.
        const zip_int64_t off = zip_source_seek_compute_offset(readPos, out.size(), data, len, err.get());
        if (off < 0) {
          return -1;
        }
        readPos = static_cast<zip_uint64_t>(off);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(readPos);
      case ZIP_SOURCE_BEGIN_WRITE:
        // clear() leaves the capacity alone, so the space reserved by WriteZipBytes is still there
        // for the writes.
        out.clear();
        writePos = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        // Grows only when the write passes the end. After a seek back, 4 bytes at position 30 of
        // 100 overwrite in place and the size stays 100.
        if (writePos + len > out.size()) {
          out.resize(writePos + len);
        }
        // An empty write may come with a null pointer, which memcpy must not be given.
        if (len > 0) {
          std::memcpy(out.data() + writePos, data, len);
        }
        writePos += len;
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t off = zip_source_seek_compute_offset(writePos, out.size(), data, len, err.get());
        if (off < 0) {
          return -1;
        }
        writePos = static_cast<zip_uint64_t>(off);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(writePos);
      case ZIP_SOURCE_COMMIT_WRITE:
        // The bytes are already in their final place, so committing only sets the flag.
        committed = true;
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        out.clear();
        committed = false;
        return 0;
      default:
        zip_error_set(err.get(), ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// An upper bound of the archive's size: deflate's worst case per entry plus
// generous header room. Reserving it once keeps the archive from being copied
// while it grows; pages never written are never touched.
size_t archiveSizeBound(const std::vector<ZipWriteEntry>& entries) {
  size_t n = 64;
  for (const ZipWriteEntry& e : entries) {
    const size_t d = e.data.size();
    // The name counts twice, for the local header and the central directory. One entry of 4096
    // bytes with a 5-letter name gives 64 + 4096 + 1 + 13 + 160 + 10 = 4344. A low estimate would
    // cost only a reallocation, since writes still grow the string.
    n += d + (d >> 12) + (d >> 14) + (d >> 25) + 13 + 160 + 2 * e.name.size();
  }
  return n;
}

// DOS date and time fields of `t` in UTC, clamped to the years DOS can hold.
std::pair<zip_uint16_t, zip_uint16_t> dosDateTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // tm_year counts from 1900, so 80 is 1980, the first DOS year. 0x21 is year 0, month 1, day 1. A
  // time gmtime_r cannot convert gets the same date.
  if (gmtime_r(&secs, &tm) == nullptr || tm.tm_year < 80) {
    return {0x21, 0};
  }
  // 207 is 2107, the last year that seven bits from 1980 can hold; later times become 2107-12-31
  // 23:59:58.
  if (tm.tm_year > 207) {
    return {static_cast<zip_uint16_t>((127 << 9) | (12 << 5) | 31),
            static_cast<zip_uint16_t>((23 << 11) | (59 << 5) | 29)};
  }
  // 2024-03-15 gives (44 << 9) | (3 << 5) | 15 = 22639. Seconds are stored halved, so 45 becomes
  // 22 and reads back as 44.
  const auto date = static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const auto time = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return {date, time};
}

}  // namespace zip_detail
using namespace zip_detail;

// Only the libzip handle needs the lock: entries and byName are filled in Load, before the reader
// is handed out, and are only read afterwards.
struct ZipReader::Impl {
  std::mutex mu;
  ArchivePtr za;  // guarded by mu
  std::vector<ZipEntryInfo> entries;
  // Maps a name to its position in entries, which is also libzip's index for the entry.
  std::unordered_map<std::string, size_t> byName;

  static Result<std::unique_ptr<Impl>> Load(ArchivePtr za);
};

// Takes the archive over; on failure impl goes out of scope and discards it. No entry is skipped,
// because StreamAt uses a position in entries as the libzip index.
Result<std::unique_ptr<ZipReader::Impl>> ZipReader::Impl::Load(ArchivePtr za) {
  auto impl = std::make_unique<Impl>();
  impl->za = std::move(za);
  const zip_int64_t count = zip_get_num_entries(impl->za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Raw means the name's bytes as stored, without libzip converting their character set.
    const char* raw = zip_get_name(impl->za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) {
      return Fail(Error(zip_strerror(impl->za.get())));
    }
    ZipEntryInfo info;
    info.name = raw;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl->za.get(), index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
      info.size = st.size;
    }
    // zip_stat_init cleared the valid bits, so this test also holds when zip_stat_index failed. A
    // missing size or time is not an error.
    if ((st.valid & ZIP_STAT_MTIME) != 0) {
      info.modified = std::chrono::system_clock::from_time_t(st.mtime);
    }
    classify(impl->za.get(), index, info);
    // The size before push_back is the new entry's position. Of several entries with one name the
    // last wins here; the others remain reachable by index.
    impl->byName[info.name] = impl->entries.size();
    impl->entries.push_back(std::move(info));
  }
  return impl;
}

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type. A reader that has been moved from has no Impl and
// must not be used except to assign to or destroy it.
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::OpenBytes(std::string_view bytes) {
  ZipErr err;
  // The 0 tells libzip not to free the buffer, and it is not copied either: the caller's bytes
  // must outlive the reader.
  SourcePtr src(zip_source_buffer_create(bytes.data(), bytes.size(), 0, err.get()));
  if (!src) {
    return Fail(err.error());
  }
  // If this fails the source still belongs to us, and src frees it.
  ArchivePtr za(zip_open_from_source(src.get(), ZIP_RDONLY, err.get()));
  if (!za) {
    return Fail(err.error());
  }
  src.release();  // owned by the archive now
  auto impl = Impl::Load(std::move(za));
  if (!impl) {
    return Fail(impl.error());
  }
  return ZipReader(std::move(*impl));
}

Result<ZipReader> ZipReader::OpenFile(const std::filesystem::path& p) {
  int code = 0;
  ArchivePtr za(zip_open(p.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    ZipErr err;
    // zip_open returns only a code. The system error is added for the two codes where errno
    // explains the failure; elsewhere it could be left over from an unrelated call.
    zip_error_set(err.get(), code, code == ZIP_ER_OPEN || code == ZIP_ER_READ ? errno : 0);
    std::string msg = fmt::format("open zip {}: {}", p.string(), zip_error_strerror(err.get()));
    if (code == ZIP_ER_NOENT) {
      return Fail(Error(ErrNotExist, msg));
    }
    return Fail(Error(msg));
  }
  auto impl = Impl::Load(std::move(za));
  if (!impl) {
    return Fail(Wrapf(impl.error(), "open zip {}: {}", p.string()));
  }
  return ZipReader(std::move(*impl));
}

// The reference points into Impl, so it lasts as long as the reader or the one it is moved into.
const std::vector<ZipEntryInfo>& ZipReader::Entries() const { return impl_->entries; }

// Names must match byte for byte, including letter case and a directory's trailing slash.
Result<size_t> ZipReader::Find(std::string_view name) const {
  auto it = impl_->byName.find(std::string(name));
  if (it == impl_->byName.end()) {
    return Fail(Error(ErrNotExist, fmt::format("open {}: file does not exist", name)));
  }
  return it->second;
}

// Locks for each libzip call but not while the sink runs, so several streams can take turns and a
// sink may itself read from this reader. The chunk views a reused buffer and is valid only during
// the call.
Status ZipReader::StreamAt(size_t index, const std::function<Status(std::string_view chunk)>& sink) const {
  if (index >= impl_->entries.size()) {
    return Fail(Error(ErrNotExist, fmt::format("zip entry {} does not exist", index)));
  }
  const std::string& name = impl_->entries[index].name;
  EntryPtr zf;
  {
    std::lock_guard lock(impl_->mu);
    zf.reset(zip_fopen_index(impl_->za.get(), index, 0));
    if (!zf) {
      // The message is fetched under the lock, since it belongs to the shared archive and another
      // thread's call could change it.
      return Fail(Wrapf(Error(zip_strerror(impl_->za.get())), "open zip entry {}: {}", Quote(name)));
    }
  }
  // Closing touches the archive too, so it happens under the lock.
  auto close = [&] {
    std::lock_guard lock(impl_->mu);
    zf.reset();
  };
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    zip_int64_t n = 0;
    {
      std::lock_guard lock(impl_->mu);
      n = zip_fread(zf.get(), buf.get(), kChunk);
      if (n < 0) {
        Error e = Wrapf(Error(zip_file_strerror(zf.get())), "read zip entry {}: {}", Quote(name));
        // Reset directly: close() would lock the mutex this thread already holds. The message has
        // to be taken first because it lives in the open entry.
        zf.reset();
        return Fail(e);
      }
    }
    if (n == 0) {
      break;
    }
    // A failing sink ends the stream early, and its own error is returned unchanged.
    if (auto st = sink(std::string_view(buf.get(), static_cast<size_t>(n))); !st) {
      close();
      return st;
    }
  }
  close();
  return {};
}

Status ZipReader::Stream(std::string_view name, const std::function<Status(std::string_view chunk)>& sink) const {
  auto index = Find(name);
  if (!index) {
    return Fail(index.error());
  }
  return StreamAt(*index, sink);
}

Result<std::string> ZipReader::ReadAllAt(size_t index, uint64_t limit) const {
  // StreamAt checks this too, but the entry is read here before that call.
  if (index >= impl_->entries.size()) {
    return Fail(Error(ErrNotExist, fmt::format("zip entry {} does not exist", index)));
  }
  const ZipEntryInfo& info = impl_->entries[index];
  std::string out;
  // The declared size is only a hint; a lying header costs at most 1 MiB.
  out.reserve(static_cast<size_t>(std::min<uint64_t>({info.size, limit, uint64_t{1} << 20})));
  auto st = StreamAt(index, [&](std::string_view chunk) -> Status {
    // out never exceeds limit, so the subtraction cannot wrap, whereas a sum could for a huge
    // limit. With limit 10 and 8 bytes held, a chunk of 3 is refused and one of 2 fits exactly.
    // The count is of decompressed bytes, not the declared size.
    if (chunk.size() > limit - out.size()) {
      return Fail(Errorf("zip entry {} exceeds read limit ({} bytes)", Quote(info.name), limit));
    }
    out.append(chunk);
    return {};
  });
  if (!st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::string> ZipReader::ReadAll(std::string_view name, uint64_t limit) const {
  auto index = Find(name);
  if (!index) {
    return Fail(index.error());
  }
  return ReadAllAt(*index, limit);
}

Result<std::string> WriteZipBytes(const std::vector<ZipWriteEntry>& entries) {
  // The four signature bytes and 18 zeros make up the 22-byte end record, with all its counts at
  // zero.
  if (entries.empty()) {
    // libzip writes nothing for an empty archive; readers want the end record.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  std::string bytes;
  bytes.reserve(archiveSizeBound(entries));
  StringSink sink(bytes);  // outlives the archive, which calls into it
  ZipErr err;
  SourcePtr out(zip_source_function_create(&StringSink::Call, &sink, err.get()));
  if (!out) {
    return Fail(err.error());
  }
  ArchivePtr za(zip_open_from_source(out.get(), ZIP_CREATE | ZIP_TRUNCATE, err.get()));
  if (!za) {
    return Fail(err.error());
  }
  out.release();  // owned by the archive now
  std::set<std::string_view> seen;
  for (const ZipWriteEntry& e : entries) {
    if (e.name.empty()) {
      return Fail("zip entry with empty name");
    }
    // The set holds views into entries, which the caller keeps alive for the whole call.
    if (!seen.insert(e.name).second) {
      return Fail(Errorf("duplicate zip entry {}", Quote(e.name)));
    }
    // The name alone decides: an entry ending in "/" is added as a directory and its data is
    // ignored.
    const bool dir = e.name.back() == '/';
    zip_int64_t idx = -1;
    if (dir) {
      idx = zip_dir_add(za.get(), e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The data is not copied; libzip reads it during zip_close, so entries must stay unchanged
      // until then.
      zip_source_t* src = zip_source_buffer(za.get(), e.data.data(), e.data.size(), 0);
      if (src == nullptr) {
        return Fail(Wrapf(Error(zip_strerror(za.get())), "add zip entry {}: {}", Quote(e.name)));
      }
      idx = zip_file_add(za.get(), e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // The archive owns the source only if the add succeeded.
      if (idx < 0) {
        zip_source_free(src);
      }
    }
    if (idx < 0) {
      return Fail(Wrapf(Error(zip_strerror(za.get())), "add zip entry {}: {}", Quote(e.name)));
    }
    const auto u = static_cast<zip_uint64_t>(idx);
    uint32_t mode = e.mode;
    // Permissions alone, such as 0644, become 0100644. The mode then goes into the upper 16 bits,
    // where classify looks for it.
    if ((mode & S_IFMT) == 0) {
      mode |= dir ? S_IFDIR : S_IFREG;
    }
    // Without a time of its own, 1980-01-01 00:00: no build time leaks into the bytes.
    const auto [dosDate, dosTime] =
        e.modified ? dosDateTime(*e.modified) : std::pair<zip_uint16_t, zip_uint16_t>{0x21, 0};
    // libzip takes the time before the date, the reverse of the pair's order. Directories have no
    // data to compress.
    if (zip_file_set_dostime(za.get(), u, dosTime, dosDate, 0) != 0 ||
        zip_file_set_external_attributes(za.get(), u, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
        (!dir && zip_set_file_compression(za.get(), u, ZIP_CM_DEFLATE, 9) != 0)) {
      return Fail(Wrapf(Error(zip_strerror(za.get())), "add zip entry {}: {}", Quote(e.name)));
    }
  }
  // The sources are compressed and written only now. On failure the archive stays open and za
  // discards it; on success zip_close has freed it, so za must let go without discarding.
  if (zip_close(za.get()) != 0) {
    return Fail(Wrapf(Error(zip_strerror(za.get())), "write zip: {}"));
  }
  za.release();
  if (!sink.committed) {
    return Fail("write zip: the archive was not written");
  }
  return bytes;
}

Status WriteZipFile(const std::filesystem::path& out, const std::vector<ZipWriteEntry>& entries) {
  // The archive is complete in memory before the path is used, so a failed build leaves an
  // existing file as it was.
  auto bytes = WriteZipBytes(entries);
  if (!bytes) {
    return Fail(bytes.error());
  }
  return WriteFileAtomic(out, *bytes);
}

}  // namespace spindrake::base
