#pragma once
// Reads the `post = { ... }` header table of a Lua post-processor without
// running Lua: a byte-level scanner that accepts literal data only (strings,
// numbers, booleans, nil and nested tables) and stops at the table's closing
// brace. Scripts come from users and legacy folders, so the scanner bounds
// its nesting and never reads past the header.
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::shopconfig {

// Tables nested deeper than this are refused rather than recursed into.
inline constexpr int kMaxLuaTableDepth = 64;

// The header as a JSON object. Text stays byte for byte (no character-set
// check), integers are signed 64-bit, floats doubles, keyed tables objects
// (nil entries left out), positional tables arrays (nil entries as null).
base::Result<base::Json> parseLuaPostHeader(std::string_view source);

}  // namespace spindrake::shopconfig
