#pragma once
// Manual (non-CAD) bill-of-materials lines of every session, such as bought
// hardware or parts cut elsewhere, kept in memory by process id for the
// life of the application.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::shopsuite {

inline const base::ErrorClass ErrProcessIDRequired{"process id must not be empty"};
inline const base::ErrorClass ErrInvalidManualBOMItem{
    "manual bom line item requires a part name and positive quantity"};
inline const base::ErrorClass ErrTooManyManualBOMItems{"too many manual bom line items"};

// Items one session may hold; a bill of materials read from CSV has at most
// as many rows.
inline constexpr size_t kMaxManualBOMItemsPerProcess = 10000;

struct ManualBOMLineItem {
  std::string ID;
  std::string PartName;
  std::string Material;
  std::optional<double> ThicknessMm;
  std::optional<std::string> ProfileLabel;  // free-text stock shape
  std::int64_t Quantity = 0;
  double UnitPrice = 0;
  std::optional<double> UnitWeightKg;
  std::optional<std::string> Notes;
  // Stock metrics, filled by the services for recognisable profiles.
  double CrossSectionAreaMm2 = 0;
  double NetVolumeMm3 = 0;
  double SurfacePerimeterMm = 0;
  double NetFlatAreaMm2 = 0;
};

// Stock metrics worked out for one stored item from its profile label and
// thickness as they were when the metrics were asked for.
struct ManualItemStockMetrics {
  std::string ItemID;
  std::optional<std::string> ProfileLabel;
  std::optional<double> ThicknessMm;
  double CrossSectionAreaMm2 = 0;
  double NetVolumeMm3 = 0;
  double SurfacePerimeterMm = 0;
  double NetFlatAreaMm2 = 0;
};

class ManualBOMStore {
 public:
  // Replaces the whole list of the process (an empty list stays present).
  // Items without an id get one; an invalid item stores nothing.
  base::Status Set(std::string_view processID, const std::vector<ManualBOMLineItem>& items);
  // A copy of the process's items; empty when it has none.
  std::vector<ManualBOMLineItem> Get(std::string_view processID) const;
  std::map<std::string, std::vector<ManualBOMLineItem>> SnapshotAll() const;
  // Replaces the item with the same id, else appends it; returns the stored item.
  base::Result<ManualBOMLineItem> Upsert(std::string_view processID, const ManualBOMLineItem& item);
  // Removes the first item with this id; the process goes with its last item.
  bool Delete(std::string_view processID, std::string_view itemID);
  void Clear(std::string_view processID);
  // Writes metrics into the items of the process that still hold the same
  // id, profile label and thickness, all under one lock: a list replaced,
  // cleared or edited since the metrics were asked for is neither revived
  // nor overwritten. Returns how many items took metrics.
  size_t ApplyStockMetrics(std::string_view processID, const std::vector<ManualItemStockMetrics>& metrics);

 private:
  void assignIDLocked(ManualBOMLineItem& item);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<ManualBOMLineItem>, std::less<>> byProc_;  // guarded by mu_
  std::uint64_t nextSeq_ = 0;                                                 // guarded by mu_
};

}  // namespace spindrake::shopsuite
