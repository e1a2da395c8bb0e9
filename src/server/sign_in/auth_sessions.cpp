/*
 * Holds sign-in sessions in a map keyed by token, behind a reader-writer lock that also guards the
 * clock. Create adds an entry, Get copies one out, and an expired one goes when Get next looks it
 * up. The lock is not recursive, so now() and Delete must be called without holding it.
 */
#include "server/sign_in/auth_sessions.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/random.h"
#include "base/text_space.h"

namespace spindrake::server {

AuthSessionStore::AuthSessionStore(AuthClock nowFn) : nowFn_(std::move(nowFn)) {}

std::chrono::system_clock::time_point AuthSessionStore::now() const {
  // The clock is copied out and run unlocked, so a slow clock holds up no one.
  AuthClock fn;
  {
    std::shared_lock lock(mu_);
    fn = nowFn_;
  }
  return fn ? fn() : std::chrono::system_clock::now();
}

void AuthSessionStore::SetClockForTest(AuthClock nowFn) {
  std::unique_lock lock(mu_);
  nowFn_ = std::move(nowFn);
}

std::size_t AuthSessionStore::SizeForTest() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

base::Result<AuthSession> AuthSessionStore::Create(std::string_view email, std::string_view name,
                                                   std::string_view provider) {
  auto token = base::RandomHex(32);
  if (!token) {
    return base::Fail(base::Wrap(token.error(), "generate session token"));
  }
  std::string mail(base::TrimSpace(email));
  std::transform(mail.begin(), mail.end(), mail.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string display(base::TrimSpace(name));
  if (display.empty()) {
    display = mail;
  }
  AuthSession s;
  s.Token = std::move(*token);
  // The id comes from the token, so two sign-ins with one email get different ids; ProviderUserID
  // stays the same.
  s.User.ID = "user_" + s.Token.substr(0, 12);
  s.User.Email = mail;
  s.User.Name = display;
  s.User.Provider = provider.empty() ? std::string("dev") : std::string(provider);
  s.User.ProviderUserID = mail;
  // Read before the exclusive lock below, since now() locks `mu_` itself.
  s.CreatedAt = now();
  s.ExpiresAt = s.CreatedAt + kAuthSessionLifetime;
  std::unique_lock lock(mu_);
  sessions_[s.Token] = s;
  return s;
}

std::optional<AuthSession> AuthSessionStore::Get(std::string_view token) {
  if (base::TrimSpace(token).empty()) {
    return std::nullopt;
  }
  std::optional<AuthSession> found;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(token);
    if (it != sessions_.end()) {
      found = it->second;
    }
  }
  if (!found) {
    return std::nullopt;
  }
  // A session is still live at exactly ExpiresAt. The shared lock is released by now, as Delete
  // needs the exclusive one.
  if (now() > found->ExpiresAt) {
    Delete(token);
    return std::nullopt;
  }
  return found;
}

void AuthSessionStore::Delete(std::string_view token) {
  if (base::TrimSpace(token).empty()) {
    return;
  }
  std::unique_lock lock(mu_);
  auto it = sessions_.find(token);
  if (it != sessions_.end()) {
    sessions_.erase(it);
  }
}

}  // namespace spindrake::server
