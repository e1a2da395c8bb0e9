#pragma once
// Reads the header of a PNG, JPEG or GIF image without decoding its pixels,
// to tell an uploaded picture's type before it is embedded.
#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::shoppdf {

struct ImageConfig {
  std::string format;  // "png", "jpeg" or "gif"
  int width = 0;       // pixels
  int height = 0;
};

// The format and size from the image's header. An unknown signature, a
// malformed or truncated header, or a zero size is an error. Only the header
// is read: a well-formed header does not mean the pixel data is sound.
base::Result<ImageConfig> DecodeImageConfig(std::string_view bytes);

}  // namespace spindrake::shoppdf
