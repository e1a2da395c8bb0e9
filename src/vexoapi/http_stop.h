#pragma once

// Stops an HTTP client's call when a context ends, for as long as the guard
// lives: the context's done-callback may run on any thread, so it reaches
// the client only until the guard lets go of it.

#include <memory>

#include "base/ctx.h"

namespace httplib {
class Client;
}

namespace spindrake::vexoapi {

class StopClientOnDone {
 public:
  StopClientOnDone(const base::Ctx& ctx, httplib::Client& client);
  ~StopClientOnDone();
  StopClientOnDone(const StopClientOnDone&) = delete;
  StopClientOnDone& operator=(const StopClientOnDone&) = delete;

 private:
  struct Hook;
  std::shared_ptr<Hook> hook_;
  base::CtxRegistration reg_;
};

}  // namespace spindrake::vexoapi
