/*
 * Reads the session detail through the client's cache and has it normalized for the traveler, with
 * a null detail standing for its defaults, so callers get a record and not an error.
 */
#include "shopbridge/traveler_builder.h"

#include <string>

#include "base/log.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"

namespace spindrake::shopbridge {

shopsuite::TravelerSessionMeta ResolveTravelerSessionMeta(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                                          std::string_view processID, const BOMErrorCallback& onErr) {
  if (client == nullptr) {
    return shopsuite::NormalizeTravelerSessionMeta(nullptr);
  }
  // Read where the detail cache keeps it: a few fields are used.
  auto detail = client->getSharedProcessDetail(ctx, std::string(processID), false);
  if (detail) {
    return shopsuite::NormalizeTravelerSessionMeta(detail->get());
  }
  const auto* apiErr = base::As<vexoapi::APIError>(detail.error());
  // A 404 stays silent. Other statuses, and errors that are no APIError at all, are reported
  // before the same defaults are returned.
  if (apiErr == nullptr || apiErr->StatusCode != 404) {
    if (onErr) {
      onErr("traveler:session_detail", detail.error());
    } else {
      base::Logf("traveler:session_detail {} failed: {}", processID, detail.error().message());
    }
  }
  return shopsuite::NormalizeTravelerSessionMeta(nullptr);
}

}  // namespace spindrake::shopbridge
