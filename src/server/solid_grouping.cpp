/*
 * Sorts solids into labelled groups for the picker, and works out drawing order, label height and
 * badge order from JSON records. Grouping runs each solid through classify, whose key decides the
 * group it joins. The flat-sheet functions read their points through shared helpers that turn a
 * missing or mistyped list into an empty one, so callers test for at least three points before
 * treating a list as a polygon. No state is kept between calls.
 */
#include "server/solid_grouping.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/text_space.h"
#include "fmt/format.h"
#include "server/display_format.h"

namespace spindrake::server {

namespace {

using base::Json;

constexpr std::string_view kTimes = " \u00d7 ";

// Absent and non-numeric members both give nullopt, which lets classify tell a size that was not
// given from a size of zero.
std::optional<double> optionalNumber(const Json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return std::nullopt;
  }
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) {
    return std::nullopt;
  }
  return it->get<double>();
}

std::string memberText(const Json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return {};
  }
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The key decides which solids share a group, the label heads that group, and the dimensions go on
// each item. Key and label differ only for the unknown group.
struct Classified {
  std::string key;
  std::string label;
  std::string dimensions;
};

// The profile is matched by substring and the first match wins, so the order of the tests matters:
// "rectangle" contains both "rect" and "angle" and must meet the "rect" test first. Keys are built
// from formatted sizes, so solids whose sizes print alike share a group, and the choice of labels
// can change the grouping.
Classified classify(const Json& stock, SizeLabels labels) {
  const bool metric = labels == SizeLabels::Millimetres;
  auto dimension = [metric](double mm) { return metric ? formatMetricDimension(mm) : formatProfileDimension(mm); };
  auto thickness = [metric](double mm) { return metric ? formatMetricThickness(mm) : formatProfileThickness(mm); };
  const std::string P = memberText(stock, "profile");
  const std::string p = lower(P);
  const auto OD = optionalNumber(stock, "od");
  const auto X = optionalNumber(stock, "od_x");
  const auto Y = optionalNumber(stock, "od_y");
  const auto T = optionalNumber(stock, "thickness");
  // A thickness of 0.05 or less is treated as not given and left out of the label.
  const bool tCounts = T && *T > 0.05;
  std::string A;
  std::string B;
  // The larger side goes first, so a 50 by 100 tube and a 100 by 50 tube get the same key.
  if (X && Y) {
    A = dimension(std::max(*X, *Y));
    B = dimension(std::min(*X, *Y));
  }
  auto same = [](std::string s, std::string d) { return Classified{s, s, std::move(d)}; };

  // Only the exact word, in any case, or an empty profile lands here. A profile such as "Unknown
  // steel" falls through to the last return and gets a group of its own.
  if (p == "unknown" || P.empty()) {
    return Classified{"unknown", "Unknown / Hardware", "Unknown"};
  }
  if (has(p, "rect")) {
    if (X && Y) {
      std::string d = A + std::string(kTimes) + B;
      if (tCounts) {
        d += std::string(kTimes) + thickness(*T);
      }
      return same(d + " HSS Rect", d);
    }
    return same("HSS Rectangular", "Rect");
  }
  if (has(p, "round")) {
    if (OD) {
      std::string d = dimension(*OD) + " OD";
      if (tCounts) {
        d += std::string(kTimes) + thickness(*T);
      }
      return same(d + " Round", d);
    }
    return same("HSS Round", "Round");
  }
  if (has(p, "flat")) {
    std::optional<double> t;
    // The first value above 0.05 is taken as the plate's thickness, in the order thickness, od_y,
    // od_x. With no thickness, od_y 6 and od_x 100, the plate is labelled by the 6.
    for (const auto& c : {T, Y, X}) {
      if (c && *c > 0.05) {
        t = c;
        break;
      }
    }
    if (t) {
      const std::string F = thickness(*t);
      return same(F + " Flat Plate", F + " Flat");
    }
    return same("Flat Plate", "Flat");
  }
  if (has(p, "angle")) {
    if (X && Y) {
      const std::string d = A + std::string(kTimes) + B;
      return same(d + " Angle Iron", d);
    }
    return same("Angle Iron", "Angle");
  }
  if (has(p, "channel")) {
    return same("C-Channel", "Channel");
  }
  if (has(p, "beam")) {
    return same("I-Beam", "I-Beam");
  }
  // The original spelling is the key, so "Pipe" and "pipe" form two groups.
  return same(P, P);
}

struct Pt {
  double x;
  double y;
};

std::vector<Pt> points(const Json& list) {
  std::vector<Pt> out;
  if (!list.is_array()) {
    return out;
  }
  out.reserve(list.size());
  for (const Json& p : list) {
    out.push_back(Pt{memberNumber(p, "x"), memberNumber(p, "y")});
  }
  return out;
}

