// The nesting pack's view model. For now the engine's pack goes to the
// templates as it came; the profile groups and length figures come with the
// pack panel.

#include "server/server.h"
#include "vexoapi/records_pack.h"

namespace spindrake::server {

std::optional<vexoapi::PackResponse> Server::populatePackProfiles(std::optional<vexoapi::PackResponse> pack) const {
  return pack;
}

}  // namespace spindrake::server
