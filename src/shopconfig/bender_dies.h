#pragma once
// Mandrel bender dies in the shop configuration store. The operations are
// methods of Store (store.h); these are the profile rules they share.
#include <optional>
#include <string>
#include <string_view>

#include "vexoapi/records_bender_die.h"

namespace spindrake::shopconfig {

// Trimmed and lower-cased; "hss", "rect" and "square" become "rectangular".
std::string normalizeDieProfileType(std::string_view profile);

// "round" or "rectangular" for the stock profile spellings that a die can
// bend, none for any other profile.
std::optional<std::string> normalizeStockProfileForDieMatch(std::string_view profile);

// Applies the creation checks and defaults to `fields`: the die as it would
// be stored, without its id, or an ErrValidation error naming the first
// field that fails.
base::Result<vexoapi::BenderDie> buildBenderDie(const vexoapi::BenderDieUpsertRequest& fields);

// "die_" and 10 lower-case hexadecimal digits from the cryptographic source.
base::Result<std::string> generateDieID();

}  // namespace spindrake::shopconfig
