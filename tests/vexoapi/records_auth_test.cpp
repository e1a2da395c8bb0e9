/*
 * Checks how the sign-in records are read from JSON and written back. The reading tests run tables
 * of JSON texts through UnmarshalJSON and compare the resulting fields, and the last test compares
 * MarshalJSON output as exact text, which also fixes the key order. The records do not share one
 * rule for choosing between a snake-case and a camel-case key, so each rule has its own table.
 */
#include "vexoapi/records_auth.h"

#include <gtest/gtest.h>

namespace spindrake::vexoapi {
namespace {

TEST(AuthConfigResponse, EitherKeyTurnsAFlagOn) {
  struct Case {
    const char* json;
    bool google, apple, dev;
  };
  // The two keys of a flag are combined with a logical or: a false under one does not cancel a
  // true under the other, in either direction. A null counts as not given.
  const Case cases[] = {
      {R"({"googleEnabled":true})", true, false, false},
      {R"({"google_configured":false,"googleEnabled":true})", true, false, false},
      {R"({"google_configured":true,"googleEnabled":false})", true, false, false},
      {R"({"appleEnabled":true,"devLoginEnabled":true})", false, true, true},
      {R"({"dev_mode_enabled":true,"devLoginEnabled":null})", false, false, true},
      {R"({})", false, false, false},
  };
  for (const auto& c : cases) {
    AuthConfigResponse r;
    ASSERT_TRUE(UnmarshalJSON(c.json, r)) << c.json;
    EXPECT_EQ(r.GoogleConfigured, c.google) << c.json;
    EXPECT_EQ(r.AppleConfigured, c.apple) << c.json;
    EXPECT_EQ(r.DevModeEnabled, c.dev) << c.json;
  }
  AuthConfigResponse bad;
  // A text is not converted to a flag; the whole decode fails.
  EXPECT_FALSE(UnmarshalJSON(R"({"googleEnabled":"yes"})", bad));
}

TEST(AuthSessionResponse, SnakeKeysWinAndCamelKeysFillTheRest) {
  struct Case {
    const char* json;
    const char* token;
    const char* expires;
    const char* provider_user_id;
  };
  // An empty snake-case text counts as not given, so {"session_token":"","sessionToken":"camel"}
  // yields "camel". The nested user object follows the same preference for the snake-case key.
  const Case cases[] = {
      {R"({"sessionToken":"t1","expiresAt":"2030-01-01T00:00:00Z"})", "t1", "2030-01-01T00:00:00Z", ""},
      {R"({"session_token":"snake","sessionToken":"camel","expires_at":"s","expiresAt":"c"})", "snake", "s", ""},
      {R"({"session_token":"","sessionToken":"camel"})", "camel", "", ""},
      {R"({"user":{"providerUserId":"p-1"}})", "", "", "p-1"},
      {R"({"user":{"provider_user_id":"snake","providerUserId":"camel"}})", "", "", "snake"},
  };
  for (const auto& c : cases) {
    AuthSessionResponse r;
    ASSERT_TRUE(UnmarshalJSON(c.json, r)) << c.json;
    EXPECT_EQ(r.SessionToken, c.token) << c.json;
    EXPECT_EQ(r.ExpiresAt, c.expires) << c.json;
    EXPECT_EQ(r.User.ProviderUserID, c.provider_user_id) << c.json;
  }
}

TEST(UserRecord, TimeStampsAreKeptAsSentAndCamelFillsOnlyAbsentOrNull) {
  // The expected stamps are JSON values, not texts, so a number or an object must arrive with its
  // type intact.
  struct Case {
    const char* json;
    base::Json created;
    base::Json last;
  };
  // Unlike the session token, an empty text here is a given value and blocks the camel-case key;
  // only a missing or null created_at lets createdAt in.
  const Case cases[] = {
      {R"({"created_at":null,"createdAt":"2024-01-01T00:00:00Z"})", "2024-01-01T00:00:00Z", nullptr},
      {R"({"created_at":1700000000,"createdAt":"camel"})", 1700000000, nullptr},
      {R"({"created_at":"","createdAt":"camel"})", "", nullptr},
      {R"({"lastLoginAt":{"seconds":5}})", nullptr, base::Json{{"seconds", 5}}},
  };
  for (const auto& c : cases) {
    UserRecord u;
    ASSERT_TRUE(UnmarshalJSON(c.json, u)) << c.json;
    EXPECT_EQ(u.CreatedAt, c.created) << c.json;
    EXPECT_EQ(u.LastLoginAt, c.last) << c.json;
  }
}

TEST(UserRecord, WritesCanonicalKeysLeavingOptionalOnesOut) {
  UserRecord u;
  u.ID = "u1";
  u.Email = "a@b.test";
  u.Provider = "google";
  // An empty provider_user_id is still written, while the unset name, avatar and time stamps are
  // left out.
  EXPECT_EQ(MarshalJSON(u).value(), R"({"id":"u1","email":"a@b.test","provider":"google","provider_user_id":""})");
  u.Name = "A";
  u.AvatarURL = "https://x.test/a.png";
  u.CreatedAt = 17;
  EXPECT_EQ(MarshalJSON(u).value(),
            R"({"id":"u1","email":"a@b.test","name":"A","provider":"google","provider_user_id":"",)"
            R"("avatar_url":"https://x.test/a.png","created_at":17})");
  AuthMeResponse me;
  // A default response shows just the flag, with no key for the user.
  EXPECT_EQ(MarshalJSON(me).value(), R"({"authenticated":false})");
}

}  // namespace
}  // namespace spindrake::vexoapi
