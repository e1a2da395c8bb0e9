/*
 * Turns a solid's enabled features into torch paths and measures the cut of a finished path.
 * SolidPaths brings each feature's preview points into surface millimetres, shapes them into a
 * Contour through Circle or Compensate, adds the lead moves, then converts everything back to
 * engine units and applies the shift. The Contour carries what the leads need from the cut: its
 * ends, the directions of travel there and the normals into the scrap. Offsets, angles and arcs
 * are worked out in surface millimetres because a degree round a tube is not a length.
 * CutGeometryOf repeats that conversion, so it needs the scale the path was built with.
 */
#include "engine_standin/toolpath.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "engine_standin/json_keys.h"

namespace spindrake::standin {

namespace {

using base::Json;

// Points in surface millimetres, where lengths and angles mean what they say.
struct Vec {
  double x = 0;
  double y = 0;
};

Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
Vec operator*(Vec a, double k) { return {a.x * k, a.y * k}; }

double Length(Vec v) { return std::hypot(v.x, v.y); }

// A vector too short to have a direction gives the fallback, which also keeps the division away
// from zero.
Vec Unit(Vec v, Vec fallback) {
  const double n = Length(v);
  return n > 1e-9 ? v * (1 / n) : fallback;
}

// The first positive number among `keys`, else `fallback`.
double Positive(const Json& obj, std::initializer_list<const char*> keys, double fallback) {
  for (const char* k : keys) {
    if (double v = NumberKey(obj, k, 0); v > 0) {
      return v;
    }
  }
  return fallback;
}

// Entries that are not objects are dropped, so the result can be shorter than the list, or empty.
std::vector<Vec> PointsOf(const Json& list, double mm_per_s) {
  std::vector<Vec> out;
  if (!list.is_array()) {
    return out;
  }
  for (const Json& p : list) {
    if (p.is_object()) {
      // The place round the stock is "a" when given, else "y". At 0.5 mm per degree, a = 90
      // becomes 45 mm; on a sheet the scale is 1.
      out.push_back({NumberKey(p, "x", 0), NumberKey(p, "a", NumberKey(p, "y", 0)) * mm_per_s});
    }
  }
  return out;
}

// The result points into `solid`, so it holds only while that document is left unchanged. The
// first matching preview wins.
const Json* PreviewOf(const Json& solid, const std::string& feature_id) {
  auto it = solid.find("cut_preview");
  if (it == solid.end() || !it->is_array()) {
    return nullptr;
  }
  for (const Json& c : *it) {
    if (c.is_object() && c.value("feature_id", "") == feature_id) {
      return &c;
    }
  }
  return nullptr;
}

// A cut for a feature without a preview, from its centre and size.
std::vector<Vec> SynthesizedCut(const Json& f, double mm_per_s, double girth, bool ring) {
  const Vec c{NumberKey(f, "x_center", 0), NumberKey(f, "a_center_deg", 0) * mm_per_s};
  std::vector<Vec> out;
  if (ring) {
    // Nine points go once round the tube. The first and last are the same place on the stock but
    // lie a whole girth apart in these coordinates.
    for (int i = 0; i <= 8; ++i) {
      out.push_back({c.x, girth * i / 8.0});
    }
    return out;
  }
  const Json dims = f.value("dimensions", Json::object());
  const double d = Positive(dims, {"diameter", "width"}, 10);
  const double h = Positive(dims, {"height"}, d);
  // The seventeenth point falls back onto the first, within rounding, and by that Compensate knows
  // the contour is closed.
  for (int i = 0; i <= 16; ++i) {
    const double t = 2 * std::numbers::pi * i / 16;
    out.push_back({c.x + d / 2 * std::cos(t), c.y + h / 2 * std::sin(t)});
  }
  return out;
}

// A point of a contour: reached in a straight line, or along an arc about
// `centre` from the point before it.
struct Node {
  Vec p;
  bool arc = false;
  bool ccw = false;
  Vec centre;
};

// All that LeadIn and LeadOut know of a feature, in surface millimetres.
struct Contour {
  std::vector<Node> cut;
  Vec start_tangent;  // the direction of travel at the start
  Vec end_tangent;    // and at the end
  Vec scrap_start;  // unit normal at the start, into the scrap side
  Vec scrap_end;    // the same at the end
  Vec centre;
  // Set for a closed contour that is not a sheet outline; ring cuts and open cuts leave it false.
  bool hole = false;
};

std::vector<Node> Lines(const std::vector<Vec>& pts) {
  std::vector<Node> out;
  out.reserve(pts.size());
  for (const Vec& p : pts) {
    out.push_back({p, false, false, {}});
  }
  return out;
}

// A single point, or two that coincide, give the direction +y, so a lead has a usable tangent.
void SetTangents(Contour& c, const std::vector<Vec>& pts) {
  c.start_tangent = Unit(pts.size() > 1 ? pts[1] - pts[0] : Vec{0, 1}, {0, 1});
  c.end_tangent = Unit(pts.size() > 1 ? pts[pts.size() - 1] - pts[pts.size() - 2] : Vec{0, 1}, {0, 1});
}

// Twice the signed area of a closed polygon: positive when it runs
// counter-clockwise.
double SignedArea2(const std::vector<Vec>& pts) {
  double a = 0;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    // No closing edge is added: it counts only when the list repeats its first point.
    a += pts[i].x * pts[i + 1].y - pts[i + 1].x * pts[i].y;
  }
  return a;
}

// A contour is the sheet part's own edge when it spans at least nine tenths of the stock both
// ways: on a 1000 by 500 sheet, 900 by 450 or more.
bool IsSheetOutline(bool flat, const Json& stock, double span_x, double span_y) {
  const double part_length = NumberKey(stock, "length", 0);
  const double width = NumberKey(stock, "u_axis_dimension", 0);
  return flat && part_length > 0 && width > 0 && span_x >= 0.9 * part_length && span_y >= 0.9 * width;
}

// A round feature is cut as the circle it is, not as its preview's polygon:
// one full arc, kerf-compensated, starting where the preview starts.
std::optional<Contour> Circle(const Json& f, const std::vector<Vec>& preview, double mm_per_s, bool flat, double kerf,
                              const Json& stock) {
  if (TextKey(f, "shape") != "circle") {
    return std::nullopt;
  }
  const Json dims = f.value("dimensions", Json::object());
  const double d = Positive(dims, {"diameter", "width"}, 0);
  // There is no default size here; a circle without a positive one is left to its preview points
  // or to SynthesizedCut.
  if (d <= 0) {
    return std::nullopt;
  }
  Contour c;
  c.centre = {NumberKey(f, "x_center", 0), NumberKey(f, "a_center_deg", 0) * mm_per_s};
  const bool outline = IsSheetOutline(flat, stock, d, d);
  c.hole = !outline;
  // The torch runs half a kerf inside a hole and outside an outline: with a 1.5 mm kerf, a 10 mm
  // hole gets a radius of 4.25 and a 10 mm disc 5.75.
  const double r = d / 2 + (outline ? kerf / 2 : -kerf / 2);
  // A hole no wider than one and a half kerfs has too little radius left for an arc, so it is
  // handled as a polygon instead.
  if (r <= kerf / 4) {
    return std::nullopt;
  }
  Vec dir{1, 0};
  bool ccw = true;
  if (!preview.empty()) {
    // Only the direction of the preview's first point is used, not its distance; without a preview
    // the cut starts on the +x side.
    dir = Unit(preview.front() - c.centre, dir);
    if (preview.size() > 2) {
      ccw = SignedArea2(preview) >= 0;
    }
  }
  const Vec p0 = c.centre + dir * r;
  // Both nodes are the same point. The arc flag is what makes this a full turn and not a move of
  // no length.
  c.cut = {{p0, false, false, {}}, {p0, true, ccw, c.centre}};
  // The radius turned a quarter to the left for a counter-clockwise cut, to the right for a
  // clockwise one. A full circle ends in the direction it began.
  const Vec t = ccw ? Vec{-dir.y, dir.x} : Vec{dir.y, -dir.x};
  c.start_tangent = c.end_tangent = t;
  const double inward = outline ? -1 : 1;
  c.scrap_start = c.scrap_end = dir * -inward;
  return c;
}

// Needs at least one point: it reads the first and divides by the count of distinct ones.
Contour Compensate(std::vector<Vec> pts, const std::string& type, bool flat, double kerf, const Json& stock) {
  Contour c;
  const double half = kerf / 2;
  const double part_length = NumberKey(stock, "length", 0);
  // The centre of the distinct points (a closed contour repeats its first).
  const bool repeats = pts.size() > 2 && Length(pts.front() - pts.back()) < 1e-6;
  const std::size_t distinct = repeats ? pts.size() - 1 : pts.size();
  double cx = 0;
  double cy = 0;
  for (std::size_t i = 0; i < distinct; ++i) {
    cx += pts[i].x;
    cy += pts[i].y;
  }
  c.centre = {cx / static_cast<double>(distinct), cy / static_cast<double>(distinct)};
  const bool same_x = std::all_of(pts.begin(), pts.end(), [&](const Vec& p) { return std::abs(p.x - pts[0].x) < 1e-6; });
  // Rings are sorted out before the test for a closed contour, because a cut round a tube ends a
  // girth away from its start and would pass for an open one.
  const bool ring = !flat && (type == "startCut" || type == "endCut" || same_x);
  if (ring) {
    // An end cut: the kerf goes to the scrap end, so the part keeps its length.
    const double side = pts[0].x <= part_length / 2 ? -1 : 1;
    for (Vec& p : pts) {
      // With a 1.5 mm kerf and a 1000 mm part, a cut at x = 0 moves to -0.75 and one at 1000 moves
      // to 1000.75.
      p.x += side * half;
    }
    c.scrap_start = c.scrap_end = {side, 0};
    SetTangents(c, pts);
    c.cut = Lines(pts);
    return c;
  }
  // An open cut stays where it is drawn, and its scrap side is taken to be the left of the
  // direction of travel.
  if (!repeats) {
    const Vec t = Unit(pts.size() > 1 ? pts[1] - pts[0] : Vec{0, 1}, {0, 1});
    c.scrap_start = c.scrap_end = {-t.y, t.x};
    SetTangents(c, pts);
    c.cut = Lines(pts);
    return c;
  }
  // A sheet part's outline keeps the scrap outside; every other contour is
  // a hole or cutout with the scrap inside.
  double minx = pts[0].x, maxx = pts[0].x, miny = pts[0].y, maxy = pts[0].y;
  for (const Vec& p : pts) {
    minx = std::min(minx, p.x);
    maxx = std::max(maxx, p.x);
    miny = std::min(miny, p.y);
    maxy = std::max(maxy, p.y);
  }
  const bool outline = IsSheetOutline(flat, stock, maxx - minx, maxy - miny);
  c.hole = !outline;
  const double inward = outline ? -1 : 1;
  for (Vec& p : pts) {
    // Each point moves half a kerf along its line to the centre, inward for a hole and outward for
    // an outline. A point on the centre has no direction and stays.
    p = p + Unit(c.centre - p, {0, 0}) * (inward * half);
  }
  c.scrap_start = Unit(c.centre - pts.front(), {0, 1}) * inward;
  c.scrap_end = Unit(c.centre - pts.back(), {0, 1}) * inward;
  SetTangents(c, pts);
  c.cut = Lines(pts);
  return c;
}

// The pierce point and lead-in moves onto the start of the cut.
void LeadIn(const Json& lead, const Contour& c, Vec& pierce, std::vector<Node>& moves) {
  const Vec p0 = c.cut.front().p;
  const Vec t = c.start_tangent;
  const Vec n = c.scrap_start;
  const std::string strategy = lead.is_object() ? lead.value("strategy", "") : std::string();
  // Without a strategy the torch pierces on the cut itself and no move is added.
  if (strategy.empty() || strategy == "none") {
    pierce = p0;
    return;
  }
  if (strategy == "tangentArc" || strategy == "arc") {
    const double r = Positive(lead, {"arc_radius", "arcRadius"}, 2);
    const double sweep = std::clamp(Positive(lead, {"arc_angle_deg", "arcAngleDeg"}, 90), 1.0, 180.0);
    // With the centre on the scrap normal, the radius at p0 is square to the cut. For p0 = (0, 0),
    // t = (1, 0), n = (0, 1), r = 2 and a 90 degree sweep, the centre is (0, 2) and the pierce
    // (-2, 2).
    const Vec centre = p0 + n * r;
    // The arc runs from psi = sweep down to 0, where it meets the cut
    // along its tangent.
    auto at = [&](double deg) {
      const double psi = deg * std::numbers::pi / 180;
      return centre + (n * -std::cos(psi) - t * std::sin(psi)) * r;
    };
    pierce = at(sweep);
    const Vec a = pierce - centre;
    const Vec b = at(sweep - 1) - centre;
    // The turn is read from the cross product of the radii at the pierce and one degree further
    // on, so it suits either scrap side.
    moves.push_back({p0, true, a.x * b.y - a.y * b.x > 0, centre});
    return;
  }
  if (strategy == "centerPierce") {
    pierce = c.centre;
    moves.push_back({p0, false, false, {}});
    return;
  }
  double length = 0;
  double angle = 90;
  if (strategy == "edgeStart") {
    length = Positive(lead, {"scrap_clearance_x_mm", "scrapClearanceXMm"}, 2);
  } else if (strategy == "hook") {
    length = Positive(lead, {"hook_length", "hookLength", "approach_length"}, 3);
  } else {
    length = Positive(lead, {"linear_length", "linearLength", "approach_length", "approachLength"}, 3);
    angle = NumberKey(lead, "linear_angle_deg", NumberKey(lead, "linearAngleDeg", 90));
  }
  const double a = angle * std::numbers::pi / 180;
  // The angle is measured from the backward tangent: 90 degrees puts the pierce straight out on
  // the scrap normal, and smaller angles swing it back behind the start.
  pierce = p0 + (n * std::sin(a) - t * std::cos(a)) * length;
  moves.push_back({p0, false, false, {}});
}

void LeadOut(const Json& lead, const Contour& c, std::vector<Node>& moves) {
  const std::string strategy = lead.is_object() ? lead.value("strategy", "") : std::string();
  if (strategy.empty() || strategy == "none" || c.cut.size() < 2) {
    return;
  }
  const Vec end = c.cut.back().p;
  const Vec t = c.end_tangent;
  if (strategy == "arc" || strategy == "circular" || strategy == "tangentArc") {
    const double e = Positive(lead, {"circular_extension_mm", "circularExtensionMm", "extension_mm"}, 2);
    // The curve away is made of two straight moves: for e = 2, first 1.4 along the tangent and 0.6
    // into the scrap, then on to 2 and 2.
    moves.push_back({end + t * (e * 0.7) + c.scrap_end * (e * 0.3), false, false, {}});
    moves.push_back({end + t * e + c.scrap_end * e, false, false, {}});
    return;
  }
  const double e = Positive(lead, {"extension_mm", "extensionMm", "rotational_sweep_mm"}, 2);
  const double a = NumberKey(lead, "extension_angle_deg", NumberKey(lead, "extensionAngleDeg", 0)) * std::numbers::pi / 180;
  // An angle of 0, the default, carries straight on along the cut; 90 turns square into the scrap.
  moves.push_back({end + (t * std::cos(a) + c.scrap_end * std::sin(a)) * e, false, false, {}});
}

}  // namespace

