/*
 * Turns a session's detail into a JSON cutting plan: a record for each feature with its loops in
 * space, the decisions taken about it, and pierce and time totals. Requests arriving as a query,
 * JSON or a gRPC message are first brought to one JSON form. PatchSettings and ApplyOverride then
 * change the state kept per session and raise its revision. Plan copies that state under the
 * mutex, lays it over the defaults and computes without the lock, storing nothing, so the same
 * detail and state give the same plan. Export and Import carry the state out of and back into
 * memory.
 */
#include "engine_standin/smartcam_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <set>
#include <vector>

#include "base/gofmt.h"
#include "engine_standin/engine_state.h"

namespace spindrake::standin {

namespace {

using base::Json;

// Serves both as the default setting and as the limit below which an end cut is given a residual
// heel, so changing it moves both.
constexpr double kDefaultBevelCapDeg = 70.0;
// Added to the loop's mean radius by Offset. The shop message in BuildSolid spells the figure out
// again and has to change with it.
constexpr double kHoleOpeningMm = 0.8;
constexpr double kSlotWideningMm = 1.5;
constexpr double kSurfaceLiftMm = 0.3;
constexpr double kMaxArcStepDeg = 10.0;

// PatchSettings ignores a mode outside this list. BuildSolid tests for "off" and Decision for
// "active", so a new mode would act as advisory.
const std::array<const char*, 3> kExecutionModes = {"off", "advisoryOnly", "active"};
// A blank or non-string value clears these.
const std::array<const char*, 2> kTextKeys = {"weldIntent", "gasMix"};
// Null clears these, and a value of another wrong type leaves the stored number alone.
const std::array<const char*, 4> kNumberKeys = {"measuredWallThicknessOverrideMm", "measuredCornerRadiusMm",
                                                "erwSeamAngleDeg", "sessionRootGapOverrideMm"};
// These take booleans and have no way to be cleared: null leaves the stored switch as it is.
const std::array<const char*, 4> kSwitchKeys = {"enableAutoZeroBevel", "enableCenterSpotDowngrade",
                                                "enableSmartIHSSkip", "enableThermalSkipSequence"};

// Plan lays the stored settings over these, so a session needs to store just what was changed.
Json DefaultSettings() {
  return {{"executionMode", "advisoryOnly"},   {"enableCenterSpotDowngrade", true}, {"enableAutoZeroBevel", true},
          {"enableSmartIHSSkip", true},        {"enableThermalSkipSequence", true}, {"bevelCapDeg", kDefaultBevelCapDeg},
          {"cosmeticShowFaces", Json::array()}};
}

// `v` to the nearest 1/inv (inv 100: hundredths), without the noise of
// multiplying by a step.
double Round(double v, double inv) { return std::round(v * inv) / inv; }

// A value of the wrong type counts as absent, so a number sent as a string gives the fallback.
double Num(const Json& j, const char* key, double fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

// Absent, non-string and empty all come back as empty, which callers read as "not given".
std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<long long> WholeNumber(const Json& v) {
  if (v.is_number_integer()) {
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound keeps the cast within range of the integer type; infinities and NaN are refused
    // before it.
    if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e9) {
      return static_cast<long long>(d);
    }
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // At most nine digits, so stoll can neither overflow nor meet a character it would throw on.
    if (!s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::stoll(s);
    }
  }
  return std::nullopt;
}

// The separator keeps "a" + "bc" apart from "ab" + "c". Export writes these keys out as they are,
// so another format would leave saved overrides unmatched after Import.
std::string OverrideKey(const std::string& solid, const std::string& feature) { return solid + "\n" + feature; }

// ---- geometry on the stock, as the viewer lays it out ------------------------

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 Scale(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Dist(Vec3 a, Vec3 b) { return std::sqrt(Dot(Sub(a, b), Sub(a, b))); }

// Rounding happens on output alone; distances and offsets are worked out from the full values.
Json ToJSON(Vec3 p) { return Json::array({Round(p.x, 1e4), Round(p.y, 1e4), Round(p.z, 1e4)}); }

// StockOf sets all of these but the origin, which stays at zero unless the stock gives three
// numbers.
struct Stock {
  bool flat = false;
  bool round = false;
  Vec3 origin;
  double radius = 25;
  double half_w = 25;
  double half_h = 25;
  double thickness = 3.175;
};

Stock StockOf(const Json& solid, bool session_flat) {
  const Json stock = solid.value("stock", Json::object());
  Stock s;
  const std::string profile = Text(stock, "profile");
  s.flat = session_flat || profile == "Flat" || profile == "Profile_Flat";
  if (auto o = stock.find("origin"); o != stock.end() && o->is_array() && o->size() == 3 &&
                                     std::all_of(o->begin(), o->end(), [](const Json& v) { return v.is_number(); })) {
    s.origin = {(*o)[0].get<double>(), (*o)[1].get<double>(), (*o)[2].get<double>()};
  }
  const double t = Num(stock, "thickness", 0);
  // A missing or zero thickness becomes 3.175, while a real but very thin one is raised: 0.2 gives
  // 0.4.
  s.thickness = t > 0 ? std::max(t, 0.4) : 3.175;
  const double od = Num(stock, "od", 0);
  const double odx = Num(stock, "od_x", 0);
  const double ody = Num(stock, "od_y", 0);
  // An od alone means a round tube. With od 50, od_x 80 and od_y 40 the stock is rectangular; with
  // od_x and od_y equal it stays round.
  s.round = od > 0 && !(odx > 0 && ody > 0 && odx != ody);
  // Zero when there is no od, but then round is false and SurfacePoint works from the half sizes
  // instead.
  s.radius = od / 2;
  // Falls back from the side's own size to od and then to 50, so a stock without sizes is treated
  // as 50 by 50.
  s.half_w = (odx > 0 ? odx : od > 0 ? od : 50) / 2;
  s.half_h = (ody > 0 ? ody : od > 0 ? od : 50) / 2;
  return s;
}

// Surface coordinates (x along the stock, a in degrees round it, or y on a
// sheet) to a point just above the surface.
Vec3 SurfacePoint(const Stock& s, double x, double a) {
  if (s.flat) {
    return Add(s.origin, {x, a, s.thickness + kSurfaceLiftMm});
  }
  const double rad = a * std::numbers::pi / 180;
  const double c = std::cos(rad);
  const double n = std::sin(rad);
  double r = s.radius;
  if (!s.round) {
    // Distance along the ray from the centre to the side walls, and below to the top and bottom;
    // the smaller is the wall met first. With half sizes 40 and 20 at 45 degrees these are 56.6
    // and 28.3, so r is 28.3 and the point lies at 20, 20. Infinity stands in where the ray runs
    // parallel to a wall.
    const double tx = std::abs(c) > 1e-9 ? s.half_w / std::abs(c) : std::numeric_limits<double>::infinity();
    const double ty = std::abs(n) > 1e-9 ? s.half_h / std::abs(n) : std::numeric_limits<double>::infinity();
    r = std::min(tx, ty);
  }
  // The lift follows the ray, so on a rectangular tube the clearance square to the wall is less
  // than this wherever the ray meets the wall at a slant.
  r += kSurfaceLiftMm;
  return Add(s.origin, {x, r * c, r * n});
}

struct Loop {
  std::vector<Vec3> points;
  bool closed = false;
};

std::vector<std::pair<double, double>> PreviewPoints(const Json& list) {
  std::vector<std::pair<double, double>> out;
  // A list that is no array gives no points, and a malformed point is dropped while its neighbours
  // stay, so the loop then joins them directly.
  if (!list.is_array()) {
    return out;
  }
  for (const Json& p : list) {
    if (p.is_object() && p.contains("x") && p.contains("a") && p["x"].is_number() && p["a"].is_number()) {
      out.emplace_back(p["x"].get<double>(), p["a"].get<double>());
    }
  }
  return out;
}

Loop LoopOnStock(const Stock& s, const std::vector<std::pair<double, double>>& pts) {
  Loop loop;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // On a sheet a straight step already lies on the surface, so nothing is inserted there.
    if (i > 0 && !s.flat) {
      // Long steps round the tube follow its surface.
      const auto [x0, a0] = pts[i - 1];
      const auto [x1, a1] = pts[i];
      // Angles are taken as given, without wrapping: 350 to 370 is a step of 20 degrees, 350 to 10
      // one of 340 the other way round. A step of 25 degrees gives 3 parts, hence two points in
      // between.
      const int steps = static_cast<int>(std::ceil(std::abs(a1 - a0) / kMaxArcStepDeg));
      // Stops short of the end point, which is pushed below. For a step of 10 degrees or less the
      // body does not run, so a step count of zero is never divided by.
      for (int k = 1; k < steps; ++k) {
        const double t = static_cast<double>(k) / steps;
        loop.points.push_back(SurfacePoint(s, x0 + (x1 - x0) * t, a0 + (a1 - a0) * t));
      }
    }
    loop.points.push_back(SurfacePoint(s, pts[i].first, pts[i].second));
  }
  // Tested on the points in space, so a cut from 0 to 360 degrees at one x counts as closed
  // although its angles differ.
  loop.closed = loop.points.size() > 2 && Dist(loop.points.front(), loop.points.back()) < 1e-6;
  return loop;
}

// The loop grown (or shrunk) by `delta` mm about its centre.
Loop Offset(const Loop& l, double delta) {
  // An open cut has no inside to grow from, so it comes back unchanged.
  if (!l.closed || delta == 0 || l.points.size() < 3) {
    return l;
  }
  Vec3 c;
  // Leaves out the last point, which repeats the first and would pull the centre towards it.
  const std::size_t n = l.points.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    c = Add(c, l.points[i]);
  }
  c = Scale(c, 1.0 / static_cast<double>(n));
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mean += Dist(l.points[i], c);
  }
  mean /= static_cast<double>(n);
  // With all points on the centre there is no direction to grow in, and the division below would
  // fail.
  if (mean <= 1e-9) {
    return l;
  }
  Loop out = l;
  for (Vec3& p : out.points) {
    // Scales about the centre: mean radius 5 and delta 0.8 give a factor of 1.16, so a circle
    // grows to 5.8. In other shapes a point twice as far out moves twice as far. The repeated last
    // point moves with the first, so the loop stays closed.
    p = Add(c, Scale(Sub(p, c), 1 + delta / mean));
  }
  return out;
}

