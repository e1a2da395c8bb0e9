#pragma once
// Text equality without regard to letter case, for names users type (chart
// sources, materials, consumable types).
#include <string_view>

namespace spindrake::base {

// Equal under simple Unicode case folding, as far as this system's texts
// need it: ASCII, Latin-1, and the few characters outside Latin-1 that fold
// onto those letters (long s, Kelvin sign, Angstrom sign, Y with diaeresis,
// micro sign / Greek mu, capital sharp s). Other characters must match
// exactly; there is no ICU here to fold the rest of Unicode.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace spindrake::base