std::vector<Pt> memberPoints(const Json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return {};
  }
  auto it = obj.find(key);
  return it == obj.end() ? std::vector<Pt>{} : points(*it);
}

// A path that is not an array still adds an empty entry, which the label placement skips for
// having fewer than three points.
std::vector<std::vector<Pt>> holePaths(const Json& entry) {
  std::vector<std::vector<Pt>> out;
  if (!entry.is_object()) {
    return out;
  }
  auto it = entry.find("hole_paths");
  if (it == entry.end() || !it->is_array()) {
    return out;
  }
  for (const Json& path : *it) {
    out.push_back(points(path));
  }
  return out;
}

}  // namespace

// Each element of the input yields one item, even when it is not an object, so "index" stays the
// position in the input and can be compared with `selected`. The map stores positions in `groups`
// rather than pointers, because adding a group may move the earlier ones.
Json groupSolidsByProfile(const Json& solids, std::int64_t selected, SizeLabels labels) {
  Json groups = Json::array();
  if (!solids.is_array()) {
    return groups;
  }
  std::unordered_map<std::string, std::size_t> byKey;
  std::int64_t i = 0;
  for (const Json& solid : solids) {
    const Json empty = Json::object();
    const Json* stock = &empty;
    if (solid.is_object()) {
      auto it = solid.find("stock");
      if (it != solid.end() && it->is_object()) {
        stock = &*it;
      }
    }
    const Classified c = classify(*stock, labels);
    Json item = Json::object();
    item["index"] = i;
    item["display_num"] = i + 1;
    item["id"] = memberText(solid, "id");
    const std::string name = memberText(solid, "name");
    if (!name.empty()) {
      item["name"] = name;
    }
    item["display_name"] = name.empty() ? fmt::format("Part {}", i + 1) : name;
    item["profile"] = memberText(*stock, "profile");
    item["length"] = memberNumber(*stock, "length");
    std::int64_t features = 0;
    if (solid.is_object()) {
      auto it = solid.find("features");
      if (it != solid.end() && it->is_array()) {
        features = static_cast<std::int64_t>(it->size());
      }
    }
    item["feature_count"] = features;
    item["is_selected"] = i == selected;
    item["dimensions"] = c.dimensions;

    auto found = byKey.find(c.key);
    if (found == byKey.end()) {
      // The size before the push is the position the new group is about to take.
      byKey.emplace(c.key, groups.size());
      groups.push_back(Json{{"key", c.key},
                            {"label", c.label},
                            {"profile", memberText(*stock, "profile")},
                            {"count", std::int64_t{1}},
                            {"solids", Json::array({std::move(item)})}});
    } else {
      Json& g = groups[found->second];
      g["count"] = g["count"].get<std::int64_t>() + 1;
      g["solids"].push_back(std::move(item));
    }
    ++i;
  }
  auto unknown = byKey.find("unknown");
  // Nothing is moved when the unknown group is already last. With groups A, unknown, B its
  // position is 1, and 1 + 1 differs from 3, so the result is A, B, unknown. The erase shifts
  // later groups and leaves their positions in the map out of date, so the map must not be used
  // after this point.
  if (unknown != byKey.end() && unknown->second + 1 != groups.size()) {
    Json moved = std::move(groups[unknown->second]);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(unknown->second));
    groups.push_back(std::move(moved));
  }
  return groups;
}

// The modulo joins the last point back to the first, and the absolute value makes the winding
// direction irrelevant. A 4 by 3 rectangle sums to 24 and gives 12. Holes are not subtracted.
double flatEntryOuterArea(const Json& entry) {
  const std::vector<Pt> outline = memberPoints(entry, "outline_points");
  if (outline.size() >= 3) {
    double sum = 0;
    for (std::size_t i = 0; i < outline.size(); ++i) {
      const Pt& a = outline[i];
      const Pt& b = outline[(i + 1) % outline.size()];
      sum += a.x * b.y - b.x * a.y;
    }
    return std::fabs(sum) * 0.5;
  }
  const double bw = memberNumber(entry, "bbox_width");
  const double bh = memberNumber(entry, "bbox_height");
  if (bw > 0 && bh > 0) {
    return bw * bh;
  }
  return memberNumber(entry, "width") * memberNumber(entry, "length");
}

Json sortFlatEntriesForSvg(const Json& entries) {
  if (!entries.is_array() || entries.empty()) {
    return Json::array();
  }
  std::vector<Json> copy(entries.begin(), entries.end());
  // SVG paints later elements over earlier ones, so drawing in this order leaves small parts
  // visible on top of large ones. Areas of 10 and 10.0005 count as equal and fall back to the
  // entry index.
  std::stable_sort(copy.begin(), copy.end(), [](const Json& a, const Json& b) {
    const double aa = flatEntryOuterArea(a);
    const double ba = flatEntryOuterArea(b);
    if (std::fabs(aa - ba) > 0.001) {
      return aa > ba;
    }
    return memberNumber(a, "entry_index") < memberNumber(b, "entry_index");
  });
  return Json(std::move(copy));
}

