/*
 * Checks the lists of manually entered bill-of-material items that the store keeps under process
 * ids. Writes check their input first and number the items that come without an id from one
 * counter shared by the processes; reads hand back copies. A snapshot can therefore be worked on
 * while the store moves on, and ApplyStockMetrics later writes results back to items that still
 * match it. Each test builds its own store, so numbering starts again at manual_1.
 */
#include "shopsuite/manual_bom_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace spindrake::shopsuite {
namespace {

// The defaults make a valid item with a blank id, which asks the store to generate one. Tests
// spoil one argument at a time.
ManualBOMLineItem Item(std::string name, std::int64_t qty = 1, std::string id = "") {
  ManualBOMLineItem item;
  item.ID = std::move(id);
  item.PartName = std::move(name);
  item.Quantity = qty;
  return item;
}

// Keeps the order of the list, so comparisons also check the order of storage.
std::vector<std::string> IDs(const std::vector<ManualBOMLineItem>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) {
    ids.push_back(i.ID);
  }
  return ids;
}

TEST(ManualBOMStore, GeneratedIDsAreSharedAcrossProcesses) {
  ManualBOMStore store;
  // The process id is trimmed, so the list is found under "p1". An id supplied by the caller is
  // stored as given, blanks included, and uses up no number: the item after it gets manual_2.
  ASSERT_TRUE(store.Set(" p1 ", {Item("a"), Item("b", 2, " keep "), Item("c"), Item("d")}));
  EXPECT_EQ(IDs(store.Get("p1")), (std::vector<std::string>{"manual_1", " keep ", "manual_2", "manual_3"}));
  auto stored = store.Upsert("p2", Item("e"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, "manual_4");
  // Replacing the list never reuses a number.
  ASSERT_TRUE(store.Set("p1", {Item("f")}));
  EXPECT_EQ(IDs(store.Get("p1")), (std::vector<std::string>{"manual_5"}));
}

TEST(ManualBOMStore, InvalidInputStoresNothing) {
  ManualBOMStore store;
  ASSERT_TRUE(store.Set("p1", {Item("kept")}));

  // Two of the three items are bad and the first of them is reported, counted from 0. The valid
  // item ahead of it is not stored either: the list is replaced as a whole or not at all.
  auto set = store.Set("p1", {Item("ok"), Item("zero", 0), Item("", 1)});
  ASSERT_FALSE(set);
  EXPECT_TRUE(base::Is(set.error(), ErrInvalidManualBOMItem));
  EXPECT_EQ(set.error().message(),
            "manual bom line item requires a part name and positive quantity: item at index 1 (\"zero\")");
  EXPECT_EQ(store.Get("p1").at(0).PartName, "kept");

  auto blankName = store.Set("p1", {Item("  ")});
  ASSERT_FALSE(blankName);
  EXPECT_EQ(blankName.error().message(),
            "manual bom line item requires a part name and positive quantity: item at index 0 (\"  \")");

  // A single item has no place in a list, so these messages end without an index.
  for (const auto& bad : {Item(" "), Item("x", 0), Item("x", -3)}) {
    auto up = store.Upsert("p1", bad);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), "manual bom line item requires a part name and positive quantity");
  }
  EXPECT_EQ(store.Get("p1").size(), 1u);

  // A blank process id is an error for the two writes. Reading gives an empty list, deleting gives
  // false and clearing does nothing.
  for (const auto* pid : {"", "  "}) {
    auto s = store.Set(pid, {Item("a")});
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrProcessIDRequired));
    EXPECT_EQ(s.error().message(), "process id must not be empty");
    auto u = store.Upsert(pid, Item("a"));
    ASSERT_FALSE(u);
    EXPECT_TRUE(base::Is(u.error(), ErrProcessIDRequired));
    EXPECT_TRUE(store.Get(pid).empty());
    EXPECT_FALSE(store.Delete(pid, "manual_1"));
    store.Clear(pid);
  }
  // Just p1 is left: the refused writes must not have created an entry under a blank id.
  EXPECT_EQ(store.SnapshotAll().size(), 1u);
}

