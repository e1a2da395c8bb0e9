#pragma once
// The file trees built into the executable.
#include <string_view>

#include "base/embedfs.h"

namespace spindrake::assets {

// "templates/" and "static/" (with "static/vendor/", the browser libraries).
const base::ZipFS& EmbeddedAssets();
// "post_processors/" (the built-in Lua posts), "data/" (catalogues) and
// "fonts/" (the TrueType faces of the PDF documents, with their licence).
const base::ZipFS& EmbeddedData();

// One file of EmbeddedData(), read once and kept for the life of the process
// (for readers that hold on to the bytes). Missing: ErrNotExist.
base::Result<std::string_view> EmbeddedDataFile(std::string_view path);

}  // namespace spindrake::assets
