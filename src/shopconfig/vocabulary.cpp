/*
 * Holds the fixed sets of accepted words and the alias tables that map accepted spellings to one
 * stored form. Each table is built on first use and shared by reference afterwards, and
 * LookupAlias reads the maps.
 */
#include "shopconfig/vocabulary.h"

namespace spindrake::shopconfig {

using Set = std::set<std::string, std::less<>>;
using Map = std::map<std::string, std::string, std::less<>>;

const Set& verifiedBuiltInMachineIDs() {
  static const Set s{"mach_simcnc_default", "mach_flashcut_default"};
  return s;
}

const Set& validTestCutResults() {
  static const Set s{"dry_run_ok", "live_cut_verified", "needs_tweak"};
  return s;
}

const Map& partLabelScribeModes() {
  static const Map m{{"mark", "mark"}, {"plasma_mark", "plasma_mark"}, {"plasmamark", "plasma_mark"}};
  return m;
}

const Map& roundBevelModes() {
  static const Map m{
      {"none", "none"}, {"zero_bevel", "zero_bevel"}, {"zerobevel", "zero_bevel"}, {"eccentric", "eccentric"}};
  return m;
}

// Keys are matched exactly, so "advisoryOnly" is found only if lowered first. The keys of
// weldIntents and gasMixes contain capitals and must not be lowered.
const Map& smartCAMExecutionModes() {
  static const Map m{
      {"off", "off"}, {"advisoryonly", "advisoryOnly"}, {"advisory_only", "advisoryOnly"}, {"active", "active"}};
  return m;
}

const Map& weldIntents() {
  static const Map m{{"tightFusionTIGThinMIG", "tightFusionTIGThinMIG"},
                     {"productionMIGGeneral", "productionMIGGeneral"},
                     {"structuralOpenRootAWSD11", "structuralOpenRootAWSD11"},
                     {"mechanicalSlipFit", "mechanicalSlipFit"},
                     {"cosmeticShowExterior", "cosmeticShowExterior"}};
  return m;
}

// The result can differ from the input: "f5ArgonHydrogen" gives "f5NitrogenHydrogen".
const Map& gasMixes() {
  static const Map m{{"air", "air"},
                     {"oxygen", "oxygen"},
                     {"nitrogen", "nitrogen"},
                     {"f5NitrogenHydrogen", "f5NitrogenHydrogen"},
                     {"h35ArgonHydrogen", "h35ArgonHydrogen"},
                     {"f5ArgonHydrogen", "f5NitrogenHydrogen"}};
  return m;
}

// Neither trims nor folds case. An unknown word gives nullopt, and the transparent comparator lets
// the view be searched without building a string.
std::optional<std::string> LookupAlias(const Map& table, std::string_view input) {
  auto it = table.find(input);
  if (it == table.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace spindrake::shopconfig
