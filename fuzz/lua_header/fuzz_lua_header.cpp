// Fuzz target for the Lua post header scanner: any bytes must give a header
// object or an error, never a crash, a hang or unbounded memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shopconfig/lua_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto header = spindrake::shopconfig::parseLuaPostHeader(src);
  if (header && !header->is_object()) {
    std::abort();  // a header is always a key-value table
  }
  if (header) {
    (void)spindrake::base::DumpJSON(*header);
  }
  return 0;
}
