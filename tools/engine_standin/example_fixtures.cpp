/*
 * Maps the name of an example file to the fixture that stands for it, through a fixed table
 * searched from top to bottom.
 */
#include "engine_standin/example_fixtures.h"

#include <array>
#include <utility>

#include "base/ascii.h"

namespace spindrake::standin {

namespace {

// Written by tools/examples_gen together with the example files.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kExampleFixtures = {{
    {"1.6in-fishmouth.step", "example_fishmouth"},
    {"i-beam1.step", "example_i_beam"},
    {"angle-simple.step", "example_angle"},
    {"c-channel1.step", "example_c_channel"},
    {"hss-bent-clean.step", "example_bent_tube"},
    {"headache-rack.step", "example_headache_rack"},
    {"round-bale-feeder.step", "example_round_bale_feeder"},
    {"sheep-gate-v2.step", "example_sheep_gate"},
    {"canada-flag-3x6ft.dxf", "example_flag"},
    {"flat-chain-bridge-kit.svg", "example_chain_bridge_kit"},
    {"flat-sheet-showcase.zip", "example_flat_showcase"},
    {"flat-sheet-torture-nest.zip", "example_torture_nest"},
}};

}  // namespace

std::string FixtureForExample(std::string_view file_name) {
  // Cuts at the last slash or backslash, so paths of either style work: "C:\parts\I-Beam1.STEP" is
  // reduced to "I-Beam1.STEP" and then finds "example_i_beam".
  if (size_t cut = file_name.find_last_of("/\\"); cut != std::string_view::npos) {
    file_name = file_name.substr(cut + 1);
  }
  const std::string lower = base::ToLowerASCII(file_name);
  for (const auto& [name, fixture] : kExampleFixtures) {
    // Only the given name is lowered, so table entries must be written in lower case to be found.
    if (lower == name) {
      return std::string(fixture);
    }
  }
  return {};
}

}  // namespace spindrake::standin
