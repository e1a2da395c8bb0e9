#pragma once

// What this run of the application learned about a session and later
// requests of it need: the upload's name, whether it is a 2D drawing, the
// sheet size a sample's first page applies, the bytes the 3D viewer loads
// and the session's pending program generation. One record per session,
// found under each of its ids (the upload's file id and the engine's
// process id).
//
// Nothing here is the only copy: the bytes are in the upload's bundle or at
// the engine, the name and the drawing mark in the session store. So the
// viewer bytes are kept under a byte budget, the least recently used going
// first, and the records themselves are bounded in number; a record also
// goes when its session is deleted.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"

namespace spindrake::app {

// The stock length and sheet width (mm) a sample's first session page
// applies to its pack.
struct SheetSize {
  double stockLength = 0;
  double sheetWidth = 0;
};

struct SessionFacts {
  std::string uploadName;
  bool is2DVector = false;
  std::optional<SheetSize> sampleSheetSize;
  std::shared_ptr<const std::string> viewerBytes;  // null when not held
  // The upload's bundle, where the viewer bytes are read when not held.
  std::string bundleFileID{};
};

class SessionFactsCache {
 public:
  static constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;
  static constexpr std::size_t kDefaultMaxRecords = 4096;

  // One record for a new upload under all of `ids`, replacing whatever any
  // of them held. Viewer bytes larger than the whole budget are not kept.
  void Remember(const std::vector<std::string>& ids, SessionFacts facts);

  // A copy of the facts under `id`, or none; marks the record used.
  std::optional<SessionFacts> Find(std::string_view id) const;
  // The viewer bytes under `id`, or null; marks the record used.
  std::shared_ptr<const std::string> ViewerBytes(std::string_view id) const;
  bool Is2DVector(std::string_view id) const;
  std::string UploadName(std::string_view id) const;

  // Each of these makes a record for `id` when there is none.
  void MarkVector(std::string_view id);
  void KeepViewerBytes(std::string_view id, std::shared_ptr<const std::string> bytes);
  void SetSampleSheetSize(std::string_view id, SheetSize size);
  // Takes the sheet size out in one step, so that two first views cannot
  // both apply it.
  std::optional<SheetSize> TakeSampleSheetSize(std::string_view id);

  // Drops the record found under `id` (under every id it has).
  void Forget(std::string_view id);

  // The session's program generation: a new one cancels the one pending,
  // whose cancel function is kept until the next begin or cancel. Calling the
  // returned function ends the run and forgets it when it is still the one
  // kept, so finished runs do not pile up.
  std::pair<base::Ctx, base::CancelFunc> BeginGeneration(const base::Ctx& parent, std::string_view id);
  void CancelGeneration(std::string_view id);
  std::size_t PendingGenerationsForTest() const;

  std::size_t size() const;      // records
  std::size_t byteSize() const;  // viewer bytes held
  void SetByteBudgetForTest(std::size_t budget);
  void SetMaxRecordsForTest(std::size_t max);

 private:
  struct Record;
  using RecordPtr = std::shared_ptr<Record>;
  using LRU = std::list<RecordPtr>;
  struct Record {
    std::vector<std::string> ids;
    SessionFacts facts;
    std::uint64_t generation = 0;  // of the pending run; 0 when none
    base::CancelFunc cancel;
    LRU::iterator lru;
  };

  // Each with mu_ held.
  RecordPtr findLocked(std::string_view id) const;
  RecordPtr findOrMakeLocked(std::string_view id);
  void dropLocked(const RecordPtr& r);
  void setBytesLocked(Record& r, std::shared_ptr<const std::string> bytes);
  void evictLocked();

  mutable std::mutex mu_;
  std::map<std::string, RecordPtr, std::less<>> byID_;  // guarded by mu_
  mutable LRU lru_;                                     // guarded by mu_; most recent first
  std::size_t bytes_ = 0;                               // guarded by mu_
  std::size_t budget_ = kDefaultByteBudget;             // guarded by mu_
  std::size_t maxRecords_ = kDefaultMaxRecords;         // guarded by mu_
  std::uint64_t generations_ = 0;                       // guarded by mu_
};

}  // namespace spindrake::app
