#pragma once
// The user preferences area of the shop configuration store: one JSON
// document per user key in `user_preferences`. The operations themselves are
// members of Store (store.h); these are the rules they share.
#include <string>
#include <string_view>

#include "vexoapi/records_preferences.h"

namespace spindrake::shopconfig {

// The key every caller passes in practice is blank, stored as "local".
inline constexpr std::string_view kLocalPreferencesKey = "local";
// Trimmed; blank becomes "local".
std::string preferencesUserKey(std::string_view userKey);

// Rewrites every lead entry into its canonical form (done on every read).
void normalizeFeatureLeadPatches(vexoapi::UserPreferences& p);

}  // namespace spindrake::shopconfig
