#pragma once

// The engine client the application shares, and the per-request copies
// that carry the caller's sign-in token, guest id and address.

#include <memory>

namespace httplib {
struct Request;
}
namespace spindrake::vexoapi {
class VexoClient;
}

namespace spindrake::server {

struct RequestView;

class EngineAccess {
 public:
  explicit EngineAccess(std::shared_ptr<vexoapi::VexoClient> client) : client_(std::move(client)) {}

  // May be absent (tests of pages alone).
  const std::shared_ptr<vexoapi::VexoClient>& shared() const { return client_; }

  // A copy of the shared client carrying the caller's sign-in token, guest id
  // and address. The address is the socket peer; forwarding headers count
  // only when the peer is this machine. The shared client must be present.
  vexoapi::VexoClient clientFor(const RequestView& req) const;
  vexoapi::VexoClient clientFor(const httplib::Request& req) const;

 private:
  std::shared_ptr<vexoapi::VexoClient> client_;
};

}  // namespace spindrake::server
