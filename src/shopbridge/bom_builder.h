#pragma once
// The job plan of an engine session: its detail and nesting pack read from
// the engine, one part record per solid (dimensions, quantity, cut length,
// pierces and time estimates), aggregated with the session's manual BOM
// lines. Keeps no state.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "shopsuite/bom_aggregator.h"
#include "vexoapi/engine_transport.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {
class VexoClient;
}

namespace spindrake::shopbridge {

// Reports a failure the build went on without (tag, error).
using BOMErrorCallback = std::function<void(std::string_view tag, const base::Error& err)>;

inline constexpr std::string_view kDefaultBOMMaterial = "Mild Steel";
inline constexpr double kDefaultFeedRateMmPerMin = 2500;
inline constexpr double kDefaultPierceTimeSec = 0.5;

struct SessionBOMPlan {
  shopsuite::BOMJobPlan Plan;
  vexoapi::SharedSessionDetail Detail;  // never null; shared with the client's detail cache
  std::optional<vexoapi::PackResponse> Pack;  // the pack the plan was built from, when it could be read
};

// Fails without a client, or when the session detail cannot be read; a pack
// that cannot be read is reported (to `onErr`, else the log) and the plan is
// built with the default stock sizes and one piece per solid. A blank job
// name becomes the session's id.
base::Result<SessionBOMPlan> BuildSessionBOMJobPlanWithDetail(const base::Ctx& ctx,
                                                              const vexoapi::VexoClient* client,
                                                              std::string_view processID,
                                                              const std::vector<shopsuite::ManualBOMLineItem>& manualItems,
                                                              std::string_view materialOverride,
                                                              std::string_view jobName,
                                                              const BOMErrorCallback& onErr = {});

struct BOMSessionSettings {
  std::string Material{kDefaultBOMMaterial};
  double FeedRateMmPerMin = kDefaultFeedRateMmPerMin;
  double PierceTimeSec = kDefaultPierceTimeSec;
};

// Material, feed rate and pierce time from the session's settings object
// ("cut_material" before "material"); anything missing, unreadable or out of
// range keeps its default.
BOMSessionSettings ExtractBOMSessionSettings(const base::Json& settings);

// The part record of one solid, with its pack part when it has one; none
// for a solid whose stock profile is not one the plan knows.
std::optional<shopsuite::BOMPartInput> BuildBOMPartInput(const vexoapi::PackPartDetail* packPart,
                                                         std::string_view material, double feedRateMmPerMin,
                                                         double pierceTimeSec, const vexoapi::SolidDetail& solid);

// A scribe or mark pass, which cuts nothing and pierces nothing.
bool IsDragScribeFeature(const vexoapi::FeatureDetail& feature);

}  // namespace spindrake::shopbridge
