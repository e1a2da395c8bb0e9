#pragma once
// The session facts the shop traveler prints, read from the engine.

#include <string_view>

#include "shopbridge/bom_builder.h"
#include "shopsuite/traveler_data.h"

namespace spindrake::vexoapi {
class VexoClient;
}

namespace spindrake::shopbridge {

// The session's length unit and machine name; millimetres and no machine
// when there is no client or the detail cannot be read. A failure other
// than the engine not knowing the session (404) is reported under
// "traveler:session_detail" (to `onErr`, else the log).
shopsuite::TravelerSessionMeta ResolveTravelerSessionMeta(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                                          std::string_view processID,
                                                          const BOMErrorCallback& onErr = {});

}  // namespace spindrake::shopbridge