Json LoopJSON(const Loop& l) {
  Json pts = Json::array();
  for (const Vec3& p : l.points) {
    pts.push_back(ToJSON(p));
  }
  return {{"points", std::move(pts)}, {"isClosed", l.closed}};
}

// The nearest points of two loops: the point of `a` and its foot on `b`.
std::optional<std::pair<Vec3, Vec3>> Nearest(const Loop& a, const Loop& b) {
  // One point of `a` is enough, but `b` needs a segment to measure against. Empty loops of
  // features without a preview are turned away here.
  if (a.points.empty() || b.points.size() < 2) {
    return std::nullopt;
  }
  double best = std::numeric_limits<double>::infinity();
  std::pair<Vec3, Vec3> out;
  for (const Vec3& p : a.points) {
    for (std::size_t i = 0; i + 1 < b.points.size(); ++i) {
      const Vec3 d = Sub(b.points[i + 1], b.points[i]);
      const double len2 = Dot(d, d);
      // Where the foot falls along the segment, held to its ends: a point level with 13 on a
      // segment from 0 to 10 gives 1.3, clamped to 1. A segment of no length uses its start and
      // avoids dividing by zero.
      const double t = len2 > 0 ? std::clamp(Dot(Sub(p, b.points[i]), d) / len2, 0.0, 1.0) : 0.0;
      const Vec3 q = Add(b.points[i], Scale(d, t));
      if (const double dist = Dist(p, q); dist < best) {
        best = dist;
        out = {p, q};
      }
    }
  }
  return out;
}

