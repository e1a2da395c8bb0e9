#pragma once

// Who the caller of a request is, as the engine is told: the sign-in token,
// the guest id and the address (the application chooses the engine client
// for it).

#include "app/caller.h"

namespace httplib {
struct Request;
}

namespace spindrake::server {

struct RequestView;

// The sign-in token ("vexo_session" cookie, else a bearer "Authorization",
// else "X-Session-Token"), the guest cookie and the caller's address. The
// address is the socket peer; forwarding headers count only when the peer
// is this machine.
app::CallerIdentity callerIdentityOf(const RequestView& req);
app::CallerIdentity callerIdentityOf(const httplib::Request& req);

}  // namespace spindrake::server
