#pragma once

#include <string>
#include <string_view>

namespace spindrake::standin {

// The fixture a session made from one of the application's example files
// becomes (the model's profile, stock and solids), by the file's base name
// with letter case ignored; empty for any other name.
std::string FixtureForExample(std::string_view file_name);

}  // namespace spindrake::standin