// ---- the plan of one solid ---------------------------------------------------

std::string SemanticClass(const std::string& type, bool flat) {
  // Goes by the feature's type alone. BuildSolid afterwards withholds the class of the first hole
  // and lets the user's confirmed class replace the result.
  if (type == "startCut" || type == "endCut" || type == "sever") {
    return "squareButt";
  }
  if (type == "hole") {
    return "boltHole";
  }
  if (type == "notch") {
    return "gussetSlot";
  }
  if (type == "slot") {
    return "clearanceSlot";
  }
  if (type == "cope") {
    return "tubeSaddleCope";
  }
  if (type == "miter") {
    return "obliqueMiter";
  }
  if (type == "cutout") {
    return flat ? "flatOuterProfile" : "structuralCutout";
  }
  return "unknown";
}

struct SolidPlan {
  Json features = Json::array();
  Json decisions = Json::array();
  Json telemetry = Json::object();
};

// Holds references to the settings and overrides, so the copies made in Plan must outlive it.
struct PlanInputs {
  const Json& settings;
  const std::map<std::string, Json>& overrides;
  std::string mode;
  bool session_flat = false;
};

Json Decision(const std::string& mode, const std::string& feature_id, long long index, const char* kind,
              const char* reason, const char* severity, const std::string& message,
              std::optional<double> delta = std::nullopt) {
  // `applied` and `advisoryOnly` are opposites decided by the mode: "active" alone marks a
  // decision as applied. `deltaMm` is left out when the decision changes no size.
  Json d = {{"featureID", feature_id}, {"featureIndex", index}, {"kind", kind},
            {"reasonCode", reason},    {"severity", severity},  {"shopMessage", message},
            {"tier", 1},               {"applied", mode == "active"}, {"advisoryOnly", mode != "active"}};
  if (delta) {
    d["deltaMm"] = *delta;
  }
  return d;
}

