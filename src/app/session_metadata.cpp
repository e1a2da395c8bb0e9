// A session's metadata pairs in the session store.

#include <map>
#include <string>

#include "app/app_stores.h"
#include "app/session_store.h"
#include "base/text_space.h"
#include "sessionmeta/store.h"

namespace spindrake::app {

base::Result<std::map<std::string, std::string>> SessionStore::SessionMetadata(const base::Ctx& ctx,
                                                                              std::string_view id) {
  auto store = stores_.MetaStore();
  if (!store) {
    return base::Fail(base::Error(ErrSessionStoreUnavailable));
  }
  return (*store)->GetMetadata(ctx, id);
}

base::Result<std::map<std::string, std::string>> SessionStore::UpdateSessionMetadata(
    const base::Ctx& ctx, std::string_view id, const std::map<std::string, std::string>& metadata) {
  auto store = stores_.MetaStore();
  if (!store) {
    return base::Fail(base::Error(ErrSessionStoreUnavailable));
  }
  // What the user sent is kept even when the browser has gone meanwhile.
  // An id the store does not know is refused, not made a nameless session.
  // Told on both sides of the write: a page read meanwhile keeps nothing.
  const std::string pid(base::TrimSpace(id));
  sessionChanged(pid);
  auto set = (*store)->SetMetadata(base::Ctx::WithoutCancel(ctx), id, metadata, sessionmeta::Store::IfMissing::kRefuse);
  sessionChanged(pid);
  if (!set) {
    if (set.error().Is(sessionmeta::ErrNoRows)) {
      return base::Fail(base::Error::Classed(ErrUnknownSession, set.error()));
    }
    return base::Fail(base::Error::Classed(ErrMetadataNotSaved, set.error()));
  }
  return (*store)->GetMetadata(ctx, id);
}

bool SessionStore::SessionStoreReady() { return stores_.MetaStore().has_value(); }

}  // namespace spindrake::app
