/*
 * Computes SHA-256 digests as hexadecimal text, in one call or piece by piece through an OpenSSL
 * digest context. In the stream, a failed step stays recorded in State::ok until Hex, which then
 * returns an empty string. Hex also drops the state, and the next Update or Hex makes a new one.
 */
#include "base/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace spindrake::base {

namespace {

std::string hexOf(const unsigned char* digest, unsigned int n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexOf(digest, SHA256_DIGEST_LENGTH);
}

struct SHA256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Uses ctx, so ctx must stay declared before it.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Stream::SHA256Stream() : state_(std::make_unique<State>()) {}
SHA256Stream::~SHA256Stream() = default;
SHA256Stream::SHA256Stream(SHA256Stream&&) noexcept = default;
SHA256Stream& SHA256Stream::operator=(SHA256Stream&&) noexcept = default;

void SHA256Stream::Update(std::string_view data) {
  // The state is gone after Hex or after a move from this object.
  if (!state_) {
    state_ = std::make_unique<State>();
  }
  state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
}

std::string SHA256Stream::Hex() {
  if (!state_) {
    state_ = std::make_unique<State>();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx, digest, &n) == 1;
  // Dropped on failure too, so an error does not carry over into the next digest.
  state_.reset();
  return ok ? hexOf(digest, n) : std::string();
}

}  // namespace spindrake::base
