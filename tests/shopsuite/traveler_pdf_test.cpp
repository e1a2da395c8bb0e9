// The shop traveler document: its pages and their order, what each section
// prints, the unit forms and part codes, long cut lists, and the failures.
// The pages are also drawn as PNG pictures beside the PDFs, to be looked at.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../shoppdf/fixtures.h"
#include "shopsuite/traveler_pdf.h"

namespace spindrake::shopsuite {
namespace {

namespace fs = std::filesystem;
namespace pdf = shoppdf::testing;

// A fixed traveler record is rendered to PDF, written to disk and read back as page sizes and page
// text, which are compared with the expected wording. Entry, Stick, Sheet and Plan build the parts
// that Data assembles, and the tests then change single fields of its result. Render returns an
// empty path when rendering fails, so a test must check the path before it reads the file.
// Snapshot runs last, on the finished file. The unit forms and part codes are tested by direct
// calls, without a document.
vexoapi::PackEntryDetail Entry(std::int64_t index, std::string solid, std::string name, double start, double length,
                               double width = 0) {
  vexoapi::PackEntryDetail e;
  e.EntryIndex = index;
  e.SolidID = std::move(solid);
  e.Name = std::move(name);
  e.PackStartX = start;
  e.PackEndX = start + length;
  e.Length = length;
  e.Width = width;
  return e;
}

// The remnant is given by the caller and not worked out from the entries, so the expected text
// follows the argument: the first stick of Data prints "REMNANT 2400 mm" although its last entry
// ends at 3503 of 6096.
vexoapi::PackStickDetail Stick(std::vector<vexoapi::PackEntryDetail> entries, double length, double remnant) {
  vexoapi::PackStickDetail s;
  s.TubeLength = length;
  s.RemnantLength = remnant;
  s.EfficiencyPercent = 81.5;
  s.ChuckDeadZoneMm = 120;
  s.Entries = std::move(entries);
  return s;
}

// The pieces are laid out along X without overlap: the plate covers 20 to 520, the gusset 560 to
// 860, the cut crosses the full width at 880, and the remnant starts at 900. Keep that order when
// a size changes, because the page test looks for the cut and remnant figures.
vexoapi::PackStickDetail Sheet() {
  vexoapi::PackStickDetail s;
  s.TubeLength = 2500;
  s.SheetWidth = 1250;
  s.EfficiencyPercent = 42;
  auto plate = Entry(0, "plate", "Base plate", 20, 500, 400);
  plate.PackStartY = 20;
  plate.BboxMinX = 20;
  plate.BboxMinY = 20;
  plate.BboxWidth = 500;
  plate.BboxHeight = 400;
  // The hole is a 40 mm square given by its four corners, with the first point not repeated at the
  // end.
  plate.HolePaths = {{{100, 100}, {140, 100}, {140, 140}, {100, 140}}};
  auto gusset = Entry(1, "gusset", "Gusset", 560, 300, 300);
  gusset.PackStartY = 20;
  // Three points make this a triangle, so its outline differs from its 300 by 300 extent. The
  // plate has no outline and relies on its bounding box fields instead.
  gusset.OutlinePoints = {{560, 20}, {860, 20}, {560, 320}};
  s.Entries = std::vector<vexoapi::PackEntryDetail>{plate, gusset};
  // The remnant reaches the sheet's far edge, as 900 + 1600 = 2500, and its sides are the 1600 and
  // 1250 that the page text must show.
  s.UsableRemnantRect = vexoapi::PackRemnantRectDetail{900, 0, 1600, 1250};
  s.GuillotineCuts = {{.Axis = "vertical_x", .CoordinateMm = 880, .StartX = 880, .StartY = 0, .EndX = 880,
                       .EndY = 1250}};
  return s;
}

// The totals are set by hand and are not sums over the batches. The summary page is checked
// against these totals, so changing a batch does not move them.
std::shared_ptr<BOMJobPlan> Plan() {
  auto plan = std::make_shared<BOMJobPlan>();
  plan->JobName = "Trailer frame";
  plan->TotalParts = 4;
  plan->TotalQuantity = 9;
  plan->TotalPierces = 22;
  // The summary must show this as "12m 34s", since 12 * 60 + 34 = 754.
  plan->TotalRuntimeSec = 754;
  plan->TotalGrossWeightKg = 40.2;
  plan->TotalNetWeightKg = 31.7;
  BOMProfileBatch tube;
  tube.BatchID = "batch_1";
  tube.ProfileKey = "round|od=50.8|t=3.2|mat=mild_steel";
  tube.DisplayLabel = "Round 50.8 x 3.2";
  tube.Material = "Mild Steel";
  tube.ThicknessMm = 3.175;
  tube.StockCount = 2;
  tube.StockLengthMm = 6096;
  tube.GrossWeightKg = 27.4;
  tube.UtilizationPercent = 64.6;
  BOMProfileBatch flat;
  flat.BatchID = "batch_2";
  flat.ProfileKey = "flat|t=3|mat=mild_steel";
  flat.DisplayLabel = "Plate 3 mm";
  flat.Material = "Mild Steel";
  flat.ThicknessMm = 3;
  flat.StockCount = 1;
  flat.StockLengthMm = 2438.4;
  flat.StockWidthMm = 1219.2;
  flat.GrossWeightKg = 70.0;
  flat.UtilizationPercent = 22.9;
  // Data picks the tube by index 0 and the plate by index 1, so this order must stay.
  plan->Batches = {tube, flat};
  ManualBOMLineItem bolt;
  bolt.PartName = "Hex bolt M10 x 40";
  bolt.Material = "Zinc steel";
  bolt.Quantity = 16;
  bolt.Notes = "Grade 8.8";
  plan->ManualItems = {bolt};
  return plan;
}

// With withFiles false the file list stays empty, which is how the tests get the standalone form
// with its preview note instead of the checksum index.
ShopTravelerData Data(bool withFiles) {
  ShopTravelerData d;
  d.JobName = "Trailer frame";
  d.ProcessID = "proc-42";
  d.GeneratedAtISO = "2026-03-01T10:00:00Z";
  d.MachineName = "Table 2";
  d.WeightUnit = "kg";
  d.LengthUnit = "mm";
  d.Letterhead.CompanyName = "Northside Fabrication";
  d.Letterhead.AddressLines = {"12 Mill Road", "Springfield"};
  d.Letterhead.Phone = "555-0100";
  d.Letterhead.Email = "shop@example.com";
  d.Plan = Plan();
  ShopTravelerProfileNest tube;
  tube.BatchID = "batch_1";
  tube.ProfileKey = d.Plan->Batches[0].ProfileKey;
  tube.DisplayLabel = d.Plan->Batches[0].DisplayLabel;
  tube.Material = "Mild Steel";
  tube.ThicknessMm = 3.175;
  auto a = Entry(0, "tube-a", "Top rail", 0, 2000);
  // This flag is what puts "[CL]" after the name in the expected cut list.
  a.SharesCommonEndCut = true;
  // The upright starts 3 mm after the rail ends at 2000. Its roll of 90 is the "90.0" looked for
  // on the stick page.
  auto b = Entry(1, "tube-b", "Upright", 2003, 1500);
  b.RollOffsetDeg = 90;
  tube.Sticks = {Stick({a, b}, 6096, 2400), Stick({Entry(2, "tube-a", "Top rail", 0, 2000)}, 6096, 3900)};
  // Only tube-a has a code. The upright, at entry index 1, therefore has to fall back to "P2".
  tube.PartCodeBySolidID = {{"tube-a", "TA-1"}};
  ShopTravelerProfileNest flat;
  flat.BatchID = "batch_2";
  flat.ProfileKey = d.Plan->Batches[1].ProfileKey;
  flat.DisplayLabel = "Plate 3 mm";
  flat.Material = "Mild Steel";
  flat.ThicknessMm = 3;
  flat.IsFlat = true;
  flat.Sticks = {Sheet()};
  // The pages follow this order and not the plan's: the sheet comes out on page 2 and the two
  // sticks on pages 3 and 4. Tests that use Profiles[0] and Profiles[1] depend on it as well.
  d.Profiles = {flat, tube};
  d.Consumables = {{.ProfileLabel = "Round 50.8 x 3.2",
                    .Material = "Mild Steel",
                    .ThicknessMm = 3.175,
                    .PresetName = "MS 45A fine",
                    .AmperageA = 45,
                    .CutSpeedMmMin = 2540,
                    .KerfMm = 1.5,
                    .PierceHeightMm = 3.8,
                    .CutHeightMm = 1.5,
                    .Notes = "Fine cut \u00b7 72 PSI"}};
  d.Warnings = {{"unplaced_parts", "warning", "round", "2 parts could not be placed"},
                {"operator_notes", "note", "operator", "Use the new consumables"}};
  if (withFiles) {
    // The size is in bytes and the index prints it in units of 1024, so 20480 is expected as "20.0
    // KB".
    d.Files = {{"01_round/stick_1.nc", "round", "Round 50.8 x 3.2",
                "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 20480},
               {"02_plate/sheet_1.nc", "flat", "Plate 3 mm",
                "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752", 3100}};
  }
  return d;
}

// The two empty arguments stand for the logo's bytes and its image type, so these documents have
// no logo.
fs::path Render(const ShopTravelerData& data, const std::string& test, const std::string& name) {
  auto bytes = RenderShopTravelerPDF(&data, "", "");
  if (!bytes) {
    // ASSERT macros need a function that returns void, so the failure is recorded here and the
    // empty path tells the caller to stop.
    ADD_FAILURE() << "RenderShopTravelerPDF: " << bytes.error().message();
    return {};
  }
  EXPECT_TRUE(bytes->starts_with("%PDF-"));
  return pdf::WriteFile(pdf::OutputDir(test), name, *bytes);
}

// Needs pdftoppm on the search path, and a failing exit status fails the test. The cd makes the
// pictures land beside the PDF, named after its stem. As the PDF is opened after the cd, its path
// has to be absolute.
void Snapshot(const fs::path& file) {
  const std::string cmd = fmt::format("cd '{}' && pdftoppm -png -r 80 '{}' '{}'", file.parent_path().string(),
                                      file.string(), file.stem().string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The summary and the file index are upright Letter pages of 612 by 792 points, while the sheet
// and stick pages between them are turned sideways.
TEST(TravelerPDF, PagesInOrder) {
  auto file = Render(Data(true), "traveler_pages", "traveler.pdf");
  ASSERT_FALSE(file.empty());
  const auto sizes = pdf::PageSizes(file);
  ASSERT_EQ(sizes.size(), 5u);  // summary, 1 sheet, 2 sticks, file index
  EXPECT_EQ(sizes[0], "612 x 792");
  // The sizes are indexed from 0 but pages are numbered from 1, both in the message here and in
  // the calls to pdf::Text below.
  for (int p : {1, 2, 3}) {
    EXPECT_EQ(sizes[p], "792 x 612") << "page " << p + 1;
  }
  EXPECT_EQ(sizes[4], "612 x 792");

  const std::string first = pdf::Text(file, 1);
  for (const char* want : {"SHOP TRAVELER & SETUP SHEET", "Northside Fabrication", "proc-42", "2026-03-01",
                           "RAW MATERIAL BUY LIST", "NON-CAD / HARDWARE ITEMS", "Hex bolt M10 x 40",
                           "CONSUMABLES & PLASMA SETUP", "MS 45A fine", "2540 mm/m", "3.80 / 1.50 mm",
                           "PRODUCTION WARNINGS (2)", "[NOTE] (operator) Use the new consumables", "12m 34s",
                           "40.2 / 31.7 kg", "Gross (kg)", "Page 1 of 5"}) {
    EXPECT_TRUE(Has(first, want)) << want << "\n" << first;
  }
  const std::string sheet = pdf::Text(file, 2);
  for (const char* want : {"Sheet 1 of 1", "Plate 3 mm", "Gusset", "REMNANT 1600 mm x 1250 mm", "X=880 mm",
                           "Page 2 of 5"}) {
    EXPECT_TRUE(Has(sheet, want)) << want << "\n" << sheet;
  }
  const std::string stick1 = pdf::Text(file, 3);
  for (const char* want : {"Stick 1 of 2", "TA-1", "Top rail [CL]", "P2", "90.0", "CHUCK", "REMNANT 2400 mm",
                           "Stock Length: 6096 mm"}) {
    EXPECT_TRUE(Has(stick1, want)) << want << "\n" << stick1;
  }
  EXPECT_TRUE(Has(pdf::Text(file, 4), "Stick 2 of 2"));
  const std::string last = pdf::Text(file, 5);
  for (const char* want : {"G-CODE FILE INDEX & INTEGRITY CHECKSUMS", "01_round/stick_1.nc", "20.0 KB",
                           "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                           "SHOP-FLOOR SIGN-OFF CHECKLIST", "Operator Signature", "Page 5 of 5"}) {
    EXPECT_TRUE(Has(last, want)) << want << "\n" << last;
  }
  // The preview note belongs to travelers without files, and this one has two.
  EXPECT_FALSE(Has(last, "Standalone Shop Traveler preview"));
  Snapshot(file);
}

// Removing the files, consumables and warnings must not change the page count: the last page is
// still page 5. The weight unit is matched after trimming and without regard to case, so " LBS "
// gives "lb".
TEST(TravelerPDF, StandaloneShowsThePreviewNote) {
  ShopTravelerData data = Data(false);
  data.Consumables.clear();
  data.Warnings.clear();
  data.WeightUnit = " LBS ";
  data.LengthUnit = "in";
  auto file = Render(data, "traveler_standalone", "standalone.pdf");
  ASSERT_FALSE(file.empty());
  const std::string first = pdf::Text(file, 1);
  EXPECT_TRUE(Has(first, "Match on controller")) << first;
  EXPECT_FALSE(Has(first, "PRODUCTION WARNINGS"));
  EXPECT_TRUE(Has(first, "Gross (lb)")) << first;
  // These are the plan's kilograms converted: 40.2 * 2.20462 is about 88.6 and 31.7 * 2.20462
  // about 69.9.
  EXPECT_TRUE(Has(first, "88.6 / 69.9 lb")) << first;
  const std::string last = pdf::Text(file, 5);
  EXPECT_TRUE(Has(last, "Standalone Shop Traveler preview")) << last;
  EXPECT_TRUE(Has(last, "SHOP-FLOOR SIGN-OFF CHECKLIST"));
  EXPECT_FALSE(Has(last, "Archive Path"));
  // Page 3 is the first stick, whose 6096 mm of stock divided by 25.4 makes 240 inches.
  EXPECT_TRUE(Has(pdf::Text(file, 3), "240.00 in")) << pdf::Text(file, 3);
  Snapshot(file);
}

TEST(TravelerPDF, LongCutListContinuesWithoutTheBanner) {
  ShopTravelerData data = Data(true);
  std::vector<vexoapi::PackEntryDetail> many;
  // Forty rows are too many for one page, yet they fit the stock: the last brace starts at 39 *
  // 150 = 5850 and ends at 5990, inside 6096.
  for (int i = 0; i < 40; ++i) {
    many.push_back(Entry(i, "s" + std::to_string(i), "Brace " + std::to_string(i + 1), i * 150.0, 140));
  }
  // Only the tube is kept. The list copies the element before the assignment replaces the old
  // contents.
  data.Profiles = {data.Profiles[1]};
  data.Profiles[0].Sticks = {Stick(many, 6096, 96)};
  auto file = Render(data, "traveler_long", "long.pdf");
  ASSERT_FALSE(file.empty());
  const auto sizes = pdf::PageSizes(file);
  // The four pages are the summary, the stick, its continued cut list and the file index.
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes[2], "792 x 612");
  const std::string more = pdf::Text(file, 3);
  EXPECT_TRUE(Has(more, "Part-ID")) << more;
  EXPECT_TRUE(Has(more, "Brace 40")) << more;
  // The table's heading is repeated on the continued page, but the stick's banner is not.
  EXPECT_FALSE(Has(more, "Stick 1 of 1")) << more;
  EXPECT_TRUE(Has(more, "Page 3 of 4")) << more;
  Snapshot(file);
}

TEST(TravelerPDF, TitleAndFooter) {
  ShopTravelerData data = Data(false);
  data.JobName = " ";
  // The job name and the plan's name are both blanked, so that neither can supply a title. The
  // plan is copied, changed and then put in place of the old one.
  auto plan = std::make_shared<BOMJobPlan>(*data.Plan);
  plan->JobName = "";
  data.Plan = plan;
  auto file = Render(data, "traveler_title", "untitled.pdf");
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(Has(pdf::Text(file, 1), "Shop Traveler - Untitled Job"));
  EXPECT_TRUE(Has(pdf::Text(file, 1), "Untitled Job"));

  data.JobName = std::string(70, 'J');
  file = Render(data, "traveler_title", "long_title.pdf");
  ASSERT_FALSE(file.empty());
  // A name of 70 letters is cut to 59 plus three dots, 62 characters in all, after the fixed
  // prefix.
  const std::string footer = "Shop Traveler - " + std::string(59, 'J') + "...";
  EXPECT_TRUE(Has(pdf::Text(file, 2), footer)) << pdf::Text(file, 2);
}

// Missing data and a missing plan each give their own message. A bad logo has two outcomes,
// depending on whether the bytes can be recognised as an image at all.
TEST(TravelerPDF, Failures) {
  auto none = RenderShopTravelerPDF(nullptr, "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "shop traveler data is nil");
  ShopTravelerData data;
  auto noPlan = RenderShopTravelerPDF(&data, "", "");
  ASSERT_FALSE(noPlan);
  EXPECT_EQ(noPlan.error().message(), "shop traveler plan is nil");
  // Bytes that are no image are left out; the document is still made.
  data = Data(false);
  EXPECT_TRUE(RenderShopTravelerPDF(&data, "not an image", "image/png"));
  // A picture that claims to be a PNG but is cut short fails the document.
  std::string png = pdf::SolidPNG(40, 20, {200, 30, 30});
  // Half the bytes still begin with the PNG signature, so the picture is accepted as a PNG and
  // fails only when it is read.
  auto broken = RenderShopTravelerPDF(&data, png.substr(0, png.size() / 2), "image/png");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("shop traveler pdf render error: ")) << broken.error().message();
  // The same picture in full has to work, which shows that the failure above comes from the cut
  // and not from the picture.
  auto logo = RenderShopTravelerPDF(&data, png, "image/png");
  EXPECT_TRUE(logo) << logo.error().message();
}

// Inch values are the millimetres divided by 25.4, so 50.8 gives 2 and a speed of 2540 gives 100.
// The forms differ in decimals: for inches and millimetres these are 2 and 0 for a plain length, 3
// and 2 for a fine one, 3 and 1 for a thickness. A zero thickness or a negative speed prints "-",
// but a zero length is a real value and prints "0 mm".
TEST(TravelerPDF, UnitForms) {
  EXPECT_EQ(formatTravelerDim(50.8, "in"), "2.00 in");
  EXPECT_EQ(formatTravelerFineDim(50.8, " INCHES "), "2.000 in");
  EXPECT_EQ(formatTravelerThickness(50.8, "inch"), "2.000 in");
  EXPECT_EQ(formatTravelerSpeed(2540, "in"), "100 ipm");
  EXPECT_EQ(formatTravelerDim(50.8, "mm"), "51 mm");
  EXPECT_EQ(formatTravelerFineDim(50.8, "mm"), "50.80 mm");
  EXPECT_EQ(formatTravelerThickness(50.8, "mm"), "50.8 mm");
  EXPECT_EQ(formatTravelerSpeed(2540, ""), "2540 mm/m");
  EXPECT_EQ(formatTravelerThickness(0, "in"), "-");
  EXPECT_EQ(formatTravelerSpeed(-1, "mm"), "-");
  EXPECT_EQ(formatTravelerDim(0, "mm"), "0 mm");
  // This check does not know the word "imperial". NormalizeTravelerSessionMeta does and turns it
  // into "in", so units should pass through it first.
  EXPECT_FALSE(isImperialLength("imperial"));
}

// A code from the map wins, trimmed, unless it is blank. Next comes "P" with the entry index plus
// one, so index 4 gives "P5". A negative index leads to the name, and an empty name to "P?".
TEST(TravelerPDF, PartCodes) {
  ShopTravelerProfileNest nest;
  nest.PartCodeBySolidID = {{"s1", " B-7 "}, {"s2", "  "}};
  struct Case {
    std::int64_t index;
    std::string solid;
    std::string name;
    std::string want;
  };
  // A name of 6 letters is kept whole, while the 11 characters of "Long gusset" become 5 plus
  // three dots. The last row shows that the solid id is looked up as it stands: " s1" misses "s1"
  // and falls to the index.
  const Case cases[] = {
      {0, "s1", "Brace", "B-7"},        {4, "s2", "Brace", "P5"},          {-1, "s3", "Gusset", "Gusset"},
      {-1, "s3", "Long gusset", "Long ..."}, {-1, "s3", "", "P?"},       {2, " s1", "Brace", "P3"},
  };
  for (const auto& c : cases) {
    vexoapi::PackEntryDetail e;
    e.EntryIndex = c.index;
    e.SolidID = c.solid;
    e.Name = c.name;
    EXPECT_EQ(travelerPartCode(nest, e), c.want) << c.solid << " " << c.name;
  }
}

// A stick with no sizes set must still be drawn, using default dimensions instead of zeros. The
// same bare stick serves as a sheet in the flat profile, on page 2, and as a tube in the other, on
// page 3.
TEST(TravelerPDF, EmptyStockAndSheetFallBackToDefaults) {
  ShopTravelerData data = Data(false);
  vexoapi::PackStickDetail bare;
  data.Profiles[0].Sticks = {bare};
  data.Profiles[1].Sticks = {bare};
  auto file = Render(data, "traveler_defaults", "defaults.pdf");
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(Has(pdf::Text(file, 2), "X = 1000 mm")) << pdf::Text(file, 2);
  EXPECT_TRUE(Has(pdf::Text(file, 3), "Stock Length: 6000 mm")) << pdf::Text(file, 3);
}

}  // namespace
}  // namespace spindrake::shopsuite
