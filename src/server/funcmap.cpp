/*
 * Builds the table of functions that page templates call, with the SVG, JSON and link helpers
 * behind it. An entry receives the template's arguments, turns them into numbers, text or JSON,
 * and returns a value or an error. An argument that was not passed reads as absent, so many
 * functions accept short calls, while those made with binary demand exactly two. The flat-sheet
 * functions share one rectangle rule and flip y, because SVG counts y downwards. Asset, maker link
 * and relative time functions also report to the thread's render notes while a KeepRenderNotes is
 * alive.
 */
#include "server/funcmap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text_space.h"
#include "fmt/format.h"
#include "server/display_format.h"
#include "server/solid_grouping.h"
#include "vexoapi/records_session_summary.h"

namespace spindrake::server {

namespace {

using base::Json;
using web::tmpl::Args;
using web::tmpl::Value;

constexpr double kDefaultSheetHeight = 1219.2;

// The fallback is static because the caller gets a reference, which must outlive this call.
const Value& arg(Args args, std::size_t i) {
  static const Value kNone{};
  return i < args.size() ? args[i] : kNone;
}

double num(Args args, std::size_t i) { return numberValue(arg(args, i)); }

bool isAbsent(const Value& v) { return v.missing() || (v.json() != nullptr && v.json()->is_null()); }

const Json& jsonOf(const Value& v) {
  static const Json kNull;
  const Json* j = v.json();
  return j == nullptr ? kNull : *j;
}

std::string textOf(const Value& v) { return defaultTextForm(v); }

// JSON integers are read directly, since a double holds whole numbers exactly only up to 2^53.
// Other numbers lose their fraction towards zero, so 2.9 becomes 2.
std::int64_t intArg(const Value& v) {
  const Json* j = v.json();
  if (j != nullptr && j->is_number_integer()) {
    return j->get<std::int64_t>();
  }
  return static_cast<std::int64_t>(numberValue(v));
}

double sheetHeight(const Value& v) {
  const double h = numberValue(v);
  return h <= 0 ? kDefaultSheetHeight : h;
}

// A format with a single conversion simply ignores b, as C allows surplus arguments. Text beyond
// 127 characters is cut off.
std::string cFormat(const char* format, double a, double b = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

void appendPoint(std::string& out, const char* cmd, double x, double y) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%.2f,%.2f ", cmd, x, y);
  out += buf;
}

struct Rect {
  double x, y, w, h;
};

// Each axis picks its source separately: the bounding box if its extent is positive, otherwise the
// packing position and size. With bbox_width 0, pack_start_x 10 and length 200, x is 10 and w is
// 200, whatever the y axis uses. A height that is still not positive becomes 100; the width has no
// such fallback.
Rect entryRect(const Json& e) {
  Rect r{};
  if (memberNumber(e, "bbox_width") > 0) {
    r.x = memberNumber(e, "bbox_min_x");
    r.w = memberNumber(e, "bbox_width");
  } else {
    r.x = memberNumber(e, "pack_start_x");
    r.w = memberNumber(e, "length");
  }
  if (memberNumber(e, "bbox_height") > 0) {
    r.y = memberNumber(e, "bbox_min_y");
    r.h = memberNumber(e, "bbox_height");
  } else {
    r.y = memberNumber(e, "pack_start_y");
    r.h = memberNumber(e, "width");
  }
  if (r.h <= 0) {
    r.h = 100;
  }
  return r;
}

// JSON has no form for NaN or infinity, so nested arrays and objects are searched to the bottom.
// Integers, strings and empty containers pass.
bool finiteJson(const Json& j) {
  if (j.is_number_float()) {
    return std::isfinite(j.get<double>());
  }
  if (j.is_structured()) {
    return std::all_of(j.begin(), j.end(), [](const Json& e) { return finiteJson(e); });
  }
  return true;
}

base::Result<Value> wrongArgs(std::string_view name, std::size_t want, std::size_t got) {
  return base::Fail(fmt::format("wrong number of args for {}: want {} got {}", name, want, got));
}

// A function of exactly two arguments.
template <class F>
web::tmpl::Function binary(std::string name, F f) {
  // The closure owns its name and f by value, because it lives on in the map after buildFuncMap
  // returns.
  return [name = std::move(name), f](Args args) -> base::Result<Value> {
    if (args.size() != 2) {
      return wrongArgs(name, 2, args.size());
    }
    return Value(f(args[0], args[1]));
  };
}

// There is no count check: f reads its arguments through arg, so missing ones are absent and
// surplus ones are ignored.
template <class F>
web::tmpl::Function lenient(F f) {
  return [f](Args args) -> base::Result<Value> { return Value(f(args)); };
}

Json badgesJson(const Json& meta) {
  Json out = Json::array();
  for (auto& p : orderedMetaBadges(meta)) {
    out.push_back(Json{{"key", std::move(p.Key)}, {"value", std::move(p.Value)}});
  }
  return out;
}

}  // namespace

// Draws the outline if it has at least three points, otherwise the entry's rectangle. The
// sheetWidth argument serves as the drawing's height: with 1000, a point at y 200 is drawn at 800.
std::string flatEntryPathD(const Json& e, double sheetWidth) {
  const double H = sheetWidth <= 0 ? kDefaultSheetHeight : sheetWidth;
  const Json* outline = nullptr;
  if (e.is_object()) {
    auto it = e.find("outline_points");
    if (it != e.end() && it->is_array()) {
      outline = &*it;
    }
  }
  if (outline != nullptr && outline->size() > 2) {
    std::string out;
    auto ring = [&](const Json& pts) {
      bool first = true;
      for (const Json& p : pts) {
        appendPoint(out, first ? "M" : "L", memberNumber(p, "x"), H - memberNumber(p, "y"));
        first = false;
      }
      out += "Z ";
    };
    // Holes follow the outline as further closed subpaths of the same path, so whether they show
    // as openings depends on the fill rule of the element using it. An outline was found only if e
    // is an object, which makes the find below valid.
    ring(*outline);
    auto holes = e.find("hole_paths");
    if (holes != e.end() && holes->is_array()) {
      for (const Json& hole : *holes) {
        if (hole.is_array() && hole.size() > 2) {
          ring(hole);
        }
      }
    }
    // Each ring ends in "Z " and the outline has been written, so there is a trailing space to
    // remove.
    out.pop_back();
    return out;
  }
  const Rect r = entryRect(e);
  char buf[256];
  // The corners run from the sheet's lower left to the right, then up and back. For x 10, y 20, w
  // 100, h 50 and H 1000 they are 10,980, 110,980, 110,930 and 10,930.
  std::snprintf(buf, sizeof buf, "M%.2f,%.2f L%.2f,%.2f L%.2f,%.2f L%.2f,%.2f Z", r.x, H - r.y, r.x + r.w, H - r.y,
                r.x + r.w, H - r.y - r.h, r.x, H - r.y - r.h);
  return buf;
}

// Maps position along the length to x and the angle in degrees to y. With length 1000, both
// origins 0, xSpan 400 and ySpan 180, a point at x 250 and a -90 gives 100.0,135.0, as -90 wraps
// to 270.
std::string pointsToSvg(const Json& points, double length, double xOrigin, double xSpan, double yOrigin,
                        double ySpan) {
  if (!points.is_array() || points.empty()) {
    return {};
  }
  const double L = length <= 0 ? 500 : length;
  std::string out;
  for (const Json& p : points) {
    // Points beyond either end are held at the edge of the drawing.
    const double f = std::clamp(memberNumber(p, "x") / L, 0.0, 1.0);
    const double px = xOrigin + f * xSpan;
    // fmod keeps the sign of its input, hence the correction for negative angles. A full 360
    // becomes 0 and lands at yOrigin, not at the far end.
    double a = std::fmod(memberNumber(p, "a"), 360.0);
    if (a < 0) {
      a += 360;
    }
    const double py = yOrigin + a / 360 * ySpan;
    if (!out.empty()) {
      out += ' ';
    }
    out += cFormat("%.1f,%.1f", px, py);
  }
  return out;
}

std::string toJsonText(const Value& v) {
  if (isAbsent(v)) {
    return "null";
  }
  // Serialised where it lies: the value may be a large part of the page.
  if (const Json* p = v.json()) {
    // One number that is not finite replaces the whole value with an empty object, not just that
    // number.
    return finiteJson(*p) ? base::DumpJSONForHTML(*p) : "{}";
  }
  if (auto s = v.str()) {
    return base::DumpJSONForHTML(Json(std::string(*s)));
  }
  return "{}";  // functions have no JSON form
}

// The environment is read on each call. An unset or blank variable gives the setting's default,
// and an unknown name gives empty text.
std::string makerLink(std::string_view name) {
  for (const MakerLinkSetting& s : kMakerLinks) {
    if (s.name == name) {
      const char* env = std::getenv(std::string(s.env).c_str());
      std::string v(base::TrimSpace(env != nullptr ? env : ""));
      return v.empty() ? std::string(s.dflt) : v;
    }
  }
  return "";
}

namespace {

// One pointer per thread, so renders on different threads do not mix their notes. While it is
// null, lookups go unrecorded.
thread_local RenderNotes* tRenderNotes = nullptr;

void noteLookup(const char* func, const std::string& arg, const std::string& answer) {
  if (tRenderNotes != nullptr) {
    tRenderNotes->lookups.push_back({func, arg, answer});
  }
}

}  // namespace

// The old pointer is saved before the body replaces it. Keepers must end in reverse order on the
// thread that made them, and the notes must outlive their keeper.
KeepRenderNotes::KeepRenderNotes(RenderNotes& notes) : previous_(tRenderNotes) { tRenderNotes = &notes; }

// A render inside another is part of it: what it took, the outer one took.
KeepRenderNotes::~KeepRenderNotes() {
  if (previous_ != nullptr) {
    // The lookups are copied, so the inner notes stay complete for their owner. The pointer is
    // restored last because these lines still read through it.
    previous_->lookups.insert(previous_->lookups.end(), tRenderNotes->lookups.begin(), tRenderNotes->lookups.end());
    previous_->readClock = previous_->readClock || tRenderNotes->readClock;
  }
  tRenderNotes = previous_;
}

web::tmpl::FuncMap buildFuncMap(AssetURLFunc assetURL) {
  web::tmpl::FuncMap m;
  // Conversions take the unit as their second argument, labels as their first.
  auto units = [](Args a) { return isImperialUnit(arg(a, 1)); };
  auto unitsOnly = [](Args a) { return isImperialUnit(arg(a, 0)); };
  auto relative = lenient([](Args a) -> Json {
    // The flag is set before the argument is examined, so even an absent time marks the render as
    // having read the clock.
    if (tRenderNotes != nullptr) {
      tRenderNotes->readClock = true;
    }
    const Value& v = arg(a, 0);
    if (isAbsent(v)) {
      return "";
    }
    if (auto s = v.str()) {
      return vexoapi::FormatRecentTimestamp(*s);
    }
    return textOf(v);
  });

  m["assetURL"] = [assetURL = std::move(assetURL)](Args a) -> base::Result<Value> {
    const std::string path = textOf(arg(a, 0));
    // Without a resolver, "app.css" becomes "/static/app.css".
    std::string url = assetURL ? assetURL(path) : "/static/" + path;
    noteLookup("assetURL", path, url);
    return Value(std::move(url));
  };
  m["makerLink"] = [](Args a) -> base::Result<Value> {
    const std::string name = textOf(arg(a, 0));
    std::string link = makerLink(name);
    noteLookup("makerLink", name, link);
    return Value(std::move(link));
  };
  m["formatRelativeTime"] = relative;
  m["formatRecentTimestamp"] = relative;
  m["mul"] = binary("mul", [](const Value& a, const Value& b) { return numberValue(a) * numberValue(b); });
  // Equality compares text forms while the ordering functions compare numbers, so values of
  // different kinds with the same text are equal.
  m["eq"] = binary("eq", [](const Value& a, const Value& b) { return textOf(a) == textOf(b); });
  m["ne"] = binary("ne", [](const Value& a, const Value& b) { return textOf(a) != textOf(b); });
  m["gt"] = binary("gt", [](const Value& a, const Value& b) { return numberValue(a) > numberValue(b); });
  m["lt"] = binary("lt", [](const Value& a, const Value& b) { return numberValue(a) < numberValue(b); });
  m["ge"] = binary("ge", [](const Value& a, const Value& b) { return numberValue(a) >= numberValue(b); });
  m["le"] = binary("le", [](const Value& a, const Value& b) { return numberValue(a) <= numberValue(b); });
  m["add1"] = lenient([](Args a) { return intArg(arg(a, 0)) + 1; });
  // Both operands lose their fraction before the subtraction: 5.9 and 2.1 give 3 here, but 3.8
  // with subF.
  m["sub"] = lenient([](Args a) { return intArg(arg(a, 0)) - intArg(arg(a, 1)); });
  m["addF"] = lenient([](Args a) { return num(a, 0) + num(a, 1); });
  m["subF"] = lenient([](Args a) { return num(a, 0) - num(a, 1); });
  // Counts the entries of one stick that belong to the given solid. An index out of range or a
  // stick without an entries array counts as 0.
  m["activeStickPartCount"] = lenient([](Args a) -> std::int64_t {
    const std::string id = textOf(arg(a, 0));
    const Json& sticks = jsonOf(arg(a, 2));
    const std::int64_t index = intArg(arg(a, 1));
    if (!sticks.is_array() || index < 0 || index >= static_cast<std::int64_t>(sticks.size())) {
      return 0;
    }
    const Json& stick = sticks[static_cast<std::size_t>(index)];
    if (!stick.is_object() || !stick.contains("entries") || !stick["entries"].is_array()) {
      return 0;
    }
    std::int64_t n = 0;
    for (const Json& e : stick["entries"]) {
      // A missing solid_id reads as null, which cannot equal the id's text, so such an entry is
      // not counted.
      if (e.is_object() && e.value("solid_id", Json()) == Json(id)) {
        ++n;
      }
    }
    return n;
  });
  m["flatEntryPathD"] = lenient([](Args a) { return flatEntryPathD(jsonOf(arg(a, 0)), num(a, 1)); });
  m["flatEntryCenterX"] = lenient([](Args a) {
    const Rect r = entryRect(jsonOf(arg(a, 0)));
    return r.x + r.w / 2;
  });
  m["flatEntrySvgCenterY"] = lenient([](Args a) {
    const Rect r = entryRect(jsonOf(arg(a, 0)));
    return sheetHeight(arg(a, 1)) - (r.y + r.h / 2);
  });
  m["flatEntryBboxX"] = lenient([](Args a) { return entryRect(jsonOf(arg(a, 0))).x; });
  m["flatEntrySvgBboxY"] = lenient([](Args a) {
    const Rect r = entryRect(jsonOf(arg(a, 0)));
    // SVG places a rectangle by its top edge, which is y plus h on the sheet. At height 1000, y
    // 200 and h 100 give 700, and the centre function above gives 750.
    return sheetHeight(arg(a, 1)) - (r.y + r.h);
  });
  m["flatEntryBboxW"] = lenient([](Args a) { return entryRect(jsonOf(arg(a, 0))).w; });
  m["flatEntryBboxH"] = lenient([](Args a) { return entryRect(jsonOf(arg(a, 0))).h; });
  m["sortFlatEntriesForSvg"] = lenient([](Args a) { return sortFlatEntriesForSvg(jsonOf(arg(a, 0))); });
  m["flatEntryLabelSvgY"] =
      lenient([](Args a) { return flatEntryLabelSvgY(jsonOf(arg(a, 0)), toFloat(arg(a, 1))); });
  m["flatGridTicks"] = lenient([](Args a) {
    // Ticks fall on the inner quarters only: 1000 gives 250, 500 and 750.
    const double x = num(a, 0);
    return x > 0 ? Json::array({x * 0.25, x * 0.5, x * 0.75}) : Json::array();
  });
  m["calcGap"] = lenient([](Args a) { return std::max(0.0, num(a, 0) - num(a, 1)); });
  // A zero divisor gives 0, which keeps infinity and NaN from that case out of the page.
  m["div"] = lenient([](Args a) { return num(a, 1) == 0 ? 0.0 : num(a, 0) / num(a, 1); });
  m["pct"] = lenient([](Args a) { return num(a, 1) == 0 ? 0.0 : num(a, 0) / num(a, 1) * 100; });
  m["fmtFloat"] = lenient([](Args a) -> std::string {
    const Value& v = arg(a, 0);
    if (isAbsent(v)) {
      return "-";
    }
    const Json* j = v.json();
    if (j != nullptr && j->is_number_float()) {
      // Only JSON floats are formatted; an integer keeps its plain text whatever the decimals.
      // printf treats a negative precision as omitted and writes six decimals. The largest double
      // has 309 digits before the point, so with 100 decimals it still fits the buffer.
      const int decimals = static_cast<int>(std::clamp<std::int64_t>(intArg(arg(a, 1)), -1, 100));
      char buf[512];
      std::snprintf(buf, sizeof buf, "%.*f", decimals, j->get<double>());
      return buf;
    }
    return textOf(v);
  });
  m["printf"] = [](Args a) -> base::Result<Value> {
    if (a.empty()) {
      return base::Fail("wrong number of args for printf: want at least 1 got 0");
    }
    return Value(web::tmpl::Sprintf(textOf(a[0]), a.subspan(1)));
  };
  // A map from key and value pairs, to hand a sub-template its own data.
  m["dict"] = lenient([](Args a) -> Json {
    Json o = Json::object();
    // A last key without a value is dropped, and a repeated key keeps its last value.
    for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
      const Value& v = a[i + 1];
      // Text that is not backed by JSON is copied in; any other value without JSON becomes null.
      if (v.json() == nullptr && v.str()) {
        o[textOf(a[i])] = std::string(*v.str());
      } else {
        o[textOf(a[i])] = jsonOf(v);
      }
    }
    return o;
  });
  m["deref"] = [](Args a) -> base::Result<Value> {
    const Value& v = arg(a, 0);
    return isAbsent(v) ? Value::Null() : v;
  };
  // An optional fourth argument, the stock's length, places a badge on the
  // same scale as its toolpath (pointsToSvg); without it the scale is 500.
  m["calcX"] = lenient([](Args a) {
    const double len = a.size() > 3 && num(a, 3) > 0 ? num(a, 3) : 500;
    // The clamp keeps a badge 5% away from both ends. Position 250 on the default scale, with
    // origin 10 and span 200, gives 110.
    return num(a, 1) + std::clamp(std::fabs(num(a, 0)) / len, 0.05, 0.95) * num(a, 2);
  });
  m["calcY"] = lenient([](Args a) { return num(a, 1) + std::clamp(num(a, 0) / 360, 0.05, 0.95) * num(a, 2); });
  m["toJson"] = [](Args a) -> base::Result<Value> { return web::tmpl::JS(toJsonText(arg(a, 0))); };
  // The session's solids with the active solid's features and cut preview
  // left out: the active solid's own block carries them and the page puts
  // them back, so a large solid is written into the page once.
  m["solidsBesideActive"] = [](Args a) -> base::Result<Value> {
    // This is a copy, so the erasing below leaves the caller's list untouched.
    Json list = jsonOf(arg(a, 0));
    const Json& active = jsonOf(arg(a, 1));
    if (list.is_array() && active.is_object() && active.contains("id")) {
      for (Json& s : list) {
        if (s.is_object() && s.contains("id") && s["id"] == active["id"]) {
          s.erase("features");
          s.erase("cut_preview");
          break;
        }
      }
    }
    return web::tmpl::JS(toJsonText(Value(std::move(list))));
  };
  // A page fragment this server rendered itself (the embedded session page,
  // the initial G-code panel), inserted as it is. Never for outside text.
  m["renderedHTML"] = [](Args a) -> base::Result<Value> {
    const Value& v = arg(a, 0);
    return web::tmpl::HTML(isAbsent(v) ? std::string() : textOf(v));
  };
  m["pointsToSvg"] = lenient([](Args a) {
    return pointsToSvg(jsonOf(arg(a, 0)), num(a, 1), num(a, 2), num(a, 3), num(a, 4), num(a, 5));
  });
  m["contains"] = lenient([](Args a) { return textOf(arg(a, 0)).find(textOf(arg(a, 1))) != std::string::npos; });
  // The stock card's profile words; the page script has the same table.
  m["profileLabel"] = lenient([](Args a) {
    static const std::pair<std::string_view, std::string_view> kLabels[] = {
        {"Profile_HSS_Round", "Round Tube"}, {"Round", "Round Tube"},     {"Profile_HSS_Rect", "Rect Tube"},
        {"Rectangular", "Rect Tube"},        {"Profile_Flat", "Flat Bar"}, {"Flat", "Flat Bar"},
        {"Profile_Angle", "Angle Iron"},     {"Angle", "Angle Iron"},      {"Profile_Channel", "Channel"},
        {"Channel", "Channel"},              {"Profile_IBeam", "I-Beam"},  {"I_Beam", "I-Beam"}};
    const Value& v = arg(a, 0);
    std::string profile = isAbsent(v) ? std::string() : textOf(v);
    // The match is exact and case-sensitive; a word not in the table is returned unchanged.
    for (const auto& [word, label] : kLabels) {
      if (profile == word) {
        return std::string(label);
      }
    }
    return profile;
  });
  m["isAngle"] = lenient([](Args a) {
    const Value& v = arg(a, 0);
    if (isAbsent(v)) {
      return false;
    }
    // Case is ignored and any position counts, so "Profile_Angle" matches, while "Rectangular"
    // does not, having "angu" instead.
    return base::ToLowerASCII(textOf(v)).find("angle") != std::string::npos;
  });
  m["isImperial"] = lenient(unitsOnly);
  m["convLen"] = lenient([units](Args a) { return units(a) ? num(a, 0) / 25.4 : num(a, 0); });
  m["convFeed"] = lenient([units](Args a) { return units(a) ? num(a, 0) / 25.4 : num(a, 0); });
  // Pressure arrives in PSI, unlike the metric input of the other conversions, so here the metric
  // side is converted: 100 PSI gives 6.894757 bar.
  m["convPressure"] = lenient([units](Args a) { return units(a) ? num(a, 0) : num(a, 0) * 0.06894757; });
  m["convMass"] = lenient([units](Args a) { return units(a) ? num(a, 0) * 2.20462262 : num(a, 0); });
  m["unitLenLabel"] = lenient([unitsOnly](Args a) { return unitsOnly(a) ? "in" : "mm"; });
  m["unitFeedLabel"] = lenient([unitsOnly](Args a) { return unitsOnly(a) ? "IPM" : "mm/min"; });
  m["unitPressureLabel"] = lenient([unitsOnly](Args a) { return unitsOnly(a) ? "PSI" : "bar"; });
  m["unitMassLabel"] = lenient([unitsOnly](Args a) { return unitsOnly(a) ? "lb" : "kg"; });
  m["fmtLenUnit"] = lenient([units](Args a) {
    // An input of 100 is written as "3.937 in" or "100.0 mm".
    return units(a) ? cFormat("%.3f in", num(a, 0) / 25.4) : cFormat("%.1f mm", num(a, 0));
  });
  m["orderedMetaBadges"] = lenient([](Args a) { return badgesJson(jsonOf(arg(a, 0))); });
  return m;
}

}  // namespace spindrake::server
