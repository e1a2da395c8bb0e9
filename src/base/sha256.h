#pragma once

#include <string>
#include <string_view>

namespace spindrake::base {

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

}  // namespace spindrake::base
