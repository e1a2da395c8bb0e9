#pragma once
// Standard base64 (RFC 4648, with padding), as JSON carries raw bytes.
#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::base {

std::string Base64Encode(std::string_view bytes);
// Strict: padding required, no other characters; CR and LF are skipped.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace spindrake::base
