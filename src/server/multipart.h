#pragma once

// A multipart/form-data body read as it arrives, in pieces of any size.
// File parts stay in memory while all of them together fit a memory budget;
// a part that would pass it goes to a temporary file instead, nameless (or
// unlinked the moment it is made), so it disappears with its descriptor
// whatever happens to the request unless it is saved under a name. Depends on base alone (the fuzz target builds it by
// itself).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/sha256.h"

namespace spindrake::server {

inline constexpr std::size_t kMultipartMemoryBudget = std::size_t{50} << 20;

// Over one of the limits below.
inline const base::ErrorClass ErrMultipartTooLarge{"multipart: message too large"};
// Not a well-formed form.
inline const base::ErrorClass ErrMultipartMalformed{"multipart: malformed form"};

struct MultipartLimits {
  // File bytes held in memory, all parts together.
  std::size_t memoryBudget = kMultipartMemoryBudget;
  // Values (parts without a file name), all together.
  std::size_t valueBudget = std::size_t{10} << 20;
  // Parts of the form; the same bound as the HTTP library's own reader.
  std::size_t maxParts = 1024;
  // Header block of one part, and text before the first boundary.
  std::size_t maxHeaderBytes = std::size_t{16} << 10;
  // Where spilled parts go; empty: the system's temporary folder. A part
  // saved under a name is linked when the name is on the same file system.
  std::string spillDir{};
};

// One file part: its bytes in memory, or in an unlinked temporary file.
class MultipartFile {
 public:
  std::string field;        // the part's form name
  std::string filename;     // as the browser sent it (may hold a path)
  std::string contentType;  // the part's Content-Type, or empty

  std::uint64_t size() const { return size_; }
  bool spilled() const { return fd_.get() >= 0; }
  // A readable handle on the bytes (fails only for a spilled part whose
  // file went bad).
  base::Status Open() const;
  // The whole content.
  base::Result<std::string> ReadAll() const;
  // The first `n` bytes (fewer when the part is shorter).
  base::Result<std::string> ReadPrefix(std::size_t n) const;
  // Lower-case hex SHA-256 of the content, taken while it arrived.
  const std::string& sha256() const { return sha256_; }
  // Gives a spilled part a name at `path` (which must not exist), durably:
  // the temporary file itself when the system can link it, else a copy.
  base::Status SaveAs(const std::string& path) const;

 private:
  friend class MultipartParser;
  std::string memory_;
  base::UniqueFd fd_;
  bool linkable_ = false;  // an O_TMPFILE file, which can be given a name
  std::uint64_t size_ = 0;
  base::SHA256Stream hash_;
  std::string sha256_;
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;  // form order
  std::vector<MultipartFile> files;                         // form order

  // The files of one field, in form order.
  std::vector<const MultipartFile*> Files(std::string_view field) const;
  // The first value of a field.
  std::optional<std::string> Value(std::string_view field) const;
};

// The boundary of a "multipart/form-data" Content-Type; other types and a
// missing or invalid boundary fail as malformed.
base::Result<std::string> MultipartBoundary(std::string_view contentType);

class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary, MultipartLimits limits = {});
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // The next piece of the body. The first error sticks: later writes and
  // Finish answer it again.
  base::Status Write(std::string_view chunk);
  // The form, once the closing boundary has been seen; bytes after it are
  // ignored.
  base::Result<MultipartForm> Finish();

 private:
  enum class State { Preamble, AfterBoundary, Headers, Body, Done };
  base::Status step();
  base::Status startPart(std::string_view headerBlock);
  base::Status emit(std::string_view data);
  base::Status spill(MultipartFile& f);
  base::Status fail(base::Error err);

  std::string delim_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  State state_ = State::Preamble;
  std::string buf_;
  std::size_t preambleSeen_ = 0;
  std::size_t parts_ = 0;
  std::size_t memoryUsed_ = 0;
  std::size_t valueBytes_ = 0;
  // The part being read: a value, a file, or a part without a name that is
  // read past.
  enum class PartKind { None, Value, File, Skip };
  PartKind kind_ = PartKind::None;
  std::string valueName_;
  std::string value_;
  MultipartForm form_;
  base::Error err_;
};

// The whole body at once (tests, the fuzz target).
base::Result<MultipartForm> ParseMultipart(std::string_view boundary, std::string_view body,
                                           MultipartLimits limits = {});

}  // namespace spindrake::server
