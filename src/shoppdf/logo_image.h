#pragma once
// The shop logo as the documents need it: checked whole when it is stored,
// and no larger than they draw it, so that each quote or traveler embeds a
// small picture instead of decoding a camera's worth of pixels again.

#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::shoppdf {

// The quote draws the logo into 36 x 20 mm, the traveler into 34 x 18 mm;
// 36 x 20 mm at 600 dpi is the most a logo needs.
inline constexpr int kLogoMaxWidthPx = 850;
inline constexpr int kLogoMaxHeightPx = 472;

struct FittedLogo {
  std::string bytes;   // the logo, in the format it came in
  bool scaled = false;  // false: `bytes` are the input, unchanged
};

// Decodes the whole PNG or JPEG (told by its signature). Bytes that do not
// decode are an error naming the decoder's cause ("png: unexpected end of
// data"). An image larger than kLogoMaxWidthPx x kLogoMaxHeightPx is scaled
// down to fit, its proportions kept, and encoded again in its own format
// (without a resolution, which the documents do not need: they fit the
// logo to their box); a smaller one comes back as it is.
base::Result<FittedLogo> FitLogoImage(std::string_view bytes);

}  // namespace spindrake::shoppdf