// Plans one solid in a single pass over its features, collecting records, decisions and loops,
// then measures the web at the first hole once the loops of the other features are known. Mode
// "off" still gives records, nominal loops and telemetry, but no decisions or compensation.
SolidPlan BuildSolid(const Json& solid, const std::string& mate, const PlanInputs& in) {
  SolidPlan out;
  const Stock stock = StockOf(solid, in.session_flat);
  const std::string solid_id = Text(solid, "id");
  const bool on = in.mode != "off";
  const double cap = Num(in.settings, "bevelCapDeg", kDefaultBevelCapDeg);
  const bool center_spot = in.settings.value("enableCenterSpotDowngrade", true);
  const bool zero_bevel = in.settings.value("enableAutoZeroBevel", true);
  // The key is tested first because a const Json must not be indexed by an absent key. Null stands
  // for no override and becomes a gap of 0 below.
  const Json& gap = in.settings.contains("sessionRootGapOverrideMm") ? in.settings["sessionRootGapOverrideMm"] : Json();
  const Json previews = solid.value("cut_preview", Json::array());
  const Json features = solid.value("features", Json::array());

  // One slot per feature for its first usable loop; a slot left empty takes no part in the web
  // measurement.
  std::vector<Loop> nominal(features.size());
  long long pierces = 0;
  int holes = 0;
  std::optional<std::size_t> first_hole;
  std::optional<double> first_hole_delta;
  for (std::size_t i = 0; i < features.size(); ++i) {
    const Json& f = features[i];
    if (!f.is_object()) {
      continue;
    }
    const auto index = static_cast<long long>(i);
    const std::string id = Text(f, "id");
    const std::string type = Text(f, "type");
    const bool end = type == "startCut" || type == "endCut" || type == "sever";
    // A disabled or scribed feature costs no pierce but still gets its record.
    if (f.value("enabled", true) && type != "scribe") {
      ++pierces;
    }
    // Without a stored override the empty object makes the reads below fall back to their
    // defaults.
    Json o = Json::object();
    if (auto it = in.overrides.find(OverrideKey(solid_id, id)); it != in.overrides.end()) {
      o = it->second;
    }
    const bool reverted = o.value("revertToRawCAD", false);

    Json feature = {{"featureID", id},        {"featureIndex", index},   {"semanticClass", SemanticClass(type, stock.flat)},
                    {"matingRole", end ? "symmetricPair" : "freeNonMating"},
                    {"suggestions", Json::array()},       {"jointContexts", Json::array()},
                    {"revertedToRawCAD", reverted},       {"autoZeroBevelEnabled", on && !stock.flat && end && zero_bevel},
                    {"axialRootGapMm", end && gap.is_number() ? gap.get<double>() : 0.0},
                    {"fitupRecessMm", 0.0},               {"receiverSlotExpansionMm", 0.0},
                    {"cappedResidualHeelMm", 0.0}};
    std::optional<double> delta;
    if (type == "hole") {
      ++holes;
      // The recipe goes by the hole's position in the list, not its size: of three holes the
      // second is downgraded, the others keep the standard arc.
      feature["holeRecipe"] = holes == 2 && center_spot ? "centerSpotDowngrade" : "standardArc";
      if (holes == 1) {
        first_hole = i;
        // The first hole's class is only suggested until the user confirms it.
        feature["semanticClass"] = "unknown";
        feature["suggestions"] = Json::array({{{"suggestedClass", "boltHole"}, {"confidence", 0.82}}});
        // Set for the first hole alone, so later holes have no delta and are drawn uncompensated.
        delta = kHoleOpeningMm;
      }
    } else if (type == "notch" || type == "slot") {
      delta = kSlotWideningMm;
    }
    // Has to come after the hole branch, so that a confirmed class replaces "unknown" and
    // withdraws the suggestion.
    if (auto c = o.find("confirmSemanticClass"); c != o.end() && c->is_string()) {
      feature["semanticClass"] = *c;
      feature["suggestions"] = Json::array();
    }
    if (type == "endCut" && !stock.flat && cap < kDefaultBevelCapDeg) {
      // A tenth of a millimetre for each degree the cap lies under the default: a cap of 45 gives
      // 2.5 mm.
      feature["cappedResidualHeelMm"] = Round((kDefaultBevelCapDeg - cap) * 0.1, 100);
    }
    const Vec3 centre = SurfacePoint(stock, Num(f, "x_center", 0), Num(f, "a_center_deg", 0));
    // On a tube an end cut meets its mate as a tee. On a sheet it gets no joint, and there the
    // cutouts join as butts like the start cut.
    if (type == "endCut" && !stock.flat) {
      feature["jointContexts"].push_back({{"gapClassification", "interference"}, {"jointKind", "tee"},
                                          {"matingPartName", mate}, {"angleDeg", 90.0},
                                          {"contactCentroidWorld", ToJSON(centre)}});
    } else if (type == "startCut" || (type == "cutout" && stock.flat)) {
      feature["jointContexts"].push_back({{"gapClassification", "flush"}, {"jointKind", "butt"},
                                          {"matingPartName", mate}, {"angleDeg", 90.0},
                                          {"contactCentroidWorld", ToJSON(centre)}});
    }

    Json nominal_loops = Json::array();
    Json compensated_loops = Json::array();
    // Holds in advisory mode too, so the user sees the compensated loops before they are applied.
    // Reverting a feature to the raw CAD turns it off for that feature.
    const bool compensate = on && !reverted && delta.has_value();
    if (compensate && i == first_hole) {
      // Kept for the web measurement, which has to allow for the opening only if the hole really
      // got one.
      first_hole_delta = delta;
    }
    for (const Json& item : previews.is_array() ? previews : Json::array()) {
      if (!item.is_object() || Text(item, "feature_id") != id) {
        continue;
      }
      std::vector<std::vector<std::pair<double, double>>> lists;
      // Segments take precedence; the single `cut_points` list is read when they are absent or
      // empty.
      if (auto segs = item.find("cut_segments"); segs != item.end() && segs->is_array() && !segs->empty()) {
        for (const Json& s : *segs) {
          // A segment may be an object holding `points` or the bare list itself.
          lists.push_back(PreviewPoints(s.is_object() ? s.value("points", Json()) : s));
        }
      } else {
        lists.push_back(PreviewPoints(item.value("cut_points", Json())));
      }
      for (const auto& pts : lists) {
        // Fewer than two points make no line. Skipping before either push keeps nominal and
        // compensated loops paired by index.
        if (pts.size() < 2) {
          continue;
        }
        Loop l = LoopOnStock(stock, pts);
        if (nominal[i].points.empty()) {
          nominal[i] = l;
        }
        nominal_loops.push_back(LoopJSON(l));
        // An uncompensated loop is pushed unchanged, so a reader can compare the two lists entry
        // by entry.
        compensated_loops.push_back(LoopJSON(compensate ? Offset(l, *delta) : l));
      }
    }
    feature["preview3D"] = {{"nominalLoops", std::move(nominal_loops)},
                            {"compensatedLoops", std::move(compensated_loops)}};

    if (on) {
      if (i == 0 && !stock.flat) {
        out.decisions.push_back(Decision(in.mode, id, index, "chuckKeepOut", "chuck_jaw_clearance", "warning",
                                         "Start cut lies in the chuck jaw zone: the jaws let go before it is cut."));
      }
      if (compensate && type == "hole") {
        out.decisions.push_back(Decision(in.mode, id, index, "holeKerfCompensation", "bolt_clearance", "info",
                                         "Bolt hole opened 0.8 mm for fit-up clearance.", delta));
      } else if (compensate) {
        // Reached by notches and slots alone, the other types that have a delta.
        out.decisions.push_back(Decision(in.mode, id, index, "slotReliefWiden", "consumable_width", "Warning",
                                         "Notch widened 1.5 mm for the torch \u2014 check the tab fit.", delta));
      }
      // Read with a default because features other than holes carry no recipe.
      if (feature.value("holeRecipe", "") == "centerSpotDowngrade") {
        out.decisions.push_back(Decision(in.mode, id, index, "boltHoleRecipe", "center_spot_downgrade", "info",
                                         "Hole under the minimum cut diameter: centre-spot mark instead."));
      }
      if (const double heel = feature["cappedResidualHeelMm"].get<double>(); heel > 0) {
        char msg[96];
        // Bounded by the buffer, so an overlong number would cut the text short rather than
        // overrun it.
        std::snprintf(msg, sizeof msg, "Bevel capped at %.1f deg: flap-disc the %.1f mm heel.", cap, heel);
        out.decisions.push_back(Decision(in.mode, id, index, "bevelCapResidualHeel", "bevel_cap_heel", "info", msg));
      }
    }
    out.features.push_back(std::move(feature));
  }

  // The web between the first hole and the nearest other cut.
  if (first_hole && !nominal[*first_hole].points.empty()) {
    // Measured between nominal loops in a straight line through space, not along the surface.
    std::optional<std::pair<Vec3, Vec3>> best;
    for (std::size_t j = 0; j < nominal.size(); ++j) {
      if (j == *first_hole) {
        continue;
      }
      auto n = Nearest(nominal[*first_hole], nominal[j]);
      if (n && (!best || Dist(n->first, n->second) < Dist(best->first, best->second))) {
        best = n;
      }
    }
    if (best) {
      // Takes the hole's opening off the nominal distance: 10 mm becomes 9.2 when the hole is
      // opened by 0.8, and stays 10 when it is reverted or the mode is off.
      const double web = Dist(best->first, best->second) - first_hole_delta.value_or(0);
      // The end points stay on the nominal loops, so they lie further apart than `distanceMm`
      // after compensation. The limit is twice the thickness: 3.175 gives 6.35.
      out.features[*first_hole]["ligamentMeasurement3D"] = {{"start", ToJSON(best->first)},
                                                            {"end", ToJSON(best->second)},
                                                            {"distanceMm", Round(web, 100)},
                                                            {"lMinMm", Round(2 * stock.thickness, 100)},
                                                            {"constraintLabel", "2t minimum web"}};
    }
  }

  // At most two skips, and no more than there are pierces.
  const long long skipped = in.settings.value("enableSmartIHSSkip", true) ? std::min<long long>(2, pierces) : 0;
  const double thermal = in.settings.value("enableThermalSkipSequence", true) ? 2.0 : 0.0;
  // With four pierces and both switches on, cutting takes 12.5 * 4 + 2 = 52 s and rapids 3.25 * 5
  // - 0.75 * 2 = 14.75 s.
  out.telemetry = {{"totalPierces", pierces},
                   {"skippedIHSCount", skipped},
                   {"estimatedCutTimeSec", Round(12.5 * static_cast<double>(pierces) + thermal, 100)},
                   {"estimatedRapidTimeSec", Round(3.25 * static_cast<double>(pierces + 1) - 0.75 * static_cast<double>(skipped), 100)}};
  return out;
}

