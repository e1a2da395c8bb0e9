#pragma once

#include <map>
#include <string>
#include <string_view>

namespace spindrake::standin {

// Session details in the engine's own JSON shape, by fixture name
// ("round_tube", "rect_tube", "bent_tube", "flat_part"), built into the binary.
const std::map<std::string, std::string_view>& EmbeddedFixtures();

}  // namespace spindrake::standin
