#pragma once

// The figures the engine reports of a piece of stock: the area of its
// cross-section, its net volume (the bar less what its holes take out), the
// girth of its section and, for a plate, its net face area. They come from
// the section's own dimensions; quotes and travelers weigh parts by them.

#include <string>
#include <string_view>

#include "base/json.h"

namespace spindrake::standin {

struct Section {
  std::string profile;    // "round", "rectangular", "angle", "channel", "i_beam", "flat" or ""
  double od = 0;          // round
  double width = 0;       // rectangular, angle leg, channel flange, flat plate width
  double height = 0;      // rectangular, angle leg, channel web, beam height
  double flange = 0;      // beam flange width
  double wall = 0;        // wall, web or plate thickness
  double flange_wall = 0; // beam flange thickness (the wall when none)
  double corner = 0;      // outer corner radius of a rectangular tube
};

// The profile's kind from an engine or shop name ("Rectangular", "I-Beam",
// "pipe", ...); "" for none it knows.
std::string ProfileKind(std::string_view name);

// Cross-section area in mm² (0 when the section lacks a dimension).
double SectionArea(const Section& s);
// The section's whole boundary in mm (outside and inside faces).
double SectionPerimeter(const Section& s);

// The section of a session solid's stock, and of a stock-metrics request
// item.
Section SectionOfStock(const base::Json& stock);
Section SectionOfRequest(const base::Json& item);

// Fills a solid's stock metrics and each feature's raw cut length where the
// solid lacks them.
void FillSolidMetrics(const base::Json& detail, base::Json& solid);

}  // namespace spindrake::standin
