#pragma once

// A context cancelled when the process receives the interrupt or the
// termination signal.

#include <memory>

#include "base/ctx.h"

namespace spindrake::desktop {

class SignalContext {
 public:
  // Installs the handlers; only one may be installed at a time.
  static std::unique_ptr<SignalContext> Install(const base::Ctx& parent);
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  ~SignalContext();

  const base::Ctx& ctx() const { return ctx_; }
  // Cancels the context and detaches the relay, restoring the default
  // handling of both signals. Safe to call more than once.
  void Stop();

 private:
  SignalContext() = default;
  struct relay;
  base::Ctx ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<relay> relay_;
};

}  // namespace spindrake::desktop
