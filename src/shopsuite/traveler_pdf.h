#pragma once
// The shop traveler: the work order that goes with a job to the shop floor.
// A portrait summary (letterhead, key figures, raw-material buy list,
// consumables and plasma setup, production warnings), one landscape page per
// stick or sheet with a drawing to scale and a cut list to tick off, and a
// closing portrait page with the G-code file index and the sign-off.

#include <string>
#include <string_view>

#include "base/error.h"
#include "shopsuite/traveler_data.h"

namespace spindrake::shopsuite {

// The PDF bytes. The logo (PNG or JPEG, by its header) may be empty; a logo
// of no supported type is left out with a log line.
base::Result<std::string> RenderShopTravelerPDF(const ShopTravelerData* data, std::string_view logoBytes,
                                                std::string_view logoContentType);

// Millimetre values in the document's length unit ("in", "inch", "inches"
// print inches).
bool isImperialLength(std::string_view unit);
std::string formatTravelerDim(double mm, std::string_view unit);        // "2.00 in", "51 mm"
std::string formatTravelerFineDim(double mm, std::string_view unit);    // "2.000 in", "50.80 mm"
std::string formatTravelerThickness(double mm, std::string_view unit);  // "-" for 0 or less
std::string formatTravelerSpeed(double mmPerMin, std::string_view unit);  // "100 ipm", "2540 mm/m"; "-" for 0 or less

// The short code printed on a placed part: the shop's part code of its
// solid, else "P" and its 1-based entry number, else (no number) its name.
std::string travelerPartCode(const ShopTravelerProfileNest& nest, const vexoapi::PackEntryDetail& entry);

}  // namespace spindrake::shopsuite
