#pragma once

// Sign-in records as the engine sends them. Session tokens are secrets:
// never log or show them.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {

// DevLogin against an engine that does not offer the development login.
inline const base::ErrorClass ErrDevLoginDisabled{"development login is not enabled by the engine"};

// A signed-in user. The camelCase keys fill a value the snake_case key left
// empty (for the time stamps: absent or null).
struct UserRecord {
  std::string ID;
  std::string Email;
  std::string Name;  // left out when empty
  std::string Provider;
  std::string ProviderUserID;
  std::string AvatarURL;  // left out when empty
  base::Json CreatedAt;    // any JSON value, kept as sent; left out when absent
  base::Json LastLoginAt;  // likewise
};

// The sign-in methods the engine offers; a flag is true when either of its
// keys says so.
struct AuthConfigResponse {
  bool GoogleConfigured = false;
  bool AppleConfigured = false;
  bool DevModeEnabled = false;
};

struct OAuthURLResponse {
  std::string Provider;
  std::string AuthURL;  // the provider's sign-in page
};

// A completed sign-in.
struct AuthSessionResponse {
  std::string SessionToken;  // secret
  UserRecord User;
  std::string ExpiresAt;
};

// The engine's view of the caller.
struct AuthMeResponse {
  bool Authenticated = false;
  std::optional<UserRecord> User;
};

const codec::RecordSpec<UserRecord>& RecordSpecOf(const UserRecord*);
const codec::RecordSpec<AuthConfigResponse>& RecordSpecOf(const AuthConfigResponse*);
const codec::RecordSpec<OAuthURLResponse>& RecordSpecOf(const OAuthURLResponse*);
const codec::RecordSpec<AuthSessionResponse>& RecordSpecOf(const AuthSessionResponse*);
const codec::RecordSpec<AuthMeResponse>& RecordSpecOf(const AuthMeResponse*);

}  // namespace spindrake::vexoapi