TEST(ManualBOMStore, UpsertDeleteAndClear) {
  ManualBOMStore store;
  ASSERT_TRUE(store.Set("p1", {Item("a"), Item("b")}));
  // A known id replaces the item where it stands, so the list keeps its length and order.
  auto replaced = store.Upsert("p1", Item("a2", 5, "manual_1"));
  ASSERT_TRUE(replaced);
  auto items = store.Get("p1");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].PartName, "a2");
  EXPECT_EQ(items[0].Quantity, 5);

  EXPECT_FALSE(store.Delete("p1", "manual_9"));
  // The item id is trimmed before the search, just as the process id is.
  EXPECT_TRUE(store.Delete("p1", " manual_1 "));
  EXPECT_EQ(IDs(store.Get("p1")), (std::vector<std::string>{"manual_2"}));
  EXPECT_TRUE(store.Delete("p1", "manual_2"));
  // The last item takes the process with it.
  EXPECT_TRUE(store.SnapshotAll().empty());
  EXPECT_TRUE(store.Get("p1").empty());

  // An empty list is kept as a present, empty entry; Clear removes it.
  ASSERT_TRUE(store.Set("p2", {}));
  // Get returns an empty list for an absent process too, so the snapshot is needed to tell the two
  // states apart.
  auto all = store.SnapshotAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.at("p2").empty());
  store.Clear(" p2 ");
  EXPECT_TRUE(store.SnapshotAll().empty());
}

TEST(ManualBOMStore, HandsOutCopies) {
  ManualBOMStore store;
  ManualBOMLineItem in = Item("a");
  in.Notes = "note";
  in.ThicknessMm = 3;
  std::vector<ManualBOMLineItem> list = {in};
  ASSERT_TRUE(store.Set("p1", list));
  list[0].PartName = "changed";
  *list[0].Notes = "changed";

  auto got = store.Get("p1");
  got[0].PartName = "changed";
  *got[0].Notes = "changed";
  got[0].ThicknessMm.reset();
  auto snap = store.SnapshotAll();
  snap["p1"][0].Quantity = 99;
  // The caller's item still has a blank id, as Set did not write the generated one back. This call
  // therefore adds a second item instead of replacing the first.
  auto up = store.Upsert("p1", in);
  ASSERT_TRUE(up);
  up->PartName = "changed";

  // By now the caller's list, the result of Get, the snapshot and the result of Upsert have been
  // edited. None of that may show here.
  auto again = store.Get("p1");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].PartName, "a");
  EXPECT_EQ(again[0].Notes, "note");
  EXPECT_EQ(again[0].ThicknessMm, 3);
  EXPECT_EQ(again[0].Quantity, 1);
  EXPECT_EQ(again[1].PartName, "a");
}

TEST(ManualBOMStore, ItemsPerProcessAreBounded) {
  ManualBOMStore store;
  std::vector<ManualBOMLineItem> full(kMaxManualBOMItemsPerProcess, Item("x"));
  auto tooMany = full;
  tooMany.push_back(Item("x"));
  auto s = store.Set("p1", tooMany);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrTooManyManualBOMItems));
  // The refused list must not have used up numbers. The replacement below finds manual_1 only if
  // numbering starts with this list; otherwise it would count as an addition and fail on the full
  // list.
  ASSERT_TRUE(store.Set("p1", full));
  auto up = store.Upsert("p1", Item("one more"));
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::Is(up.error(), ErrTooManyManualBOMItems));
  // Replacing an item is still possible.
  EXPECT_TRUE(store.Upsert("p1", Item("renamed", 1, "manual_1")));
  EXPECT_EQ(store.Get("p1").size(), kMaxManualBOMItemsPerProcess);
}