// Starts from the centre of the part and, if the first hole found around that point leaves enough
// room, moves to the strip above or below it. Sheet y grows upward while SVG y grows downward,
// hence the final subtraction: on a 1000 high sheet, 300 becomes 700.
double flatEntryLabelSvgY(const Json& entry, double sheetHeight) {
  const double H = sheetHeight <= 0 ? 1219.2 : sheetHeight;
  double h = memberNumber(entry, "width");
  if (h <= 0) {
    h = 100;
  }
  const double bw = memberNumber(entry, "bbox_width");
  const double bh = memberNumber(entry, "bbox_height");
  // Each axis falls back separately: x needs a positive box width and y a positive box height,
  // otherwise the packed position is used.
  const double cx = bw > 0 ? memberNumber(entry, "bbox_min_x") + bw / 2
                           : memberNumber(entry, "pack_start_x") + memberNumber(entry, "length") / 2;
  double cy = bh > 0 ? memberNumber(entry, "bbox_min_y") + bh / 2 : memberNumber(entry, "pack_start_y") + h / 2;

  for (const std::vector<Pt>& hole : holePaths(entry)) {
    if (hole.size() < 3) {
      continue;
    }
    bool inside = false;
    // Counts the hole's edges that cross the label's height to the right of the centre; an odd
    // count means inside. For a square hole from 0 to 10 and centre (5, 5), only the edge at x =
    // 10 counts. The test below skips horizontal edges, so the division cannot be by zero, and it
    // counts a shared corner at exactly that height consistently.
    for (std::size_t j = 0, prev = hole.size() - 1; j < hole.size(); prev = j++) {
      const Pt& pj = hole[j];
      const Pt& pp = hole[prev];
      if ((pj.y > cy) != (pp.y > cy)) {
        const double x = pj.x + (cy - pj.y) * (pp.x - pj.x) / (pp.y - pj.y);
        if (x > cx) {
          inside = !inside;
        }
      }
    }
    if (!inside) {
      continue;
    }
    // Top means the larger y here, since the flip to SVG coordinates comes only at the end.
    double holeTop = hole[0].y;
    double holeBottom = hole[0].y;
    for (const Pt& p : hole) {
      holeTop = std::max(holeTop, p.y);
      holeBottom = std::min(holeBottom, p.y);
    }
    double partTop = 0;
    double partBottom = 0;
    const std::vector<Pt> outline = memberPoints(entry, "outline_points");
    if (outline.size() >= 3) {
      partTop = outline[0].y;
      partBottom = outline[0].y;
      for (const Pt& p : outline) {
        partTop = std::max(partTop, p.y);
        partBottom = std::min(partBottom, p.y);
      }
    } else if (bh > 0) {
      partBottom = memberNumber(entry, "bbox_min_y");
      partTop = partBottom + bh;
    } else {
      partBottom = memberNumber(entry, "pack_start_y");
      partTop = partBottom + h;
    }
    const double above = partTop - holeTop;
    const double below = holeBottom - partBottom;
    // The wider strip wins, and the label goes to its middle. For a part from 0 to 100 with a hole
    // from 20 to 70, above is 30 and below is 20, so the label moves to 85. When neither strip
    // exceeds 1, it stays at the centre.
    if (above >= below && above > 1) {
      cy = holeTop + above / 2;
    } else if (below > 1) {
      cy = partBottom + below / 2;
    }
    break;
  }
  return H - cy;
}

std::vector<MetaBadgePair> orderedMetaBadges(const Json& meta) {
  std::vector<MetaBadgePair> out;
  if (!meta.is_object() || meta.empty()) {
    return out;
  }
  auto text = [](const Json& v) -> std::string {
    if (v.is_string()) {
      return v.get<std::string>();
    }
    return defaultTextForm(web::tmpl::Value::Ref(v));
  };
  static constexpr std::string_view kLead[] = {"customer-id", "customer-name", "invoice-id"};
  for (std::string_view key : kLead) {
    auto it = meta.find(key);
    if (it == meta.end()) {
      continue;
    }
    std::string value(base::TrimmedCopy(text(*it)));
    if (!value.empty()) {
      out.push_back(MetaBadgePair{std::string(key), std::move(value)});
    }
  }
  std::vector<MetaBadgePair> rest;
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    std::string key(base::TrimSpace(it.key()));
    std::string value(base::TrimmedCopy(text(it.value())));
    if (key.empty() || value.empty() || std::find(std::begin(kLead), std::end(kLead), key) != std::end(kLead)) {
      continue;
    }
    rest.push_back(MetaBadgePair{std::move(key), std::move(value)});
  }
  // Keys compare by byte, so "Zinc" sorts before "alloy". Keys that become equal once trimmed are
  // both kept, in the order the object gave them.
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace spindrake::server
