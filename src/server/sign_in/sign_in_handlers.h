#pragma once

// Sign-in: the login page, the provider sign-in through the engine, the
// developer sign-in, logout and the who-am-I answer (handlers_auth.cpp).

#include "server/handler_area.h"

namespace spindrake::app {
class EngineRequests;
}

namespace spindrake::server {

class SignInState;

class SignInHandlers : public HandlerArea {
 public:
  struct Deps {
    CoreDeps core;
    const app::EngineRequests& engineRequests;
    SignInState& signIn;
    const bool& localMode;  // set by start-up once the shop store is attached
  };
  explicit SignInHandlers(const Deps& deps)
      : HandlerArea(deps.core),
        engineRequests_(deps.engineRequests),
        signIn_(deps.signIn),
        localMode_(deps.localMode) {}

  void handleLoginPage(const HTTPRequest& req, HTTPResponse& res);
  void handleOAuthLogin(const HTTPRequest& req, HTTPResponse& res);
  void handleOAuthCallback(const HTTPRequest& req, HTTPResponse& res);
  void handleDevLogin(const HTTPRequest& req, HTTPResponse& res);
  void handleLogout(const HTTPRequest& req, HTTPResponse& res);
  void handleAuthMe(const HTTPRequest& req, HTTPResponse& res);

 private:
  const app::EngineRequests& engineRequests_;
  SignInState& signIn_;
  const bool& localMode_;
};

}  // namespace spindrake::server
