#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spindrake::base {

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

// SHA-256 over bytes given piece by piece, for data that is never whole in
// memory. Movable; `Hex` ends it, and later updates start a new digest.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(SHA256Stream&&) noexcept;
  SHA256Stream& operator=(SHA256Stream&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything given, as SHA256Hex gives it; empty when the
  // digest could not be made.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace spindrake::base
