/*
 * Ties the sign-in records to their JSON keys, with one RecordSpecOf overload per record type. The
 * pointer parameter is unnamed and unread: its static type alone picks the overload, so a null
 * pointer of the right type is enough. Each table is a function-local static, built once on the
 * first call under the language's thread-safe initialisation, and later calls return a reference
 * to the same object. A member added to a record needs a row in its table too, or the table knows
 * nothing of it.
 */
#include "vexoapi/records_auth.h"

namespace spindrake::vexoapi {

using codec::AliasRule;
using codec::Field;

// The time stamps hold raw JSON, so their aliases go by presence and not by content. With
// `created_at` null and `createdAt` set, the camelCase value is taken; a `created_at` of 0 is
// neither absent nor null, so it stands.
const codec::RecordSpec<UserRecord>& RecordSpecOf(const UserRecord*) {
  using U = UserRecord;
  static const codec::RecordSpec<U> spec{
      "UserRecord",
      {
          Field<&U::ID>("id"),
          Field<&U::Email>("email"),
          Field<&U::Name>("name").OmitEmpty(),
          Field<&U::Provider>("provider"),
          Field<&U::ProviderUserID>("provider_user_id").Aliases("providerUserId"),
          Field<&U::AvatarURL>("avatar_url").OmitEmpty().Aliases("avatarUrl"),
          Field<&U::CreatedAt>("created_at").OmitEmpty().Aliases("createdAt").AliasIf(
              AliasRule::kIfCanonicalAbsentOrNull),
          Field<&U::LastLoginAt>("last_login_at").OmitEmpty().Aliases("lastLoginAt").AliasIf(
              AliasRule::kIfCanonicalAbsentOrNull),
      }};
  return spec;
}

const codec::RecordSpec<AuthConfigResponse>& RecordSpecOf(const AuthConfigResponse*) {
  using A = AuthConfigResponse;
  // An alias only fills a false flag, so either key being true makes it true.
  static const codec::RecordSpec<A> spec{"AuthConfigResponse",
                                         {
                                             Field<&A::GoogleConfigured>("google_configured").Aliases("googleEnabled"),
                                             Field<&A::AppleConfigured>("apple_configured").Aliases("appleEnabled"),
                                             Field<&A::DevModeEnabled>("dev_mode_enabled").Aliases("devLoginEnabled"),
                                         }};
  return spec;
}

const codec::RecordSpec<OAuthURLResponse>& RecordSpecOf(const OAuthURLResponse*) {
  using O = OAuthURLResponse;
  static const codec::RecordSpec<O> spec{"OAuthURLResponse",
                                         {Field<&O::Provider>("provider"), Field<&O::AuthURL>("auth_url")}};
  return spec;
}

const codec::RecordSpec<AuthSessionResponse>& RecordSpecOf(const AuthSessionResponse*) {
  using S = AuthSessionResponse;
  static const codec::RecordSpec<S> spec{"AuthSessionResponse",
                                         {
                                             Field<&S::SessionToken>("session_token").Aliases("sessionToken"),
                                             Field<&S::User>("user"),
                                             Field<&S::ExpiresAt>("expires_at").Aliases("expiresAt"),
                                         }};
  return spec;
}

// `authenticated` has no OmitEmpty, so a false answer is still written out, while an unset User
// drops the `user` key. In AuthSessionResponse the user is a plain member and its key stays.
const codec::RecordSpec<AuthMeResponse>& RecordSpecOf(const AuthMeResponse*) {
  using M = AuthMeResponse;
  static const codec::RecordSpec<M> spec{
      "AuthMeResponse", {Field<&M::Authenticated>("authenticated"), Field<&M::User>("user").OmitEmpty()}};
  return spec;
}

}  // namespace spindrake::vexoapi
