#pragma once

// Lookup of the example files the start page offers, by name.

#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::server {

// The bytes of the example `name` under `dir`: dir/name, else dir/hss-o/name,
// else dir/hss-r/name, else the first file of that base name in a walk of the
// tree in lexical order. The name is cleaned first; one that is absolute or
// climbs out of `dir` is never found. Fails with "sample file '<cleaned
// name>' not found".
base::Result<std::string> findExampleFile(std::string_view dir, std::string_view name);

}  // namespace spindrake::server
