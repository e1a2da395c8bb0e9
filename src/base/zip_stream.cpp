/*
 * Passes each piece of a ZIP archive to the sink as soon as it is ready. The public calls lead to
 * emit, the one place that calls the sink and counts bytes; that count gives the offsets stored in
 * the directory. Write feeds zlib and updates the last element of entries_, so an entry must be
 * open. Errors from the sink or from compression stay in failed_ and block later output, while a
 * refused name leaves the archive usable.
 */
#include "base/zip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace spindrake::base {

namespace {

constexpr std::uint16_t kVersion = 20;              // 2.0: Deflate and data descriptors
constexpr std::uint16_t kMadeBy = (3 << 8) | 20;    // Unix, 2.0
constexpr std::uint16_t kFlags = 0x0008 | 0x0800;   // sizes after the data; UTF-8 name
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDosDate = 0x21;            // 1980-01-01
constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxEntries = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxName = std::numeric_limits<std::uint16_t>::max();

// Appends the low 16 bits, low byte first: kMadeBy, 0x0314, becomes 14 03. Higher bits are dropped
// silently, so limits are checked before the call.
void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}

}  // namespace

// Owns one raw Deflate stream. zlib's state points back at its z_stream, so the object keeps one
// heap address and only the unique_ptr moves. ready keeps the destructor from ending a stream that
// never started.
struct ZipStreamWriter::Deflater {
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) {
      deflateEnd(&z);
    }
  }
};

ZipStreamWriter::ZipStreamWriter(Sink sink) : sink_(std::move(sink)) {}

ZipStreamWriter::~ZipStreamWriter() = default;

Status ZipStreamWriter::emit(std::string_view bytes) {
  if (!failed_.empty()) {
    return Fail(failed_);
  }
  if (bytes.empty()) {
    return {};
  }
  if (auto st = sink_(bytes); !st) {
    failed_ = st.error();
    return st;
  }
  // Counted once the sink has accepted the bytes, so written_ is the archive position of the next
  // byte.
  written_ += bytes.size();
  return {};
}

Status ZipStreamWriter::deflate(std::string_view data, bool finish) {
  Deflater& d = *deflater_;
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.z.avail_in = static_cast<uInt>(data.size());
  char buf[64 * 1024];
  for (;;) {
    d.z.next_out = reinterpret_cast<Bytef*>(buf);
    d.z.avail_out = sizeof buf;
    const int rc = ::deflate(&d.z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      failed_ = Error("zip: deflate failed");
      return Fail(failed_);
    }
    const std::size_t n = sizeof buf - d.z.avail_out;
    entries_.back().compressed += n;
    if (auto st = emit(std::string_view(buf, n)); !st) {
      return st;
    }
    // Without finish, a full buf may mean that zlib holds more output, so the loop ends only when
    // the input is used up and room is left. If output stops at exactly 65,536 bytes, one more
    // round gives n = 0 and ends it. With finish, only Z_STREAM_END shows that the last bits are
    // out.
    if (finish ? rc == Z_STREAM_END : d.z.avail_in == 0 && d.z.avail_out != 0) {
      return {};
    }
  }
}

Status ZipStreamWriter::endEntry() {
  if (!open_) {
    return {};
  }
  open_ = false;
  if (auto st = deflate({}, true); !st) {
    return st;
  }
  deflater_.reset();
  const Entry& e = entries_.back();
  if (e.compressed > kMax32 || e.size > kMax32) {
    failed_ = Error("zip: entry too large for an archive without ZIP64");
    return Fail(failed_);
  }
  std::string desc;
  put32(desc, 0x08074b50);
  put32(desc, e.crc);
  put32(desc, e.compressed);
  put32(desc, e.size);
  return emit(desc);
}