void AddTelemetry(Json& sum, const Json& t) {
  for (const char* k : {"totalPierces", "skippedIHSCount"}) {
    // Missing members count as zero, so the sum may start as an empty object. Plan relies on it
    // staying empty when nothing was added.
    sum[k] = sum.value(k, 0LL) + t.value(k, 0LL);
  }
  for (const char* k : {"estimatedCutTimeSec", "estimatedRapidTimeSec"}) {
    sum[k] = Round(sum.value(k, 0.0) + t.value(k, 0.0), 100);
  }
}

std::string MateOf(const Json& solids, std::size_t i) {
  if (solids.size() > 1) {
    // The next solid in the list, wrapping round: of three, the last is mated with the first. If
    // that one has no name the default is used, without trying another.
    const Json& other = solids[(i + 1) % solids.size()];
    if (std::string name = Text(other, "name"); !name.empty()) {
      return name;
    }
  }
  return "Base plate";
}

}  // namespace

SmartCamScope SmartCamScopeFromQuery(const std::string& query) {
  Json scope = Json::object();
  // A query that cannot be parsed gives an empty scope, not an error. Of a repeated key the first
  // value counts.
  if (auto params = base::ParseQuery(query)) {
    for (const auto& [k, values] : *params) {
      if (!values.empty()) {
        scope[k] = values.front();
      }
    }
  }
  return SmartCamScopeFromJSON(scope);
}

