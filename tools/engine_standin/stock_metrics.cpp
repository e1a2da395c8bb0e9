/*
 * Works out the measures of a piece of stock, in millimetres, and fills them into a solid's JSON
 * where they are missing. Two key layouts, that of a request and that of a stock object, are read
 * into one Section, whose normalized profile name picks the area and perimeter formulas. For a
 * whole solid these are combined with its tool paths: the paths give each feature's cut length and
 * the area its holes take out, which is then subtracted from the face or the volume. Dimensions
 * that are missing or unusable count as zero, and a measure that comes out as zero is not written.
 */
#include "engine_standin/stock_metrics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <numbers>

#include "engine_standin/json_keys.h"
#include "engine_standin/toolpath.h"

namespace spindrake::standin {
namespace {

using base::Json;
constexpr double kPi = std::numbers::pi;

// NaN, infinite and negative values become 0, so the formulas need only one test for a missing
// dimension.
double Pos(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

// A rectangle of w by h with corners of radius r.
double RoundedRectArea(double w, double h, double r) {
  // The radius is capped at half the shorter side. Each corner then loses the part of an r by r
  // square outside its quarter circle, (4 - pi) * r * r for all four: 40 by 40 with r 5 gives 1600
  // - 21.5 = 1578.5.
  r = std::min({r, w / 2, h / 2});
  return w * h - (4 - kPi) * r * r;
}

}  // namespace

std::string ProfileKind(std::string_view name) {
  // Case, spaces and punctuation are dropped before the lookup, so "C-Channel" becomes "cchannel"
  // and is found as a channel.
  std::string key;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"round", "round"},   {"pipe", "round"},        {"tube", "round"},      {"hssround", "round"},
      {"rectangular", "rectangular"}, {"rect", "rectangular"}, {"square", "rectangular"},
      {"hssrect", "rectangular"},     {"angle", "angle"},      {"angleiron", "angle"},
      {"langle", "angle"},  {"channel", "channel"},   {"cchannel", "channel"}, {"ibeam", "i_beam"},
      {"hbeam", "i_beam"},  {"flat", "flat"},         {"plate", "flat"},      {"sheet", "flat"},
  };
  auto it = kinds.find(key);
  // An unknown name matches no branch in SectionArea or SectionPerimeter, and both then return 0.
  return it == kinds.end() ? std::string() : it->second;
}

double SectionArea(const Section& s) {
  const double t = Pos(s.wall);
  if (t <= 0) {
    return 0;
  }
  if (s.profile == "round") {
    const double d = Pos(s.od);
    // A wall of half the diameter or more leaves no bore, and the section counts as a full disc.
    // With od 50 and wall 3 the bore is 44 and the area about 443.
    const double inner = std::max(d - 2 * t, 0.0);
    return kPi / 4 * (d * d - inner * inner);
  }
  const double w = Pos(s.width);
  const double h = Pos(s.height);
  if (s.profile == "rectangular") {
    if (w <= 0 || h <= 0) {
      return 0;
    }
    const double r = Pos(s.corner);
    // The inner corner radius is the outer one less the wall, not below 0. A 60 by 40 tube with
    // wall 3 and corner 6 has a 54 by 34 opening with radius 3, leaving about 540.8.
    const double inner = w > 2 * t && h > 2 * t ? RoundedRectArea(w - 2 * t, h - 2 * t, std::max(r - t, 0.0)) : 0;
    return RoundedRectArea(w, h, r) - inner;
  }
  if (s.profile == "angle") {
    // The two legs share a t by t corner, which must count once: 50 by 50 by 5 gives 5 * 95 = 475.
    return w > 0 && h > 0 ? t * std::max(w + h - t, 0.0) : 0;
  }
  if (s.profile == "channel") {
    // A web of the full height and two flanges beside it.
    return w > 0 && h > 0 ? h * t + 2 * std::max(w - t, 0.0) * t : 0;
  }
  if (s.profile == "i_beam") {
    // Without a flange width the section width stands in, and without a flange thickness the web's
    // does.
    const double b = Pos(s.flange) > 0 ? Pos(s.flange) : w;
    const double tf = Pos(s.flange_wall) > 0 ? Pos(s.flange_wall) : t;
    // The web counts only between the flanges: flange 100 by 8, height 200 and web 6 give 1600 +
    // 184 * 6 = 2704.
    return b > 0 && h > 0 ? 2 * b * tf + std::max(h - 2 * tf, 0.0) * t : 0;
  }
  if (s.profile == "flat") {
    return w * t;
  }
  return 0;
}

double SectionPerimeter(const Section& s) {
  const double t = Pos(s.wall);
  const double w = Pos(s.width);
  const double h = Pos(s.height);
  if (s.profile == "round") {
    return kPi * Pos(s.od);
  }
  if (s.profile == "rectangular") {
    const double r = std::min({Pos(s.corner), w / 2, h / 2});
    // Each rounded corner swaps 2r of straight edge for an arc of pi * r / 2. For 60 by 40 with r
    // 6 that is 200 - 10.3 = 189.7.
    return w > 0 && h > 0 ? 2 * (w + h) - (8 - 2 * kPi) * r : 0;
  }
  if (s.profile == "angle") {
    return w > 0 && h > 0 ? 2 * (w + h) : 0;
  }
  if (s.profile == "channel") {
    return w > 0 && h > 0 ? 4 * w + 2 * h - 2 * t : 0;
  }
  if (s.profile == "i_beam") {
    const double b = Pos(s.flange) > 0 ? Pos(s.flange) : w;
    // The whole outline, inner faces included. The flange thickness cancels out: what the four
    // flange tips add, the shorter web sides take away.
    return b > 0 && h > 0 ? 4 * b + 2 * h - 2 * t : 0;
  }
  if (s.profile == "flat") {
    return w > 0 ? 2 * (w + t) : 0;
  }
  return 0;
}

