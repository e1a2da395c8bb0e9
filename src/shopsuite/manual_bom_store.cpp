/*
 * Holds each process's hand-entered lines in one map behind a shared mutex. Process ids are
 * trimmed before they serve as keys, and input is checked before the lock is taken, so a refused
 * call changes nothing. Readers share the lock and writers hold it alone; both hand out copies, so
 * a caller cannot reach into the map. Generated item ids come from one counter for all processes.
 * ApplyStockMetrics lets a caller work out metrics from a copy without the lock and bring them
 * back later.
 */
#include "shopsuite/manual_bom_store.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "shopsuite/errors.h"

namespace spindrake::shopsuite {

namespace {

bool validItem(const ManualBOMLineItem& item) {
  return !base::TrimSpace(item.PartName).empty() && item.Quantity >= 1;
}

base::Error tooManyItems() {
  return classError(ErrTooManyManualBOMItems, fmt::format("at most {} per session", kMaxManualBOMItemsPerProcess));
}

}  // namespace

// The caller holds mu_ exclusively, since the counter is shared by all processes. The counter only
// goes up, so deleting "manual_2" does not make the next generated id "manual_2" again.
void ManualBOMStore::assignIDLocked(ManualBOMLineItem& item) {
  if (base::TrimSpace(item.ID).empty()) {
    item.ID = fmt::format("manual_{}", ++nextSeq_);
  }
}

base::Status ManualBOMStore::Set(std::string_view processID, const std::vector<ManualBOMLineItem>& items) {
  const std::string pid(base::TrimSpace(processID));
  if (pid.empty()) {
    return base::Fail(ErrProcessIDRequired);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!validItem(items[i])) {
      return base::Fail(classError(ErrInvalidManualBOMItem,
                                   fmt::format("item at index {} ({})", i, base::Quote(items[i].PartName))));
    }
  }
  if (items.size() > kMaxManualBOMItemsPerProcess) {
    return base::Fail(tooManyItems());
  }
  // Copied before locking, so that the lock is held only while ids are given out and the list is
  // moved in.
  std::vector<ManualBOMLineItem> copies = items;
  std::unique_lock lock(mu_);
  for (ManualBOMLineItem& item : copies) {
    assignIDLocked(item);
  }
  byProc_.insert_or_assign(pid, std::move(copies));
  return {};
}

std::vector<ManualBOMLineItem> ManualBOMStore::Get(std::string_view processID) const {
  const std::string_view pid = base::TrimSpace(processID);
  if (pid.empty()) {
    return {};
  }
  std::shared_lock lock(mu_);
  auto it = byProc_.find(pid);
  if (it == byProc_.end()) {
    return {};
  }
  // The copy is made before the lock is released.
  return it->second;
}

std::map<std::string, std::vector<ManualBOMLineItem>> ManualBOMStore::SnapshotAll() const {
  std::shared_lock lock(mu_);
  // The returned map has another comparator type than byProc_, so it is built from the range,
  // still under the lock.
  return {byProc_.begin(), byProc_.end()};
}

base::Result<ManualBOMLineItem> ManualBOMStore::Upsert(std::string_view processID, const ManualBOMLineItem& item) {
  const std::string pid(base::TrimSpace(processID));
  if (pid.empty()) {
    return base::Fail(ErrProcessIDRequired);
  }
  if (!validItem(item)) {
    return base::Fail(ErrInvalidManualBOMItem);
  }
  ManualBOMLineItem copy = item;
  std::unique_lock lock(mu_);
  // The id must be settled before the search below, which compares by it.
  assignIDLocked(copy);
  // Creates the list of a new process. The limit below cannot refuse an empty list, so a failed
  // call leaves no empty entry behind.
  auto& list = byProc_[pid];
  for (ManualBOMLineItem& existing : list) {
    if (existing.ID == copy.ID) {
      // The whole item is replaced, stock metrics included: they become what the given item
      // carried.
      existing = std::move(copy);
      return existing;
    }
  }
  // Checked only when appending, so items of a full list can still be replaced.
  if (list.size() >= kMaxManualBOMItemsPerProcess) {
    return base::Fail(tooManyItems());
  }
  list.push_back(std::move(copy));
  return list.back();
}

bool ManualBOMStore::Delete(std::string_view processID, std::string_view itemID) {
  const std::string_view pid = base::TrimSpace(processID);
  const std::string_view id = base::TrimSpace(itemID);
  if (pid.empty() || id.empty()) {
    return false;
  }
  std::unique_lock lock(mu_);
  auto it = byProc_.find(pid);
  if (it == byProc_.end()) {
    return false;
  }
  auto& list = it->second;
  for (auto item = list.begin(); item != list.end(); ++item) {
    if (item->ID == id) {
      list.erase(item);
      if (list.empty()) {
        byProc_.erase(it);
      }
      // The erase has invalidated the iterators, so the loop must not go on.
      return true;
    }
  }
  return false;
}

void ManualBOMStore::Clear(std::string_view processID) {
  const std::string_view pid = base::TrimSpace(processID);
  if (pid.empty()) {
    return;
  }
  std::unique_lock lock(mu_);
  if (auto it = byProc_.find(pid); it != byProc_.end()) {
    byProc_.erase(it);
  }
}

size_t ManualBOMStore::ApplyStockMetrics(std::string_view processID,
                                         const std::vector<ManualItemStockMetrics>& metrics) {
  const std::string_view pid = base::TrimSpace(processID);
  if (pid.empty() || metrics.empty()) {
    return 0;
  }
  std::unique_lock lock(mu_);
  auto it = byProc_.find(pid);
  if (it == byProc_.end()) {
    return 0;
  }
  size_t applied = 0;
  for (const ManualItemStockMetrics& m : metrics) {
    for (ManualBOMLineItem& item : it->second) {
      // Two absent labels or thicknesses compare equal. The exact comparison of doubles suits a
      // thickness handed back unchanged.
      if (item.ID != m.ItemID || item.ProfileLabel != m.ProfileLabel || item.ThicknessMm != m.ThicknessMm) {
        continue;
      }
      item.CrossSectionAreaMm2 = m.CrossSectionAreaMm2;
      item.NetVolumeMm3 = m.NetVolumeMm3;
      item.SurfacePerimeterMm = m.SurfacePerimeterMm;
      item.NetFlatAreaMm2 = m.NetFlatAreaMm2;
      ++applied;
      break;
    }
  }
  return applied;
}

}  // namespace spindrake::shopsuite
