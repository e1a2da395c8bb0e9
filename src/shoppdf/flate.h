#pragma once
// Streams of a libharu document compressed by us rather than by the
// library when it writes them: at the fastest level, which for page text
// and font programs gives files a few per cent larger in a third less time
// (compression is most of what writing a document costs).
#include <hpdf.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::shoppdf::detail {

// `raw` compressed as SetDeflated stores it.
base::Result<std::string> Deflate(std::string_view raw);
// Puts `packed`, bytes Deflate made, into the stream object `dict`, marked
// FlateDecode.
base::Status SetCompressed(HPDF_Dict dict, std::string_view packed);
// Puts `raw`, compressed, into the stream object `dict`, marked FlateDecode.
base::Status SetDeflated(HPDF_Dict dict, std::string_view raw);
// Compresses what the stream object `dict` holds, in place.
base::Status DeflateInPlace(HPDF_Dict dict);

}  // namespace spindrake::shoppdf::detail
