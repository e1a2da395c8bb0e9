#pragma once
// The raw bytes of each archive packed at build time (cmake/embed_zip.cmake,
// one spindrake_embed_zip call per archive in src/assets/CMakeLists.txt).
// A new archive is that call plus one declaration here.
#include <string_view>

namespace spindrake::assets::embedded {

std::string_view assetsZip();  // templates/, static/
std::string_view dataZip();    // post_processors/, data/, fonts/
std::string_view runtimeZip();  // the runtime bundle (linked into the application only)

}  // namespace spindrake::assets::embedded