namespace {

// Where an object keeps each dimension of a section ("" for nowhere).
struct SectionKeys {
  const char* od;
  const char* width;
  const char* height;
  const char* flange;
  const char* wall;
  const char* corner;
  const char* flange_wall;
};

Section ReadSection(const Json& obj, const SectionKeys& k) {
  Section s;
  s.profile = ProfileKind(TextKey(obj, "profile"));
  auto at = [&](const char* key) { return *key == '\0' ? 0.0 : NumberKey(obj, key, 0); };
  s.od = at(k.od);
  s.width = at(k.width);
  s.height = at(k.height);
  s.flange = at(k.flange);
  s.wall = at(k.wall);
  s.corner = at(k.corner);
  s.flange_wall = at(k.flange_wall);
  return s;
}

}  // namespace

Section SectionOfRequest(const Json& item) {
  // No key gives a flange thickness here, so an I-beam from a request uses its wall thickness for
  // the flanges as well.
  return ReadSection(item, {"outer_diameter_mm", "width_mm", "height_mm", "flange_width_mm", "wall_thickness_mm",
                            "corner_radius_mm", ""});
}

Section SectionOfStock(const Json& stock) {
  Section s = ReadSection(stock, {"od", "od_x", "od_y", "", "thickness", "corner_radius", "flange_thickness"});
  if (s.profile == "round" && s.od <= 0) {
    s.od = s.width;
  }
  if (s.profile == "flat") {
    // The first usable source wins: the u-axis dimension, then od_y when positive, then od_x.
    s.width = NumberKey(stock, "u_axis_dimension", s.height > 0 ? s.height : s.width);
  }
  return s;
}

void FillSolidMetrics(const Json& detail, Json& solid) {
  if (!solid.is_object() || !solid.contains("stock") || !solid["stock"].is_object()) {
    return;
  }
  Json& stock = solid["stock"];
  const Section section = SectionOfStock(stock);
  const double length = NumberKey(stock, "length", 0);
  const bool flat = IsFlatSolid(detail, solid);
  const double mm_per_s = SurfaceMmPerS(stock, flat);

  // Every feature's own path, the disabled ones too: the length is the
  // feature's, whether it is cut this time or not.
  Json all = solid;
  // The features are switched on in a copy, so the solid's own "enabled" values stay as they were.
  if (auto f = all.find("features"); f != all.end() && f->is_array()) {
    for (Json& feature : *f) {
      if (feature.is_object()) {
        feature["enabled"] = true;
      }
    }
  }
  std::map<std::string, CutGeometry> cuts;
  for (const FeaturePath& p : SolidPaths(all, flat, 0, false)) {
    CutGeometry g = CutGeometryOf(p, mm_per_s);
    if (!p.hole) {
      g.enclosed_mm2 = 0;  // an outline or end cut takes nothing out
    }
    // Keyed by feature id; if two paths share an id, the later one is kept.
    cuts[p.id] = g;
  }
  double removed_mm2 = 0;
  if (auto f = solid.find("features"); f != solid.end() && f->is_array()) {
    for (Json& feature : *f) {
      if (!feature.is_object()) {
        continue;
      }
      auto it = cuts.find(TextKey(feature, "id"));
      if (it == cuts.end()) {
        continue;
      }
      // Holes of disabled features are counted too, since the paths were built with every feature
      // on.
      removed_mm2 += it->second.enclosed_mm2;
      if (!feature.contains("raw_cut_length_mm") && it->second.length_mm > 0) {
        feature["raw_cut_length_mm"] = it->second.length_mm;
      }
    }
  }

  const double area = SectionArea(section);
  // The cut lengths above are already written by now; only the stock measures are left out when
  // the section or length is unknown.
  if (area <= 0 || length <= 0) {
    return;
  }
  const double wall = section.wall;
  const double face = flat ? std::max(length * section.width - removed_mm2, 0.0) : 0;
  // In a profile a hole goes through one wall, so it removes its area times the wall: 100 mm2 at
  // wall 3 takes 300 mm3 off area times length.
  const double volume = flat ? face * wall : std::max(area * length - removed_mm2 * wall, 0.0);
  auto fill = [&](const char* key, double value) {
    // A value already in the stock is kept. The face is 0 for a profile, so the flat area is added
    // to flat solids alone.
    if (!stock.contains(key) && value > 0) {
      stock[key] = value;
    }
  };
  fill("cross_section_area_mm2", area);
  fill("net_volume_mm3", volume);
  fill("surface_perimeter_mm", SectionPerimeter(section));
  fill("net_flat_area_mm2", face);
}

}  // namespace spindrake::standin
