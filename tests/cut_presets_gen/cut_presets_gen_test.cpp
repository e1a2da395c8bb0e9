// The committed cut charts are exactly what the generator writes, and they
// have the form the store relies on: counts, order, keys and the first row.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "base/json.h"
#include "generator.h"

namespace spindrake::tools {
namespace {

using base::Json;

std::string Embedded() {
  auto bytes = assets::EmbeddedData().ReadFile("data/cut_presets_seed.json");
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : std::string();
}

TEST(CutPresetsGenerator, ReproducesTheEmbeddedFileByteForByte) {
  const std::string generated = GenerateCutPresetsSeedJSON();
  EXPECT_EQ(generated, GenerateCutPresetsSeedJSON());
  ASSERT_EQ(generated.size(), Embedded().size()) << "regenerate data/cut_presets_seed.json";
  EXPECT_TRUE(generated == Embedded()) << "regenerate data/cut_presets_seed.json";
}

TEST(CutPresetsGenerator, OneRowPerLine) {
  const std::string text = Embedded();
  size_t lines = 0;
  for (char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  EXPECT_EQ(lines, 1025u + 2u);  // "[" and "]" on lines of their own
}

TEST(CutPresetsGenerator, CatalogueShape) {
  auto doc = base::ParseJSON(Embedded());
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->is_array());
  ASSERT_EQ(doc->size(), 1025u);

  const std::vector<std::string> keys = {"id",
                                         "name",
                                         "material",
                                         "source",
                                         "thickness_mm",
                                         "thickness",
                                         "amperage",
                                         "consumable_type",
                                         "consumableType",
                                         "gas_pressure",
                                         "cut_voltage",
                                         "feed_rate",
                                         "kerf_width",
                                         "cut_height",
                                         "pierce_height",
                                         "pierce_time_seconds",
                                         "center_mark_amperage",
                                         "center_mark_dwell_seconds",
                                         "center_mark_standoff_mm",
                                         "scribe_peck_dwell_seconds"};
  struct Expect {
    std::string source;
    int rows;
    std::set<std::string> materials;
    std::set<double> amps;
    std::map<std::string, int> consumables;
    double minMm, maxMm;
  };
  const std::set<std::string> three = {"Mild Steel", "Stainless Steel", "Aluminum"};
  const std::set<std::string> two = {"Mild Steel", "Stainless Steel"};
  const std::vector<Expect> table = {
      {"HT SYNC Metric", 126, three, {45, 65, 85, 105}, {{"Standard", 126}}, 0.5, 40},
      {"HT SYNC Metric Highest Production", 124, three, {45, 65, 85, 105}, {{"Standard", 124}}, 0.5, 40},
      {"HT SYNC Imperial", 123, three, {45, 65, 85, 105}, {{"Standard", 123}}, 0.455, 38.1},
      {"HT SYNC Imperial Highest Production", 123, three, {45, 65, 85, 105}, {{"Standard", 123}}, 0.455, 38.1},
      {"HT SYNC Metric FineCut", 16, two, {40, 45}, {{"FineCut", 16}}, 0.5, 4},
      {"HT SYNC Imperial FineCut", 18, two, {40, 45}, {{"FineCut", 18}}, 0.455, 3.416},
      {"HT SYNC Metric FineCut Low Speed", 16, two, {30, 35, 40, 45}, {{"FineCut", 16}}, 0.5, 4},
      {"HT SYNC Imperial FineCut Low Speed", 18, two, {30, 35, 40, 45}, {{"FineCut", 18}}, 0.455, 3.416},
      {"HT Duramax Metric", 128, three, {30, 45, 65, 85, 105}, {{"Standard", 120}, {"FineCut", 8}}, 1, 20},
      {"HT Duramax Imperial", 141, three, {30, 45, 65, 85, 105}, {{"Standard", 129}, {"FineCut", 12}}, 1.214, 19.05},
      {"Generic Air Metric", 90, three, {30, 45, 60, 80}, {{"Standard", 90}}, 1, 16},
      {"Generic Air Imperial", 102, three, {30, 45, 60, 80}, {{"Standard", 102}}, 1.214, 15.875},
  };
  std::map<std::string, Expect> got;
  std::vector<std::string> firstSeen;
  std::set<std::string> ids;
  const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  for (const Json& row : *doc) {
    std::vector<std::string> rowKeys;
    for (auto it = row.begin(); it != row.end(); ++it) {
      rowKeys.push_back(it.key());
    }
    ASSERT_EQ(rowKeys.size(), keys.size());
    EXPECT_EQ(std::set<std::string>(rowKeys.begin(), rowKeys.end()), std::set<std::string>(keys.begin(), keys.end()));
    const std::string id = row.at("id");
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.insert(id);
    EXPECT_EQ(row.at("thickness"), row.at("thickness_mm"));
    EXPECT_EQ(row.at("consumable_type"), row.at("consumableType"));
    EXPECT_EQ(row.at("center_mark_standoff_mm"), 3);
    const std::string source = row.at("source");
    if (!got.contains(source)) {
      firstSeen.push_back(source);
      got[source] = Expect{source, 0, {}, {}, {}, 1e9, 0};
    }
    Expect& e = got[source];
    ++e.rows;
    e.materials.insert(row.at("material").get<std::string>());
    e.amps.insert(row.at("amperage").get<double>());
    ++e.consumables[row.at("consumable_type").get<std::string>()];
    e.minMm = std::min(e.minMm, row.at("thickness_mm").get<double>());
    e.maxMm = std::max(e.maxMm, row.at("thickness_mm").get<double>());
  }
  EXPECT_EQ(ids.size(), 1025u);
  ASSERT_EQ(firstSeen.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const Expect& want = table[i];
    EXPECT_EQ(firstSeen[i], want.source);
    const Expect& e = got[want.source];
    EXPECT_EQ(e.rows, want.rows) << want.source;
    EXPECT_EQ(e.materials, want.materials) << want.source;
    EXPECT_EQ(e.amps, want.amps) << want.source;
    EXPECT_EQ(e.consumables, want.consumables) << want.source;
    EXPECT_DOUBLE_EQ(e.minMm, want.minMm) << want.source;
    EXPECT_DOUBLE_EQ(e.maxMm, want.maxMm) << want.source;
  }

  const Json& first = (*doc)[0];
  EXPECT_EQ(first.at("name"), "Mild Steel 0.5mm");
  EXPECT_EQ(first.at("source"), "HT SYNC Metric");
  EXPECT_EQ(first.at("amperage"), 45);
  EXPECT_EQ(first.at("consumable_type"), "Standard");
}

}  // namespace
}  // namespace spindrake::tools