SmartCamScope SmartCamScopeFromJSON(const base::Json& scope) {
  SmartCamScope s;
  if (!scope.is_object()) {
    return s;
  }
  // Taken unchecked: Plan treats whatever is not "pack" as a single-solid request.
  s.mode = Text(scope, "mode");
  s.solid_id = Text(scope, "solidID");
  if (auto it = scope.find("stickIndex"); it != scope.end()) {
    s.stick_index = WholeNumber(*it);
  }
  if (auto it = scope.find("partIndex"); it != scope.end()) {
    s.part_index = WholeNumber(*it);
  }
  return s;
}

base::Json SmartCamSettingsChangeFromGRPC(const base::Json& request) {
  Json out = Json::object();
  if (!request.is_object()) {
    return out;
  }
  // Brings the request to the member names and plain values PatchSettings reads; the session id
  // and scope are dropped, as they are no settings.
  for (const auto& [k, v] : request.items()) {
    if (k == "mode") {
      out["executionMode"] = v;
    } else if (k == "cosmeticShowFaces") {
      // The list comes wrapped in `values`. An empty or missing wrapper gives an empty list, which
      // PatchSettings stores, clearing the faces.
      out[k] = v.is_object() ? v.value("values", Json::array()) : Json::array();
    } else if (v.is_object() && k != "scope") {
      // A tri-state wrapper: empty clears.
      out[k] = v.contains("value") ? v["value"] : Json();
    } else if (k != "sessionId" && k != "scope") {
      out[k] = v;
    }
  }
  return out;
}

base::Json SmartCamOverrideChangeFromGRPC(const base::Json& request) {
  if (request.is_object()) {
    if (auto o = request.find("override"); o != request.end() && o->is_object()) {
      return *o;
    }
  }
  // An empty change has no feature id, so ApplyOverride raises the revision and changes nothing
  // else.
  return Json::object();
}

void SmartCamState::PatchSettings(const std::string& id, const base::Json& change) {
  std::lock_guard lock(mu_);
  // Creates the session's state on first use, so a patch may come before any plan.
  Session& s = sessions_[id];
  Json& set = s.settings;
  if (!change.is_object()) {
    // The revision counts requests, not effective changes: a malformed patch raises it as well.
    ++s.revision;
    return;
  }
  if (auto m = change.find("executionMode"); m != change.end() && m->is_string() &&
                                             std::find(kExecutionModes.begin(), kExecutionModes.end(), *m) !=
                                                 kExecutionModes.end()) {
    set["executionMode"] = *m;
  }
  for (const char* k : kTextKeys) {
    if (auto it = change.find(k); it != change.end()) {
      std::string v = it->is_string() ? it->get<std::string>() : std::string();
      // Blank means spaces and tabs alone; other text is stored untrimmed.
      if (v.find_first_not_of(" \t") == std::string::npos) {
        set.erase(k);
      } else {
        set[k] = v;
      }
    }
  }
  for (const char* k : kNumberKeys) {
    if (auto it = change.find(k); it != change.end()) {
      if (it->is_number()) {
        set[k] = it->get<double>();
      } else if (it->is_null()) {
        set.erase(k);
      }
    }
  }
  if (auto it = change.find("bevelCapDeg"); it != change.end() && it->is_number()) {
    // Both ends are excluded. A cap outside the range leaves the stored one in place, and null
    // does not clear it.
    if (const double cap = it->get<double>(); cap > 0 && cap < 89) {
      set["bevelCapDeg"] = cap;
    }
  }
  if (auto it = change.find("cosmeticShowFaces"); it != change.end()) {
    // The set sorts and drops duplicates: [3, 1, 1, 7] is stored as [1, 3].
    std::set<long long> faces;
    for (const Json& f : it->is_array() ? *it : Json::array()) {
      // Digit strings are refused here although WholeNumber reads them.
      if (auto n = WholeNumber(f); n && *n >= 0 && *n <= 3 && !f.is_string()) {
        faces.insert(*n);
      }
    }
    set["cosmeticShowFaces"] = Json(std::vector<long long>(faces.begin(), faces.end()));
  }
  for (const char* k : kSwitchKeys) {
    if (auto it = change.find(k); it != change.end() && it->is_boolean()) {
      set[k] = *it;
    }
  }
  // Drops the feature overrides of the whole session; the settings, including those in this same
  // patch, stay.
  if (change.value("resetOverrides", false) == true) {
    s.overrides.clear();
  }
  ++s.revision;
}

