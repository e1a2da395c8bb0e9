#pragma once

#include <map>
#include <string>
#include <string_view>

namespace spindrake::standin {

// The built-in Lua post-processors, by id, built into the binary.
const std::map<std::string, std::string_view>& EmbeddedPosts();

}  // namespace spindrake::standin
