/*
 * Reads random bytes from getrandom and can spell them as hexadecimal. A failure is returned as an
 * error, with no fallback to another source.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace spindrake::base {

Status FillRandom(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may give fewer bytes than asked, so each round goes on from `done`.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(Errorf("getrandom: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> RandomHex(std::size_t nbytes) {
  std::vector<unsigned char> buf(nbytes);
  if (auto st = FillRandom(buf); !st) {
    return Fail(st.error());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(nbytes * 2);
  for (unsigned char b : buf) {
    // For example, 0xa7 gives 'a', then '7'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace spindrake::base
