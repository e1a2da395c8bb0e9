#pragma once

// A ZIP archive written as it goes, to a sink: an entry's header when it is
// created, its Deflate data as it is written, a data descriptor when it
// ends, the central directory when the archive is closed. Nothing of the
// archive is kept but the directory, so an archive of any size streams in
// little memory.
//
// Entries carry their name (flagged UTF-8), the Deflate method and the
// first DOS date, nothing else. There is no ZIP64: an archive beyond 4 GiB
// or 65,535 entries, or a name beyond 65,535 bytes, fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::base {

class ZipStreamWriter {
 public:
  // Takes the archive's bytes in order; an error stops the archive.
  using Sink = std::function<Status(std::string_view bytes)>;

  explicit ZipStreamWriter(Sink sink);
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;
  ~ZipStreamWriter();

  // Ends the entry before (when there is one) and begins one named `name`.
  // A name the archive cannot hold fails with nothing written, and the
  // archive goes on; a failing sink fails this and every later call.
  Status CreateEntry(std::string_view name);
  // Appends to the entry begun last.
  Status Write(std::string_view data);
  // Ends the entry begun last: the rest of its data and its sizes. Creating
  // the next entry or closing the archive does it too.
  Status CloseEntry();
  // Ends the last entry and writes the central directory. Once; later
  // calls return the first result.
  Status Close();

  std::size_t EntryCount() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  struct Deflater;

  Status emit(std::string_view bytes);
  Status endEntry();
  Status deflate(std::string_view data, bool finish);

  Sink sink_;
  std::uint64_t written_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false;  // the last entry still takes data
  std::unique_ptr<Deflater> deflater_;
  Error failed_;  // the sink's first failure; sticks
  bool closed_ = false;
  Status closeResult_;
};

}  // namespace spindrake::base
