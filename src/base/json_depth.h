#pragma once

// How deep JSON text from outside may nest. Copying, comparing and writing a
// parsed value recurse once per level, so text nested much deeper would
// exhaust the stack; no document of ours comes near the bound.

#include <string_view>

namespace spindrake::base {

inline constexpr int kMaxJSONDepth = 128;

// Whether no array or object in `text` nests deeper than `maxDepth` levels
// (brackets inside strings do not count). Cheap: one pass, no parsing.
bool JSONNestingWithin(std::string_view text, int maxDepth = kMaxJSONDepth);

}  // namespace spindrake::base
