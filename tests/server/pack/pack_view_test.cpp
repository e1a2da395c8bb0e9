// The pack panel's view model: profile groups and the per-stick and
// whole-pack figures derived from the engine's pack.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/random.h"
#include "server/server.h"
#include "vexoapi/records_pack.h"
#include "server/pack/pack_view.h"

namespace spindrake::server {
namespace {

using vexoapi::PackEntryDetail;
using vexoapi::PackPartDetail;
using vexoapi::PackResponse;
using vexoapi::PackStickDetail;

// Gives each test a server with its own rates and meta files under a random directory, so runs
// side by side do not share state.
class PackViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pack_view_" + base::RandomHex(6).value_or("x"));
    auto s = Server::NewServer(nullptr, "", false,
                               ServerOptions{(dir_ / "rates").string(), (dir_ / "meta.db").string()});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  // The server is closed before its directory is deleted, so that its files are not removed while
  // in use. The null check matters because TearDown also runs when the assertion in SetUp failed
  // and no server was stored.
  void TearDown() override {
    if (server_) {
      (void)server_->Close();
    }
    // With an error code, remove_all reports a failed cleanup there and does not throw.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // For packs that are present: the result is an optional and is dereferenced here. The absent
  // pack is tested without this helper.
  PackResponse view(PackResponse p) { return *server::populatePackProfiles(std::move(p)); }

  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
};

// Length follows from the two positions, so the cut lengths expected below can be worked out from
// them: 12.5 to 100 gives 87.5.
PackEntryDetail entry(std::string name, double start, double end) {
  PackEntryDetail e;
  e.Name = std::move(name);
  e.PackStartX = start;
  e.PackEndX = end;
  e.Length = end - start;
  return e;
}

PackPartDetail part(std::string id, std::string profile, std::string dims, bool active) {
  PackPartDetail p;
  p.SolidID = std::move(id);
  p.Profile = std::move(profile);
  p.Dimensions = std::move(dims);
  p.MatchesActive = active;
  return p;
}

TEST_F(PackViewTest, AbsentPackStaysAbsent) { EXPECT_FALSE(server::populatePackProfiles(std::nullopt).has_value()); }

TEST_F(PackViewTest, PartKindsGroupByProfileAndDimensions) {
  PackResponse p;
  // A group already on the incoming pack must be thrown away; the groups are built anew from the
  // parts.
  p.Profiles = {{"stale", "x", "y", "x (y)", 9, true}};
  // a and c share profile and dimensions and form one group, while d differs in its dimensions
  // alone and gets its own. Groups stand in the order of their first part and carry that part's
  // id. The first group is active because c is, even though a is not, and Flat has no dimensions,
  // so its label has no brackets.
  p.Parts = std::vector<PackPartDetail>{part("a", "Round", "48.3 x 3.2", false), part("b", "Flat", "", false),
                                        part("c", "Round", "48.3 x 3.2", true), part("d", "Round", "60.3 x 3.9", false)};
  PackResponse v = view(std::move(p));
  ASSERT_EQ(v.Profiles.size(), 3u);
  const auto& round = v.Profiles[0];
  EXPECT_EQ(round.SolidID, "a");
  EXPECT_EQ(round.Label, "Round (48.3 x 3.2)");
  EXPECT_EQ(round.PartCount, 2);
  EXPECT_TRUE(round.IsActive);
  EXPECT_EQ(v.Profiles[1].Label, "Flat");
  EXPECT_FALSE(v.Profiles[1].IsActive);
  EXPECT_EQ(v.Profiles[2].SolidID, "d");
}

TEST_F(PackViewTest, WasteBetweenPartsNotBehindTheLast) {
  PackStickDetail s;
  s.TubeLength = 1000;
  s.UsedLength = 400;
  PackEntryDetail a = entry("A", 12.5, 100);
  PackEntryDetail b = entry("B", 110, 200);       // 10 mm gap
  PackEntryDetail c = entry("C", 190, 300);       // overlaps B: no waste
  c.InterlockSavingsMm = 5;                       // 190 - 200 + 5 < 0
  PackEntryDetail d = entry("D", 350, 400);       // shares C's end cut: no waste
  c.SharesCommonEndCut = true;
  // The entries are copied into the list, so the settings on c have to be made before this point.
  s.Entries = std::vector<PackEntryDetail>{a, b, c, d};
  PackResponse p;
  p.Sticks = std::vector<PackStickDetail>{s};
  p.Summary.TotalCutLength = 4200;  // the engine's own figure stays

  PackResponse v = view(std::move(p));
  const auto& st = v.Sticks->front();
  // The first part starts at 12.5, and the stock in front of it counts as waste.
  EXPECT_DOUBLE_EQ(st.LeadingWaste, 12.5);
  const auto& e = *st.Entries;
  EXPECT_DOUBLE_EQ(e[0].TrailingWaste, 10);
  EXPECT_EQ(e[0].NextPartName, "B");
  EXPECT_DOUBLE_EQ(e[1].TrailingWaste, 0);
  // The gap between C at 300 and D at 350 would be 50, but the shared end cut sets it to zero.
  EXPECT_DOUBLE_EQ(e[2].TrailingWaste, 0);
  // The 600 behind the last part is remainder, not waste, and is counted in the summary below.
  EXPECT_DOUBLE_EQ(e[3].TrailingWaste, 0);
  EXPECT_EQ(e[3].NextPartName, "");
  // 12.5 in front of A plus the 10 between A and B.
  EXPECT_DOUBLE_EQ(st.TotalWasteLength, 22.5);
  EXPECT_DOUBLE_EQ(st.TotalCutLength, 87.5 + 90 + 110 + 50);
  // 22.5 of the 1000 stock length, in percent.
  EXPECT_DOUBLE_EQ(st.WastePercent, 2.25);
  // The entries add up to 337.5, but a total the engine has already filled in is not replaced.
  EXPECT_DOUBLE_EQ(v.Summary.TotalCutLength, 4200);
  EXPECT_DOUBLE_EQ(v.Summary.TotalWasteLength, 22.5);
  EXPECT_DOUBLE_EQ(v.Summary.TotalStockLength, 1000);
  EXPECT_DOUBLE_EQ(v.Summary.WastePercent, 2.25);
  EXPECT_DOUBLE_EQ(v.Summary.TotalRemainderLength, 600);  // back-filled: no dead zone
}

TEST_F(PackViewTest, TubeRemnantLeavesTheChuckDeadZoneOut) {
  struct Case {
    double used;
    double engineRemnant;
    double want;
  };
  // In the first case 6000 - 5000 - 150 leaves 850, which replaces the engine's 999. In the second
  // 6000 - 5900 - 150 is -50, so there is nothing to put in its place and the engine's 42 stays.
  for (const Case& c : {Case{5000, 999, 850}, Case{5900, 42, 42}}) {
    PackStickDetail s;
    // The stick has no tube length of its own, so the pack's stock length of 6000 is used.
    s.UsedLength = c.used;
    s.RemnantLength = c.engineRemnant;
    PackResponse p;
    p.StockTubeLength = 6000;
    p.ChuckDeadZoneMm = 150;
    p.Sticks = std::vector<PackStickDetail>{s};
    PackResponse v = view(std::move(p));
    const auto& st = v.Sticks->front();
    EXPECT_DOUBLE_EQ(st.RemnantLength, c.want) << c.used;
    EXPECT_DOUBLE_EQ(st.ChuckDeadZoneMm, 150);
    // 6000 less the 150 the chuck holds, whatever has been used.
    EXPECT_DOUBLE_EQ(st.AvailableCutLength, 5850);
    // With 5900 used this is 6050, more than the stock; the figure is not capped.
    EXPECT_DOUBLE_EQ(st.MinRequiredStockLength, 150 + c.used);
    // Without entries: no cut, no waste.
    EXPECT_DOUBLE_EQ(st.TotalCutLength, 0);
    EXPECT_DOUBLE_EQ(st.WastePercent, 0);
    EXPECT_DOUBLE_EQ(v.AvailableCutLength, 5850);
    EXPECT_DOUBLE_EQ(v.MinRequiredStockLength, 150 + c.used);
    EXPECT_DOUBLE_EQ(v.Summary.ChuckDeadZoneMm, 150);
    EXPECT_DOUBLE_EQ(v.Summary.AvailableCutLength, 5850);
    EXPECT_DOUBLE_EQ(v.Summary.TotalRemainderLength, c.want);
  }
}

TEST_F(PackViewTest, FlatSheetsTakeThePackWidthAndTheirRemnant) {
  PackStickDetail s;
  s.UsedLength = 1500;
  s.LeadingWaste = 7;  // kept: the sheet has no entries
  PackResponse p;
  p.IsFlat = true;
  p.StockTubeLength = 2438.4;
  p.SheetWidth = 1219.2;
  p.ChuckDeadZoneMm = 150;  // no dead zone on a sheet
  p.Sticks = std::vector<PackStickDetail>{s};
  PackResponse v = view(std::move(p));
  const auto& st = v.Sticks->front();
  EXPECT_DOUBLE_EQ(st.SheetWidth, 1219.2);
  // 2438.4 - 1500, with nothing taken off for the chuck.
  EXPECT_DOUBLE_EQ(st.RemnantLength, 938.4);
  // With entries this would be worked out from the first one, as in the tube test above.
  EXPECT_DOUBLE_EQ(st.LeadingWaste, 7);
  EXPECT_DOUBLE_EQ(st.ChuckDeadZoneMm, 0);
  // The available cut length is a tube figure and stays at zero for a sheet, on the stick and on
  // the pack.
  EXPECT_DOUBLE_EQ(st.AvailableCutLength, 0);
  EXPECT_DOUBLE_EQ(v.AvailableCutLength, 0);
}

TEST_F(PackViewTest, NoSticksCountsTheStockOfAllOfThem) {
  PackResponse p;
  // With no stick list, the count times the stock length has to do: 3 times 6000 is 18000.
  p.TotalSticks = 3;
  p.StockTubeLength = 6000;
  p.Summary.MinRequiredStockLength = 777;
  PackResponse v = view(std::move(p));
  EXPECT_DOUBLE_EQ(v.Summary.TotalStockLength, 18000);
  EXPECT_DOUBLE_EQ(v.Summary.WastePercent, 0);
  // No stick gives a figure here, so the pack takes over the one already in the summary.
  EXPECT_DOUBLE_EQ(v.MinRequiredStockLength, 777);
  // One stock length, not three, and no dead zone is set to take off.
  EXPECT_DOUBLE_EQ(v.AvailableCutLength, 6000);
}

}  // namespace
}  // namespace spindrake::server
