#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"

namespace spindrake::base {

// Fills `out` from the kernel's cryptographic random source. Use it for
// tokens, guest ids and anything else another party must not guess.
Status FillRandom(std::span<unsigned char> out);

// `nbytes` random bytes as lower-case hexadecimal, high nibble first.
Result<std::string> RandomHex(std::size_t nbytes);

}  // namespace spindrake::base
