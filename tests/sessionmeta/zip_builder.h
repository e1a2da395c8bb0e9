/*
 * Assembles an archive entry by entry through libzip and returns its bytes as a string, with no
 * file on disk. The adding methods queue sources, and libzip reads and compresses them when Build
 * closes the archive, so the data behind an entry has to live until then. An index returned by an
 * add can be used to set that entry's Unix mode, which must happen before Build. The header
 * patching works apart from this, on finished bytes.
 */
#pragma once
// ZIP archives built in memory for tests and benchmarks.
#include <cstdint>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <zip.h>

namespace spindrake::sessionmeta::testing {

class ZipBuilder {
 public:
  ZipBuilder() {
    zip_error_init(&err_);
    out_ = zip_source_buffer_create(nullptr, 0, 0, &err_);
    // A successful open hands one reference to the archive, which zip_close or zip_discard gives
    // up; this second one keeps the buffer alive for Build to read and the destructor to release.
    zip_source_keep(out_);
    za_ = zip_open_from_source(out_, ZIP_TRUNCATE, &err_);
    if (za_ == nullptr) {
      throw std::runtime_error(zip_error_strerror(&err_));
    }
  }
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;
  ~ZipBuilder() {
    if (za_ != nullptr) {
      zip_discard(za_);
    }
    zip_source_free(out_);
    zip_error_fini(&err_);
  }

  // Adds a file entry; returns its index.
  zip_int64_t Add(std::string_view name, std::string_view data, bool deflate = true) {
    // zip_source_buffer does not copy, so the bytes are kept here; a list leaves earlier strings
    // in place as it grows, where a vector could move them.
    const std::string& kept = data_.emplace_back(data);
    zip_source_t* src = zip_source_buffer(za_, kept.data(), kept.size(), 0);
    return Finish(name, src, deflate);
  }

  // Adds `size` zero bytes, produced as they are compressed.
  zip_int64_t AddZeros(std::string_view name, uint64_t size) {
    zip_source_t* src = zip_source_function(za_, &ZeroSource::Callback, new ZeroSource{size});
    return Finish(name, src, true);
  }

  void AddDir(std::string_view name) { zip_dir_add(za_, std::string(name).c_str(), ZIP_FL_ENC_UTF_8); }

  // Records a Unix file type and mode for the entry (S_IFLNK | 0777, ...).
  void SetUnixMode(zip_int64_t index, unsigned mode) {
    // The Unix mode sits in the upper 16 bits: S_IFLNK | 0777 is 0xA1FF and is stored as
    // 0xA1FF0000.
    zip_file_set_external_attributes(za_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
  }

  std::string Build() {
    if (zip_close(za_) != 0) {
      throw std::runtime_error(zip_strerror(za_));
    }
    // A successful zip_close has freed the archive, so the destructor must not discard it; after a
    // failed close the pointer stays set and is discarded there.
    za_ = nullptr;
    zip_source_open(out_);
    zip_source_seek(out_, 0, SEEK_END);
    std::string bytes(static_cast<size_t>(zip_source_tell(out_)), '\0');
    zip_source_seek(out_, 0, SEEK_SET);
    zip_source_read(out_, bytes.data(), bytes.size());
    zip_source_close(out_);
    return bytes;
  }

  // Rewrites the uncompressed size that every local and central header of
  // the archive declares.
  static void PatchDeclaredSizes(std::string& bytes, uint32_t size) {
    auto put = [&](size_t at) { std::memcpy(bytes.data() + at, &size, 4); };
    for (size_t i = 0; i + 30 <= bytes.size(); ++i) {
      if (bytes.compare(i, 4, "PK\x03\x04", 4) == 0) {
        // The field starts 22 bytes into a local header and 24 into a central one; the length
        // checks keep the four-byte write within the string.
        put(i + 22);
      } else if (bytes.compare(i, 4, "PK\x01\x02", 4) == 0 && i + 46 <= bytes.size()) {
        put(i + 24);
      }
    }
  }

 private:
  struct ZeroSource {
    uint64_t size;
    uint64_t pos = 0;
    zip_error_t error{};

    static zip_int64_t Callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
      auto* self = static_cast<ZeroSource*>(ud);
      switch (cmd) {
        case ZIP_SOURCE_OPEN:
          self->pos = 0;
          return 0;
        case ZIP_SOURCE_READ: {
          zip_uint64_t n = std::min<zip_uint64_t>(len, self->size - self->pos);
          std::memset(data, 0, n);
          self->pos += n;
          return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
          return 0;
        case ZIP_SOURCE_STAT: {
          auto* st = static_cast<zip_stat_t*>(data);
          zip_stat_init(st);
          st->size = self->size;
          st->valid |= ZIP_STAT_SIZE;
          return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
          return zip_error_to_data(&self->error, data, len);
        case ZIP_SOURCE_FREE:
          // Ends the ownership that began with the new in AddZeros; libzip sends this command when
          // the last reference goes.
          delete self;
          return 0;
        case ZIP_SOURCE_SUPPORTS:
          return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
          zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
          return -1;
      }
    }
  };

  zip_int64_t Finish(std::string_view name, zip_source_t* src, bool deflate) {
    zip_int64_t idx = zip_file_add(za_, std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // zip_file_add takes over the source on success alone, so after a failed add it is freed
      // here.
      zip_source_free(src);
      throw std::runtime_error(zip_strerror(za_));
    }
    zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             deflate ? 1 : 0);
    return idx;
  }

  zip_error_t err_;
  zip_source_t* out_ = nullptr;
  zip_t* za_ = nullptr;
  std::list<std::string> data_;
};

}  // namespace spindrake::sessionmeta::testing
