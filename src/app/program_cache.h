#pragma once

// Finished programs kept as what their downloads send: a stored G-code
// record (its main program and files) by G-code id, and the bytes of an
// archive (a record's ZIP, a session's pack archive) with their ETag. A
// download of a kept program is answered from memory like a static file,
// without asking the engine again.
//
// Everything here is the engine's to say again, so it is bounded (a byte
// budget and an entry count, the least recently used going first) and goes
// as soon as the program could change: every entry belongs to a session and
// ForgetSession drops all of the session's. A fill that began before a
// ForgetSession of its session is not kept (see Ticket), so a download that
// raced with a change never leaves the old program behind.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vexoapi/records_gcode.h"

namespace spindrake::app {

// A stored G-code record as downloads read it; `tag` names its content
// (a digest of the names and texts), the root of its downloads' ETags.
struct KeptProgram {
  std::string gcodeID;
  std::string sessionID;
  std::string gcode;
  std::vector<vexoapi::GCodeFileDetail> files;
  std::string tag;

  static std::shared_ptr<const KeptProgram> Make(std::string gcodeID, std::string sessionID, std::string gcode,
                                                 std::vector<vexoapi::GCodeFileDetail> files);
  std::size_t byteSize() const;
};

// Bytes a download sends as they are.
struct KeptBytes {
  std::shared_ptr<const std::string> body;
  std::string etag;  // quoted, strong
  std::string name;  // the download's name
};

class ProgramCache {
 public:
  static constexpr std::size_t kDefaultByteBudget = std::size_t{64} << 20;
  static constexpr std::size_t kDefaultMaxEntries = 1024;

  // Taken before a fill asks the engine; the fill is kept only when its
  // session has not been forgotten since.
  using Ticket = std::uint64_t;
  Ticket Begin() const;

  std::shared_ptr<const KeptProgram> FindProgram(std::string_view gcodeID) const;
  // Keeps the record unless its session changed after `ticket` or it has
  // no session to be forgotten with.
  void KeepProgram(std::shared_ptr<const KeptProgram> program, Ticket ticket);

  // Bytes under `key`, kept only while `condition` (what else they were
  // made from, such as the shop configuration's state) is unchanged.
  std::shared_ptr<const KeptBytes> FindBytes(std::string_view key, std::string_view condition) const;
  void KeepBytes(std::string key, std::string sessionID, std::string condition,
                 std::shared_ptr<const KeptBytes> bytes, Ticket ticket);

  // Drops every entry of the session; fills begun before are not kept.
  void ForgetSession(std::string_view sessionID);

  std::size_t size() const;
  std::size_t byteSize() const;
  void SetLimitsForTest(std::size_t maxEntries, std::size_t byteBudget);

 private:
  using LRU = std::list<std::string>;  // keys, most recent first
  struct Entry {
    std::string sessionID;
    std::string condition;
    std::size_t bytes = 0;
    std::shared_ptr<const KeptProgram> program;
    std::shared_ptr<const KeptBytes> kept;
    LRU::iterator lru;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  // Each with mu_ held.
  const Entry* findLocked(std::string_view key) const;
  bool staleLocked(std::string_view sessionID, Ticket ticket) const;
  void keepLocked(std::string key, Entry entry);
  // The least recently used go while over the count or the byte budget.
  void evictLocked();
  void eraseLocked(Entries::iterator it);

  mutable std::mutex mu_;
  Entries entries_;                                                  // guarded by mu_
  mutable LRU lru_;                                                  // guarded by mu_
  std::multimap<std::string, std::string, std::less<>> bySession_;  // guarded by mu_; session -> key
  std::map<std::string, Ticket, std::less<>> forgotten_;             // guarded by mu_; session -> when
  Ticket forgottenFloor_ = 0;                                        // guarded by mu_
  mutable Ticket clock_ = 0;                                         // guarded by mu_
  std::size_t bytes_ = 0;                                            // guarded by mu_
  std::size_t maxEntries_ = kDefaultMaxEntries;                      // guarded by mu_
  std::size_t budget_ = kDefaultByteBudget;                          // guarded by mu_
};

}  // namespace spindrake::app
