/*
 * Pins down the alias tables and fixed sets of accepted words. A lookup compares exactly and does
 * not prepare its input, so the caller has to trim, and for some tables lower-case, before asking.
 * Unknown words give no value rather than a default.
 */
#include "shopconfig/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text_space.h"

namespace spindrake::shopconfig {
namespace {

// Prepares input for the tables with lower-case keys. The parameter is unsigned char because
// tolower is undefined for negative values other than EOF.
std::string TrimLower(std::string_view s) {
  std::string out(base::TrimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

TEST(Vocabulary, AliasTables) {
  using Table = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const Table& table;
    std::string input;  // already prepared as the table expects
    std::optional<std::string> want;
  };
  // Key and result may differ in case: "ADVISORY_ONLY" is lowered to "advisory_only" and gives
  // "advisoryOnly". Gas and weld words keep their case, so "Air" finds nothing.
  const Case cases[] = {
      {partLabelScribeModes(), TrimLower("  PlasmaMark "), "plasma_mark"},
      {partLabelScribeModes(), TrimLower("MARK"), "mark"},
      {roundBevelModes(), TrimLower("ZeroBevel"), "zero_bevel"},
      {roundBevelModes(), TrimLower("bevel"), std::nullopt},
      {smartCAMExecutionModes(), TrimLower("ADVISORY_ONLY"), "advisoryOnly"},
      {smartCAMExecutionModes(), TrimLower("advisoryOnly"), "advisoryOnly"},
      {gasMixes(), std::string(base::TrimSpace(" air ")), "air"},
      {gasMixes(), "Air", std::nullopt},
      {gasMixes(), "f5ArgonHydrogen", "f5NitrogenHydrogen"},
      {weldIntents(), "productionMIGGeneral", "productionMIGGeneral"},
      {weldIntents(), "productionmiggeneral", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookupAlias(c.table, c.input), c.want) << c.input;
  }
  EXPECT_EQ(weldIntents().size(), 5u);
}

// The sets hold exact spellings, so a different case or a leading blank makes a word unknown.
TEST(Vocabulary, SetsAreExactAndCaseSensitive) {
  EXPECT_EQ(verifiedBuiltInMachineIDs(), (std::set<std::string, std::less<>>{"mach_flashcut_default",
                                                                             "mach_simcnc_default"}));
  EXPECT_TRUE(validTestCutResults().contains("needs_tweak"));
  EXPECT_FALSE(validTestCutResults().contains("Needs_Tweak"));
  EXPECT_FALSE(validTestCutResults().contains(" dry_run_ok"));
  EXPECT_EQ(validTestCutResults().size(), 3u);
}

}  // namespace
}  // namespace spindrake::shopconfig