void SmartCamState::ApplyOverride(const std::string& id, const base::Json& change, const std::string& default_solid) {
  std::lock_guard lock(mu_);
  Session& s = sessions_[id];
  // Raised before the checks, so a change without a feature id also gives a new revision.
  ++s.revision;
  if (!change.is_object()) {
    return;
  }
  const std::string feature = Text(change, "featureID");
  if (feature.empty()) {
    return;
  }
  std::string solid = Text(change, "solidID");
  if (solid.empty()) {
    solid = default_solid;
  }
  // A new entry starts as null and is made an object before members are set.
  Json& o = s.overrides[OverrideKey(solid, feature)];
  if (!o.is_object()) {
    o = Json::object();
  }
  // Members not given keep their earlier value, so reverting a feature does not lose its confirmed
  // class.
  if (auto r = change.find("revertToRawCAD"); r != change.end() && r->is_boolean()) {
    o["revertToRawCAD"] = *r;
  }
  // An empty class is ignored, so a confirmation can be replaced here but not withdrawn;
  // `resetOverrides` does that.
  if (auto c = change.find("confirmSemanticClass"); c != change.end() && c->is_string() && !c->get<std::string>().empty()) {
    o["confirmSemanticClass"] = *c;
  }
}

base::Json SmartCamState::Plan(const std::string& id, const base::Json& detail, const base::Json& pack,
                               const SmartCamScope& scope, base::Json received) const {
  Json settings = DefaultSettings();
  // A session without stored state is planned from the defaults as revision 1, and asking for a
  // plan creates no state.
  long long revision = 1;
  std::map<std::string, Json> overrides;
  {
    // Held just for the copies, so a long plan does not block changes, and a change made meanwhile
    // shows in the next plan.
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      settings.update(it->second.settings);
      revision = it->second.revision;
      overrides = it->second.overrides;
    }
  }
  const std::string mode = settings.value("executionMode", "advisoryOnly");
  const PlanInputs in{settings, overrides, mode, detail.value("is_2d_vector", false)};
  const Json solids = detail.value("solids", Json::array());

  Json plan = {{"session_id", id},        {"planRevision", revision},  {"executionMode", mode},
               {"settings", settings},    {"features", Json::array()}, {"decisions", Json::array()},
               {"telemetry", Json::object()}};
  if (scope.mode == "pack") {
    Json sc = {{"mode", "pack"}};
    if (scope.stick_index) {
      sc["stickIndex"] = *scope.stick_index;
    }
    if (scope.part_index) {
      sc["partIndex"] = *scope.part_index;
    }
    if (!scope.solid_id.empty()) {
      sc["solidID"] = scope.solid_id;
    }
    // A stick index alone does not narrow the result; it filters sticks once a part index or solid
    // id is given too.
    const bool part_scoped = scope.part_index.has_value() || !scope.solid_id.empty();
    std::map<std::string, std::pair<SolidPlan, std::string>> by_solid;
    for (std::size_t i = 0; i < solids.size(); ++i) {
      const std::string sid = Text(solids[i], "id");
      // Planned once per solid, since several entries may place the same one. Of solids sharing an
      // id, the first is kept.
      by_solid.emplace(sid, std::pair{BuildSolid(solids[i], MateOf(solids, i), in), Text(solids[i], "name")});
    }
    std::set<std::string> disabled;
    for (const Json& p : pack.value("parts", Json::array())) {
      if (p.is_object() && !p.value("enabled", true)) {
        disabled.insert(Text(p, "solid_id"));
      }
    }
    Json sticks = Json::array();
    Json total = Json::object();
    for (const Json& stick : pack.value("sticks", Json::array())) {
      const long long si = stick.value("stick_index", 0LL);
      if (part_scoped && scope.stick_index && *scope.stick_index != si) {
        continue;
      }
      Json parts = Json::array();
      long long pi = 0;
      for (const Json& e : stick.value("entries", Json::array())) {
        // Advances for entries skipped below as well, so `partIndex` remains the position in the
        // stick.
        const long long this_index = pi++;
        const std::string sid = Text(e, "solid_id");
        auto found = by_solid.find(sid);
        if (found == by_solid.end() ||
            (part_scoped && ((scope.part_index && *scope.part_index != this_index) ||
                             (!scope.solid_id.empty() && scope.solid_id != sid)))) {
          continue;
        }
        const SolidPlan& sp = found->second.first;
        Json part = {{"partIndex", this_index},
                     {"solidID", sid},
                     {"partName", e.value("name", found->second.second)},
                     {"isFlippedX", e.value("is_flipped_x", false)},
                     {"rollOffsetDeg", Num(e, "roll_offset_deg", 0)},
                     {"enabled", disabled.count(sid) == 0},
                     {"telemetry", sp.telemetry},
                     {"features", sp.features},
                     {"decisions", sp.decisions}};
        // A disabled part stays in the list with its own telemetry but adds nothing to the total.
        if (disabled.count(sid) == 0) {
          AddTelemetry(total, sp.telemetry);
        }
        parts.push_back(std::move(part));
      }
      Json common = Json::array();
      // Looks at the stick's full entry list, so the decision appears even when the scope leaves a
      // single part.
      if (mode != "off" && stick.value("entries", Json::array()).size() >= 2) {
        Json d = Decision(mode, "", 0, "commonLineSever", "shared_edge", "info",
                          "Parts #1 and #2 share one sever: one pierce saved.", -1.6);
        // The decision belongs to the stick, not to a feature, so the members naming one are
        // removed.
        d.erase("featureID");
        d.erase("featureIndex");
        common.push_back(std::move(d));
      }
      sticks.push_back({{"stickIndex", si}, {"commonLineDecisions", std::move(common)}, {"parts", std::move(parts)}});
    }
    plan["scope"] = std::move(sc);
    plan["sticks"] = std::move(sticks);
    // With nothing added up the members are still written as zeros, so readers find them in any
    // pack plan.
    plan["telemetry"] = total.empty() ? Json{{"totalPierces", 0}, {"skippedIHSCount", 0},
                                             {"estimatedCutTimeSec", 0.0}, {"estimatedRapidTimeSec", 0.0}}
                                      : total;
  } else {
    // Without a solid id, or with one that matches nothing, the first solid is planned.
    std::size_t pick = 0;
    for (std::size_t i = 0; i < solids.size(); ++i) {
      if (!scope.solid_id.empty() && Text(solids[i], "id") == scope.solid_id) {
        pick = i;
      }
    }
    // A detail without solids leaves the lists empty and writes no scope.
    if (pick < solids.size()) {
      SolidPlan sp = BuildSolid(solids[pick], MateOf(solids, pick), in);
      plan["features"] = std::move(sp.features);
      plan["decisions"] = std::move(sp.decisions);
      plan["telemetry"] = std::move(sp.telemetry);
      plan["scope"] = {{"mode", "single"}, {"solidID", Text(solids[pick], "id")}, {"partName", Text(solids[pick], "name")}};
    }
  }
  plan["received"] = std::move(received);
  return plan;
}

