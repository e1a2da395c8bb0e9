#pragma once
// The quote as a US Letter PDF: letterhead (with the shop logo when one is
// given), the customer and job box, the priced lines and the totals; an
// internal quote adds the rate card, the job metrics and the cost
// breakdown.

#include <string>
#include <string_view>

#include "base/error.h"
#include "shopsuite/quote.h"

namespace spindrake::shopsuite {

// A logo of no supported type is logged and left out; one of a supported
// type that cannot be embedded fails the rendering. A null quote fails
// with "quote is nil".
base::Result<std::string> RenderQuotePDF(const JobQuoteBreakdown* quote, std::string_view logoBytes,
                                         std::string_view logoContentType);

}  // namespace spindrake::shopsuite
