#pragma once

// How handlers reach the session store: the accessor, the record written
// whenever a session page is opened, and the finishing step of every
// recent-sessions list. None of them fails its caller; failures go to the
// diagnostic ring.

#include <memory>
#include <string_view>
#include <vector>

#include "base/ctx.h"

namespace spindrake::sessionmeta {
class Store;
}
namespace spindrake::vexoapi {
struct SessionDetailResponse;
struct RecentSessionSummary;
}  // namespace spindrake::vexoapi

namespace spindrake::server {

class Server;

// The services' session store, or null when it cannot be opened (the
// services try again on the next call; nothing is recorded here).
std::shared_ptr<sessionmeta::Store> ensureMetaStore(Server& server);

// Upserts the opened session's row: its upload name (from the file cache),
// first solid's profile, solid count, 2D flag, today's date and the time of
// this access. Does nothing without a detail, a process id or a store.
void recordSessionOpened(Server& server, const base::Ctx& ctx, const vexoapi::SessionDetailResponse* detail);

// Labels every summary without one, then adds the stored metadata; a
// failure of the latter is recorded under `tag`.
void finalizeRecentSessions(Server& server, const base::Ctx& ctx, std::vector<vexoapi::RecentSessionSummary>& list,
                            std::string_view tag);

}  // namespace spindrake::server