base::Json SmartCamState::Export(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // Null tells "no state kept" apart from a state with empty settings.
  if (it == sessions_.end()) {
    return Json();
  }
  Json overrides = Json::object();
  for (const auto& [k, v] : it->second.overrides) {
    overrides[k] = v;
  }
  return {{"settings", it->second.settings}, {"revision", it->second.revision}, {"overrides", std::move(overrides)}};
}

void SmartCamState::Import(const std::string& id, const base::Json& saved) {
  // Built before the lock is taken and swapped in whole, so what the session held before is
  // replaced, not merged. Malformed members are passed over and keep the defaults of a new
  // session.
  Session s;
  if (auto set = saved.find("settings"); set != saved.end() && set->is_object()) {
    s.settings = *set;
  }
  if (auto r = saved.find("revision"); r != saved.end() && r->is_number_integer()) {
    s.revision = r->get<long long>();
  }
  if (auto o = saved.find("overrides"); o != saved.end() && o->is_object()) {
    for (const auto& [k, v] : o->items()) {
      if (v.is_object()) {
        s.overrides[k] = v;
      }
    }
  }
  std::lock_guard lock(mu_);
  sessions_[id] = std::move(s);
}

void SmartCamState::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  // Later plans for the id start from the defaults at revision 1 again; an unknown id is no error.
  sessions_.erase(id);
}

// Picks the same solid Plan falls back to without a solid id, so an override that names no solid
// can land on the one shown. Empty when the session is not live or has no solids.
std::string SmartCamDefaultSolid(const EngineState& st, const std::string& id) {
  const Json detail = st.sessions.Detail(id).value_or(Json::object());
  const Json solids = detail.value("solids", Json::array());
  return solids.empty() ? std::string() : Text(solids[0], "id");
}

base::Json SmartCamPlanOf(const EngineState& st, const std::string& id, const SmartCamScope& scope,
                          base::Json received) {
  // A session that is not live is planned from an empty detail, giving a plan without features
  // instead of an error.
  const Json detail = st.sessions.Detail(id).value_or(Json::object());
  // The pack is worked out for pack scope alone, as a single-solid plan does not read it.
  const Json pack = scope.mode == "pack" ? st.packs.Pack(id, detail, 0) : Json::object();
  return st.smartcam.Plan(id, detail, pack, scope, std::move(received));
}

}  // namespace spindrake::standin