Status ZipStreamWriter::CreateEntry(std::string_view name) {
  if (closed_) {
    return Fail("zip: archive already closed");
  }
  if (auto st = endEntry(); !st) {
    return st;
  }
  if (!failed_.empty()) {
    return Fail(failed_);
  }
  if (name.empty() || name.size() > kMaxName) {
    return Fail(Errorf("zip: entry name of {} bytes", name.size()));
  }
  if (entries_.size() >= kMaxEntries) {
    return Fail("zip: too many entries for an archive without ZIP64");
  }
  if (written_ > kMax32) {
    return Fail("zip: archive too large for an archive without ZIP64");
  }
  auto d = std::make_unique<Deflater>();
  if (deflateInit2(&d->z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("zip: deflate could not start");
  }
  d->ready = true;
  std::string head;
  put32(head, 0x04034b50);
  put16(head, kVersion);
  put16(head, kFlags);
  put16(head, kDeflate);
  put16(head, 0);         // time
  put16(head, kDosDate);  // date
  put32(head, 0);         // CRC and sizes follow the data
  put32(head, 0);
  put32(head, 0);
  put16(head, name.size());
  put16(head, 0);  // extra
  head += name;
  // Taken before the header goes out, because the directory points at the header's first byte. For
  // a first entry a.txt it is 0, and written_ then becomes 35: 30 fixed bytes and 5 of name.
  const std::uint64_t offset = written_;
  if (auto st = emit(head); !st) {
    return st;
  }
  entries_.push_back(Entry{.name = std::string(name), .offset = offset});
  deflater_ = std::move(d);
  open_ = true;
  return {};
}

Status ZipStreamWriter::Write(std::string_view data) {
  if (!failed_.empty()) {
    return Fail(failed_);
  }
  if (!open_) {
    return Fail("zip: no entry to write to");
  }
  Entry& e = entries_.back();
  // crc32 takes at most a uInt at a time.
  for (std::string_view rest = data; !rest.empty();) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
    e.crc = static_cast<std::uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(n)));
    if (auto st = deflate(rest.substr(0, n), false); !st) {
      return st;
    }
    rest.remove_prefix(n);
  }
  e.size += data.size();
  return {};
}

Status ZipStreamWriter::CloseEntry() { return endEntry(); }

Status ZipStreamWriter::Close() {
  if (closed_) {
    return closeResult_;
  }
  // Set before the work, so a failed close is final too.
  closed_ = true;
  closeResult_ = [&]() -> Status {
    if (auto st = endEntry(); !st) {
      return st;
    }
    // endEntry succeeds when no entry is open, so a header the sink refused is caught here.
    if (!failed_.empty()) {
      return Fail(failed_);
    }
    const std::uint64_t start = written_;
    std::string dir;
    for (const Entry& e : entries_) {
      put32(dir, 0x02014b50);
      put16(dir, kMadeBy);
      put16(dir, kVersion);
      put16(dir, kFlags);
      put16(dir, kDeflate);
      put16(dir, 0);
      put16(dir, kDosDate);
      put32(dir, e.crc);
      put32(dir, e.compressed);
      put32(dir, e.size);
      put16(dir, e.name.size());
      put16(dir, 0);  // extra
      put16(dir, 0);  // comment
      put16(dir, 0);  // disk
      put16(dir, 0);  // internal attributes
      // The upper 16 bits of the external attributes hold the Unix mode: 0100644 is 0x81a4, stored
      // as 0x81a40000.
      put32(dir, kFileMode << 16);
      put32(dir, e.offset);
      dir += e.name;
    }
    if (start > kMax32 || dir.size() > kMax32) {
      failed_ = Error("zip: archive too large for an archive without ZIP64");
      return Fail(failed_);
    }
    // Saved now because the end record goes into the same string: when the size is written, dir is
    // already 12 bytes longer.
    const std::uint64_t dirSize = dir.size();
    put32(dir, 0x06054b50);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, entries_.size());
    put16(dir, entries_.size());
    put32(dir, dirSize);
    put32(dir, start);
    put16(dir, 0);  // comment
    return emit(dir);
  }();
  return closeResult_;
}

}  // namespace spindrake::base