// Metrics asked for a snapshot land only on items that are still there as
// they were: a cleared list stays cleared, a replaced or re-profiled item
// keeps what it has.
TEST(ManualBOMStore, StockMetricsApplyOnlyToUnchangedItems) {
  ManualBOMStore store;
  ManualBOMLineItem tube = Item("tube");
  tube.ProfileLabel = "Round tube";
  tube.ThicknessMm = 3;
  ManualBOMLineItem plate = Item("plate");
  plate.ProfileLabel = "Plate";
  ASSERT_TRUE(store.Set("p1", {tube, plate, Item("bolt")}));
  ASSERT_TRUE(store.Set("p2", {tube}));
  auto snap = store.SnapshotAll();
  // The result repeats the id, profile and thickness it was computed for. The store compares these
  // with the live item to see whether the figures still apply.
  auto metricsFor = [](const ManualBOMLineItem& item, double volume) {
    return ManualItemStockMetrics{.ItemID = item.ID,
                                  .ProfileLabel = item.ProfileLabel,
                                  .ThicknessMm = item.ThicknessMm,
                                  .CrossSectionAreaMm2 = 10,
                                  .NetVolumeMm3 = volume,
                                  .SurfacePerimeterMm = 20,
                                  .NetFlatAreaMm2 = 30};
  };
  // Refers into the snapshot, which keeps the old plate after the edits below.
  const auto& p1 = snap.at("p1");

  // Meanwhile: p1's plate is re-profiled, p2 is cleared.
  ManualBOMLineItem edited = p1[1];
  edited.ProfileLabel = "Angle";
  ASSERT_TRUE(store.Upsert("p1", edited));
  store.Clear("p2");

  // Only the tube counts: the plate's profile is now "Angle" while its metrics say "Plate", and no
  // item has the id manual_99. The two mismatches are skipped without holding back the match.
  EXPECT_EQ(store.ApplyStockMetrics("p1", {metricsFor(p1[0], 100), metricsFor(p1[1], 200),
                                           metricsFor(Item("gone", 1, "manual_99"), 300)}),
            1u);
  EXPECT_EQ(store.ApplyStockMetrics(" p2 ", {metricsFor(snap.at("p2")[0], 100)}), 0u);
  EXPECT_EQ(store.ApplyStockMetrics("", {metricsFor(p1[0], 100)}), 0u);

  auto now = store.Get("p1");
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].NetVolumeMm3, 100);
  EXPECT_EQ(now[0].CrossSectionAreaMm2, 10);
  EXPECT_EQ(now[0].SurfacePerimeterMm, 20);
  EXPECT_EQ(now[0].NetFlatAreaMm2, 30);
  EXPECT_EQ(now[1].NetVolumeMm3, 0);
  EXPECT_EQ(now[1].ProfileLabel, "Angle");
  EXPECT_EQ(now[2].NetVolumeMm3, 0);
  EXPECT_TRUE(store.Get("p2").empty());
  // Get alone could not show this, since it is also empty for an entry without items. Applying
  // metrics must not bring the cleared process back.
  EXPECT_EQ(store.SnapshotAll().count("p2"), 0u);
}

TEST(ManualBOMStore, ConcurrentWritersGetDistinctIDs) {
  ManualBOMStore store;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      // Eight threads share three process ids, so two or three of them write to the same list. The
      // fullest lists reach 3 * 200 = 600 items, which has to stay within the limit per process.
      const std::string pid = "p" + std::to_string(t % 3);
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(store.Upsert(pid, Item("x")));
        (void)store.Get(pid);
        (void)store.SnapshotAll();
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::set<std::string> ids;
  size_t count = 0;
  for (const auto& [pid, items] : store.SnapshotAll()) {
    for (const auto& i : items) {
      ids.insert(i.ID);
      ++count;
    }
  }
  // A lost update would leave fewer than 8 * 200 = 1600 items, and a number given out twice would
  // make the set smaller than the count.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(ids.size(), count);
}

}  // namespace
}  // namespace spindrake::shopsuite