bool IsFlatSolid(const Json& detail, const Json& solid) {
  if (auto it = detail.find("is_2d_vector"); it != detail.end() && it->is_boolean() && it->get<bool>()) {
    return true;
  }
  const Json stock = solid.value("stock", Json::object());
  // The type is checked before the text is read, so a profile that is not a string counts as not
  // flat. The match is on the exact word.
  return stock.is_object() && stock.value("profile", Json("")).is_string() && stock.value("profile", "") == "Flat";
}

// A 40 by 60 tube has a girth of 200 mm and gives 0.556 mm per degree. Stock without dimensions
// counts as a 50 mm round, so the scale is above zero and can be divided by.
double SurfaceMmPerS(const Json& stock, bool flat) {
  if (flat) {
    return 1;
  }
  double girth = 0;
  if (double od = NumberKey(stock, "od", 0); od > 0) {
    girth = std::numbers::pi * od;
  } else if (double w = NumberKey(stock, "od_x", 0) + NumberKey(stock, "od_y", 0); w > 0) {
    girth = 2 * w;
  } else {
    girth = std::numbers::pi * 50;
  }
  return girth / 360;
}

std::vector<FeaturePath> SolidPaths(const Json& solid, bool flat, double kerf_mm, bool omit_first_start_cut,
                                    double dx, double ds) {
  std::vector<FeaturePath> out;
  const Json stock = solid.value("stock", Json::object());
  const double mm_per_s = SurfaceMmPerS(stock, flat);
  const auto features = solid.find("features");
  if (features == solid.end() || !features->is_array()) {
    return out;
  }
  bool first = true;
  for (const Json& f : *features) {
    if (!f.is_object() || !f.value("enabled", true)) {
      continue;
    }
    const std::string type = f.value("type", Json("")).is_string() ? f.value("type", "") : std::string();
    // Disabled features were passed over above, so this drops a start cut only when it is the
    // first enabled feature.
    const bool skip = first && omit_first_start_cut && type == "startCut";
    first = false;
    if (skip) {
      continue;
    }
    const std::string id = f.value("id", Json("")).is_string() ? f.value("id", "") : std::string();
    std::vector<Vec> pts;
    if (const Json* preview = PreviewOf(solid, id)) {
      pts = PointsOf(preview->value("cut_points", Json::array()), mm_per_s);
      // One point makes no cut, so the first of the cut segments is tried next.
      if (pts.size() < 2) {
        const Json segments = preview->value("cut_segments", Json::array());
        if (segments.is_array() && !segments.empty()) {
          pts = PointsOf(segments[0], mm_per_s);
        }
      }
    }
    // Circle must see the points before Compensate takes them over by move.
    const std::optional<Contour> circle = Circle(f, pts, mm_per_s, flat, kerf_mm, stock);
    if (pts.size() < 2 && !circle) {
      pts = SynthesizedCut(f, mm_per_s, mm_per_s * 360, !flat && (type == "startCut" || type == "endCut"));
    }
    const Contour c = circle ? *circle : Compensate(std::move(pts), type, flat, kerf_mm, stock);
    Vec pierce;
    std::vector<Node> in;
    std::vector<Node> lead_out;
    LeadIn(f.value("lead_in", Json::object()), c, pierce, in);
    LeadOut(f.value("lead_out", Json::object()), c, lead_out);

    auto back = [&](const Node& n) {
      // The shift is added after the division, so `ds` is in units of s and not in surface
      // millimetres. The centre means something only on arc nodes.
      return PathPoint{n.p.x + dx, n.p.y / mm_per_s + ds, n.arc, n.ccw, n.centre.x + dx, n.centre.y / mm_per_s + ds};
    };
    FeaturePath path;
    path.id = id;
    path.type = type;
    path.pierce = back({pierce, false, false, {}});
    path.hole = c.hole;
    for (const Node& n : in) {
      path.lead_in.push_back(back(n));
    }
    for (const Node& n : c.cut) {
      path.cut.push_back(back(n));
    }
    for (const Node& n : lead_out) {
      path.lead_out.push_back(back(n));
    }
    out.push_back(std::move(path));
  }
  return out;
}

CutGeometry CutGeometryOf(const FeaturePath& path, double mm_per_s) {
  CutGeometry g;
  if (path.cut.empty()) {
    return g;
  }
  auto at = [&](const PathPoint& p) { return Vec{p.x, p.s * mm_per_s}; };
  double area2 = 0;  // twice the signed area, lines and arcs alike
  for (std::size_t i = 1; i < path.cut.size(); ++i) {
    const Vec a = at(path.cut[i - 1]);
    const Vec b = at(path.cut[i]);
    area2 += a.x * b.y - b.x * a.y;
    if (!path.cut[i].arc) {
      g.length_mm += Length(b - a);
      continue;
    }
    const Vec c{path.cut[i].cx, path.cut[i].cs * mm_per_s};
    const double r = Length(a - c);
    double sweep = std::atan2(b.y - c.y, b.x - c.x) - std::atan2(a.y - c.y, a.x - c.x);
    if (path.cut[i].ccw) {
      // A full circle starts and ends at the same angle, so its sweep comes out as 0 and has to
      // become a whole turn.
      while (sweep <= 1e-9) {
        sweep += 2 * std::numbers::pi;
      }
    } else {
      while (sweep >= -1e-9) {
        sweep -= 2 * std::numbers::pi;
      }
    }
    // For a full circle of radius 5 the chord adds nothing, the sweep is 2 pi, the length 31.4 and
    // the area 78.5.
    g.length_mm += r * std::abs(sweep);
    // The circular segment between the chord and the arc.
    area2 += r * r * (sweep - std::sin(sweep));
  }
  const PathPoint& first = path.cut.front();
  const PathPoint& last = path.cut.back();
  // Two points joined by a line enclose nothing, but two joined by an arc can be a whole circle.
  if (path.cut.size() > 2 || last.arc) {
    if (std::hypot(first.x - last.x, (first.s - last.s) * mm_per_s) < 1e-6) {
      g.enclosed_mm2 = std::abs(area2) / 2;
    }
  }
  return g;
}

}  // namespace spindrake::standin
