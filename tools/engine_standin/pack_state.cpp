/*
 * Lays out the enabled parts of a detail end to end on tube sticks or flat sheets, and keeps per
 * session id the choices that shape that layout. Build computes the whole pack anew from the
 * detail and the stored session, so no finished layout is kept or can go stale. Update,
 * SelectMatching and Clear change the stored choices, while Export and Import carry them through
 * JSON. The session map is shared under mu_, which Build does not take itself: Pack holds it
 * around the call because Build reads the session by reference. Inside Build, pieces are grouped
 * by profile first, then numbered, then reordered, and stored placements find their piece by that
 * number.
 */
#include "engine_standin/pack_state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "engine_standin/json_keys.h"

namespace spindrake::standin {

namespace {

using base::Json;

// kNumber takes whole and fractional JSON numbers alike, while kInteger refuses a value written as
// 5.0.
enum class Kind { kBool, kNumber, kInteger, kText };

// The list below decides which option keys are stored at all: Update and Import both walk it, so a
// key that is not listed is ignored without an error.
struct OptionKey {
  std::string_view key;
  Kind kind;
};

// Pack-level options a pack update may set, echoed back in every pack.
constexpr OptionKey kOptions[] = {
    {"auto_tab_seams", Kind::kBool},
    {"enable_common_line_sever", Kind::kBool},
    {"auto_scribe_part_labels", Kind::kBool},
    {"part_spacing", Kind::kNumber},
    {"stock_tube_length", Kind::kNumber},
    {"sheet_width", Kind::kNumber},
    {"guillotine_crop_mode", Kind::kText},
    {"guillotine_margin_mm", Kind::kNumber},
    {"guillotine_overrun_mm", Kind::kNumber},
    {"chain_bridge_mode", Kind::kText},
    {"chain_bridge_width_mm", Kind::kNumber},
    {"chain_bridge_max_link_dist_mm", Kind::kNumber},
    {"nest_rotation_mode", Kind::kText},
    {"nest_rotation_step_deg", Kind::kNumber},
    {"nest_compaction_budget_ms", Kind::kInteger},
    {"nest_slat_pitch_mm", Kind::kNumber},
    {"nest_thermal_dispersal_weight", Kind::kNumber},
    {"sheet_index_enabled", Kind::kBool},
    {"sheet_index_axis", Kind::kText},
    {"sheet_index_overlap_mm", Kind::kNumber},
    {"sheet_index_reg_mode", Kind::kText},
    {"sheet_index_pin_diameter_mm", Kind::kNumber},
};

bool HasKind(const Json& v, Kind k) {
  switch (k) {
    case Kind::kBool:
      return v.is_boolean();
    case Kind::kNumber:
      return v.is_number();
    case Kind::kInteger:
      return v.is_number_integer();
    case Kind::kText:
      return v.is_string();
  }
  return false;
}

std::string Num(double v) { return base::FormatFloat(v, 'g', -1); }


// A detail is flat when it says so itself, or when it has solids and all their stock profiles are
// "Flat". One tube among plates makes the whole detail a tube pack. The empty list needs its own
// test because all_of is true for no elements.
bool IsFlatDetail(const Json& detail) {
  if (detail.value("is_2d_vector", false)) {
    return true;
  }
  const Json& solids = detail.value("solids", Json::array());
  if (!solids.is_array() || solids.empty()) {
    return false;
  }
  return std::all_of(solids.begin(), solids.end(), [](const Json& s) {
    return s.value("stock", Json::object()).value("profile", "") == "Flat";
  });
}

// The text is shown to the user and is also half of the group key, so changing its format or
// leaving out a measure changes which parts may share a stick. A 50 mm round tube with a 3 mm wall
// gives "OD 50 x 3"; other profiles give just the thickness, or nothing when it is 0.
std::string Dimensions(const Json& stock) {
  std::string profile = stock.value("profile", "");
  double t = NumberKey(stock, "thickness", 0);
  if (profile == "Round") {
    return fmt::format("OD {} x {}", Num(NumberKey(stock, "od", 0)), Num(t));
  }
  if (profile == "Rectangular") {
    return fmt::format("{} x {} x {}", Num(NumberKey(stock, "od_x", 0)), Num(NumberKey(stock, "od_y", 0)), Num(t));
  }
  return t > 0 ? fmt::format("{} mm", Num(t)) : std::string();
}

// The solids of a detail, without copying them.
const Json& Solids(const Json& detail) {
  // Static, because a reference to it is returned and must outlive the call when the detail has no
  // solids list.
  static const Json kNone = Json::array();
  auto it = detail.find("solids");
  return it != detail.end() && it->is_array() ? *it : kNone;
}

// The pointer leads into `detail` and is good only as long as that object lives unchanged. With
// duplicate ids the first solid wins; null means none has the id.
const Json* FindStateSolid(const Json& detail, const std::string& solid_id) {
  for (const Json& s : Solids(detail)) {
    if (s.value("id", "") == solid_id) {
      return &s;
    }
  }
  return nullptr;
}

// Parts with equal keys may share a stick. Length is left out on purpose of cutting different
// lengths from one profile: "Round|OD 50 x 3" covers a 200 mm and a 900 mm piece. A solid without
// stock data still gets the key "|", so an empty string can stand for no group.
std::string GroupOf(const Json& solid) {
  const Json& stock = solid.value("stock", Json::object());
  return stock.value("profile", "") + "|" + Dimensions(stock);
}

// One physical piece to cut: a part with quantity 3 becomes three of these, alike but for
// entry_index, which is the key under which a user's placement is stored.
struct Piece {
  std::string solid_id;
  std::string name;
  double length = 0;
  double width = 0;
  std::size_t group = 0;  // order of the piece's profile group
  long long entry_index = 0;
};

// A flat piece as a rectangle turned by `rotation_deg` about its centre,
// moved so that its box starts at (x, y): the outline and the box.
struct FlatShape {
  Json outline = Json::array();
  double width = 0;
  double height = 0;
};

// Turns the corners about the centre, then shifts them by the box minimum, so (x, y) is the corner
// of the turned box and not a corner of the part. A 100 x 40 piece at 90 degrees gets a box 40
// wide and 100 high, and its first corner, (-50, -20), turns to (20, -50) and lands at (x + 40,
// y).
FlatShape TurnedRect(double length, double width, double rotation_deg, double x, double y) {
  const double rad = rotation_deg * 3.14159265358979323846 / 180.0;
  const double c = std::cos(rad);
  const double s = std::sin(rad);
  const double corners[4][2] = {{-length / 2, -width / 2}, {length / 2, -width / 2}, {length / 2, width / 2},
                                {-length / 2, width / 2}};
  double turned[4][2];
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;
  for (int i = 0; i < 4; ++i) {
    turned[i][0] = corners[i][0] * c - corners[i][1] * s;
    turned[i][1] = corners[i][0] * s + corners[i][1] * c;
    // The first corner seeds the limits; starting from the zeros would only work while the box
    // straddles the origin.
    min_x = i == 0 ? turned[i][0] : std::min(min_x, turned[i][0]);
    min_y = i == 0 ? turned[i][1] : std::min(min_y, turned[i][1]);
    max_x = i == 0 ? turned[i][0] : std::max(max_x, turned[i][0]);
    max_y = i == 0 ? turned[i][1] : std::max(max_y, turned[i][1]);
  }
  FlatShape out;
  out.width = max_x - min_x;
  out.height = max_y - min_y;
  for (const auto& p : turned) {
    // Rounded so that a quarter turn gives whole numbers again.
    out.outline.push_back({{"x", std::round((p[0] - min_x + x) * 1e6) / 1e6},
                           {"y", std::round((p[1] - min_y + y) * 1e6) / 1e6}});
  }
  return out;
}

// Moves each piece with a stick order to that place among the pieces of its
// profile group, the others keeping their order.
void ApplyStickOrder(std::vector<Piece>& pieces, const std::map<long long, Json>& placements) {
  // Each pass handles one run of equal groups, so the list must already be sorted by group. Pieces
  // never leave their run, which keeps profiles apart on the sticks.
  for (std::size_t start = 0; start < pieces.size();) {
    std::size_t end = start;
    while (end < pieces.size() && pieces[end].group == pieces[start].group) {
      ++end;
    }
    std::vector<Piece> kept;
    std::vector<std::pair<long long, Piece>> moved;
    for (std::size_t i = start; i < end; ++i) {
      auto it = placements.find(pieces[i].entry_index);
      if (it != placements.end() && it->second.contains("stick_order_index") &&
          it->second["stick_order_index"].is_number_integer()) {
        moved.emplace_back(it->second["stick_order_index"].get<long long>(), pieces[i]);
      } else {
        kept.push_back(pieces[i]);
      }
    }
    // Inserting from the lowest place up makes each place count in the final order. With A, B, C,
    // D, where D goes to 0 and B to 2, A and C are kept; D goes in first, giving D, A, C, and then
    // B gives D, A, B, C.
    std::stable_sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, piece] : moved) {
      // A negative place means the front and one past the end means the end, so an order saved
      // when there were more pieces still works.
      const long long place = std::clamp<long long>(at, 0, static_cast<long long>(kept.size()));
      kept.insert(kept.begin() + place, std::move(piece));
    }
    std::copy(kept.begin(), kept.end(), pieces.begin() + static_cast<std::ptrdiff_t>(start));
    start = end;
  }
}

}  // namespace

// Reads the session and the detail and changes neither. The caller must keep the session from
// changing meanwhile. `stick_index` is only the stick to report as active and has no effect on the
// layout.
Json PackState::Build(const std::string& id, const Session& s, const Json& detail, long long stick_index) {
  const bool flat = IsFlatDetail(detail);
  const Json& opt = s.options;
  // A stored option wins over these defaults, which differ between sheets and tubes. The chuck
  // dead zone counts for tubes only: 6000 of stock with a 150 dead zone leaves 5850 to cut from.
  const double spacing = NumberKey(opt, "part_spacing", flat ? 10 : 3);
  const double stock_length = NumberKey(opt, "stock_tube_length", flat ? 2500 : 6000);
  const double sheet_width = NumberKey(opt, "sheet_width", flat ? 1250 : 0);
  const double dead_zone = flat ? 0 : NumberKey(detail, "chuck_jaw_dead_zone_mm", 0);
  const double grip = NumberKey(detail, "min_chuck_grip_length_mm", 0);
  const double available = stock_length - dead_zone;

  // Until a part is chosen the engine's pack is about the first part it
  // holds, so that its profile group is the one the parts table lists (a
  // cleared pack holds none).
  std::optional<std::string> active_id = s.active_solid;
  for (const Json& solid : Solids(detail)) {
    if (active_id) {
      break;
    }
    auto it = s.parts.find(solid.value("id", ""));
    if (it == s.parts.end() || it->second.enabled) {
      active_id = solid.value("id", "");
    }
  }
  std::string active_group;
  if (active_id) {
    // A chosen solid that the detail no longer has leaves the group empty, and then no part is
    // reported as matching.
    if (const Json* solid = FindStateSolid(detail, *active_id)) {
      active_group = GroupOf(*solid);
    }
  }

  Json parts = Json::array();
  std::vector<Piece> pieces;
  std::vector<std::string> groups;  // in order of first appearance
  for (const Json& solid : Solids(detail)) {
    const std::string sid = solid.value("id", "");
    const Json& stock = solid.value("stock", Json::object());
    // A solid without a stored record uses the defaults of Part, so a new session needs no setup
    // before it can be packed.
    Part p;
    if (auto it = s.parts.find(sid); it != s.parts.end()) {
      p = it->second;
    }
    const double length = NumberKey(stock, "length", 0);
    const double width = flat ? NumberKey(stock, "u_axis_dimension", 0) : 0;
    Json part = {{"solid_id", sid},
                 {"name", solid.value("name", "")},
                 {"profile", stock.value("profile", "")},
                 {"dimensions", Dimensions(stock)},
                 {"length", length},
                 {"enabled", p.enabled},
                 {"quantity", p.quantity},
                 {"matches_active", !active_group.empty() && GroupOf(solid) == active_group},
                 {"total_length", length * static_cast<double>(p.quantity)}};
    if (width > 0) {
      part["width"] = width;
    }
    if (double t = NumberKey(stock, "thickness", 0); t > 0) {
      part["thickness"] = t;
    }
    parts.push_back(std::move(part));
    if (p.enabled) {
      const std::string group = GroupOf(solid);
      auto g = std::find(groups.begin(), groups.end(), group);
      if (g == groups.end()) {
        // insert may move the vector's storage, so the iterator is taken anew from its result
        // before the group number is worked out from it.
        g = groups.insert(groups.end(), group);
      }
      for (long long i = 0; i < p.quantity; ++i) {
        pieces.push_back({sid, solid.value("name", ""), length, width, static_cast<std::size_t>(g - groups.begin())});
      }
    }
  }
  // A stick holds one profile: round bar is never cut from square stock.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.group < b.group; });
  // Entry indexes stay with their pieces whatever order the user gives them.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pieces[i].entry_index = static_cast<long long>(i);
  }
  if (!flat) {
    ApplyStickOrder(pieces, s.placements);
  }

  // End to end along the stock; a piece longer than the stock is staged.
  Json sticks = Json::array();
  Json warnings = Json::array();
  long long entry_index = 0;
  long long staged = 0;
  long long placed = 0;
  double total_cut = 0;
  bool any_collision = false;
  double cursor = 0;
  Json entries = Json::array();
  std::size_t stick_group = 0;
  // Turns the entries gathered so far into one finished stick or sheet, then empties them and sets
  // the cursor back to 0. Callers make sure there is at least one entry. The running totals for
  // the whole pack live outside and carry on.
  auto close_stick = [&]() {
    double used = 0;
    double used_width = 0;
    double piece_total = 0;
    bool manual = false;
    long long collisions = 0;
    // Staged pieces are left out, so they count neither as used length nor as collisions. The
    // pointers lead into `entries`, which must not grow or shrink until the stick is built.
    std::vector<Json*> order;
    for (Json& e : entries) {
      if (!e.value("needs_manual_placement", false)) {
        order.push_back(&e);
      }
    }
    // A position set by hand can put a later entry in front of an earlier one, so the entries are
    // checked by where they lie and not by their number.
    std::sort(order.begin(), order.end(),
              [](const Json* a, const Json* b) { return (*a)["pack_start_x"].get<double>() < (*b)["pack_start_x"].get<double>(); });
    // The flags are set through the pointers on `entries` itself, which is why the stick copies
    // `entries` only after all checks. The message counts sticks from 1, unlike stick_index, which
    // starts at 0.
    auto overlap = [&](Json& a, Json& b) {
      a["has_collision"] = true;
      b["has_collision"] = true;
      warnings.push_back(fmt::format("Entry {} overlaps entry {} on {} {}", a["entry_index"].get<long long>(),
                                     b["entry_index"].get<long long>(), flat ? "sheet" : "stick", sticks.size() + 1));
    };
    for (size_t i = 0; i < order.size(); ++i) {
      Json& e = *order[i];
      used = std::max(used, e["pack_end_x"].get<double>());
      manual = manual || e.value("is_manually_placed", false);
      if (flat) {
        // Boxes on the sheet: any two that overlap, not only neighbours.
        used_width = std::max(used_width, NumberKey(e, "bbox_min_y", 0) + NumberKey(e, "bbox_height", 0));
        piece_total += e["length"].get<double>() * NumberKey(e, "width", 0);
        for (size_t j = 0; j < i; ++j) {
          Json& o = *order[j];
          // Two boxes are apart if one ends before the other begins along either axis. The small
          // tolerance lets edges that touch pass despite rounding in a turned box.
          const bool apart =
              NumberKey(e, "bbox_min_x", 0) >= NumberKey(o, "bbox_min_x", 0) + NumberKey(o, "bbox_width", 0) - 1e-6 ||
              NumberKey(o, "bbox_min_x", 0) >= NumberKey(e, "bbox_min_x", 0) + NumberKey(e, "bbox_width", 0) - 1e-6 ||
              NumberKey(e, "bbox_min_y", 0) >= NumberKey(o, "bbox_min_y", 0) + NumberKey(o, "bbox_height", 0) - 1e-6 ||
              NumberKey(o, "bbox_min_y", 0) >= NumberKey(e, "bbox_min_y", 0) + NumberKey(e, "bbox_height", 0) - 1e-6;
          if (!apart) {
            overlap(e, o);
          }
        }
        continue;
      }
      piece_total += e["length"].get<double>();
      if (i > 0 && e["pack_start_x"].get<double>() < (*order[i - 1])["pack_end_x"].get<double>()) {
        overlap(e, *order[i - 1]);
      }
    }
    // Counts the entries involved and not the overlapping pairs, so two pieces on top of each
    // other give 2.
    for (const Json* e : order) {
      collisions += e->value("has_collision", false) ? 1 : 0;
    }
    any_collision = any_collision || collisions > 0;
    const double stock_area = flat ? stock_length * sheet_width : stock_length;
    // Two 2000 pieces with a spacing of 3 on 6000 of stock with a 150 dead zone end at 4003: the
    // remnant is 5850 - 4003 = 1847 and the stock needed is 4153. Efficiency is measured against
    // the full stock, 4000 / 6000, and spacing does not count as used material.
    Json stick = {{"stick_index", static_cast<long long>(sticks.size())},
                  {"tube_length", stock_length},
                  {"used_length", used},
                  {"remnant_length", std::max(0.0, available - used)},
                  {"efficiency_percent", stock_area > 0 ? piece_total / stock_area * 100 : 0},
                  {"entries", entries},
                  {"chuck_dead_zone_mm", dead_zone},
                  {"available_cut_length", available},
                  {"min_required_stock_length", used + dead_zone}};
    if (flat) {
      stick["sheet_width"] = sheet_width;
      stick["used_width"] = used_width;
      // The strip beyond the last part over the full sheet width. With 800 used, a spacing of 10
      // and a 2500 x 1250 sheet, it starts at 810 and is 1690 long.
      stick["usable_remnant_rect"] = {{"x", used + spacing},
                                      {"y", 0},
                                      {"width", std::max(0.0, stock_length - used - spacing)},
                                      {"height", sheet_width},
                                      {"area_mm2", std::max(0.0, stock_length - used - spacing) * sheet_width}};
    }
    if (manual) {
      stick["has_manual_overrides"] = true;
    }
    if (collisions > 0) {
      stick["collision_count"] = collisions;
    }
    sticks.push_back(std::move(stick));
    entries = Json::array();
    cursor = 0;
  };
  for (const Piece& p : pieces) {
    entry_index = p.entry_index;
    Json e = {{"entry_index", entry_index}, {"solid_id", p.solid_id}, {"name", p.name}, {"length", p.length}};
    if (p.width > 0) {
      e["width"] = p.width;
    }
    // A change of profile ends the stick even if there is room left on it.
    if (!entries.empty() && p.group != stick_group) {
      close_stick();
    }
    stick_group = p.group;
    // Staged pieces are drawn before the start of the stock, a 7000 piece with a spacing of 3 from
    // -7003 to -3. They leave the cursor alone, so they take no room from the pieces that follow.
    if (p.length > available) {
      e["pack_start_x"] = -p.length - spacing;
      e["pack_end_x"] = -spacing;
      e["needs_manual_placement"] = true;
      ++staged;
    } else {
      // With 5850 available, a second 3000 piece would run from 3003 to 6003 and so opens a new
      // stick. At cursor 0 nothing has been placed yet, so closing there would only split off
      // staged entries. This must come before `start` is read, because closing resets the cursor.
      if (cursor > 0 && cursor + p.length > available) {
        close_stick();
      }
      double start = cursor;
      if (auto it = s.placements.find(entry_index); it != s.placements.end()) {
        const Json& m = it->second;
        if (m.contains("manual_x")) {
          start = m["manual_x"].get<double>();
        }
        if (m.contains("manual_y")) {
          e["pack_start_y"] = m["manual_y"];
        }
        if (m.contains("manual_rotation")) {
          e["pack_rotation"] = m["manual_rotation"];
        }
        for (const char* k : {"is_flipped_x", "is_flipped_y", "roll_offset_deg", "inter_part_gap_mm"}) {
          if (m.contains(k)) {
            e[k] = m[k];
          }
        }
        // Any stored record marks the entry, even one that holds nothing but a stick order, and
        // the stick then reports manual overrides.
        e["is_manually_placed"] = true;
      }
      if (flat) {
        // A part placed by hand leaves the others where they were.
        const double y = NumberKey(e, "pack_start_y", 0);
        // The start along the stock is kept as the left edge of the turned box, so turning a part
        // moves its far edge only. A piece with no known width is drawn 100 wide.
        const FlatShape shape = TurnedRect(p.length, p.width > 0 ? p.width : 100, NumberKey(e, "pack_rotation", 0), start, y);
        e["pack_start_x"] = start;
        e["pack_start_y"] = y;
        e["pack_end_x"] = start + shape.width;
        e["bbox_min_x"] = start;
        e["bbox_min_y"] = y;
        e["bbox_width"] = shape.width;
        e["bbox_height"] = shape.height;
        e["outline_points"] = shape.outline;
        cursor += p.length + spacing;
        if (start < -1e-6 || y < -1e-6 || start + shape.width > stock_length + 1e-6 || y + shape.height > sheet_width + 1e-6) {
          e["is_out_of_bounds"] = true;
        }
      } else {
        e["pack_start_x"] = start;
        e["pack_end_x"] = start + p.length;
        // A tube piece moved further along pushes the next ones: at cursor 2003, a 1000 piece set
        // to 3000 ends at 4000 and the next starts at 4003. One moved back does not pull them
        // back, as the cursor never drops below where it was. An entry's own gap replaces the
        // pack's spacing after it.
        cursor = std::max(cursor, start + p.length) + NumberKey(e, "inter_part_gap_mm", spacing);
        if (start < 0 || start + p.length > available) {
          e["is_out_of_bounds"] = true;
        }
      }
      ++placed;
      total_cut += p.length;
    }
    entries.push_back(std::move(e));
  }
  if (!entries.empty()) {
    close_stick();
  }

  // The upper limit comes first: with no sticks it yields -1, which the next step lifts to 0.
  if (stick_index >= static_cast<long long>(sticks.size())) {
    stick_index = static_cast<long long>(sticks.size()) - 1;
  }
  stick_index = std::max(0LL, stick_index);

  // A piece out of bounds is flagged on its entry only and does not make the pack invalid; staged
  // pieces and overlaps do.
  Json summary = {{"total_pieces", placed},
                  {"total_cut_length", total_cut},
                  {"total_sticks", static_cast<long long>(sticks.size())},
                  {"is_valid", placed > 0 && staged == 0 && !any_collision},
                  {"chuck_dead_zone_mm", dead_zone},
                  {"min_chuck_grip_length_mm", grip},
                  {"available_cut_length", available},
                  {"min_required_stock_length", sticks.empty() ? 0.0 : sticks[0]["min_required_stock_length"].get<double>()},
                  {"collision_warnings", warnings}};
  if (placed == 0) {
    summary["validation_error"] = "no parts are enabled in the pack";
  } else if (staged > 0) {
    summary["validation_error"] = "a part is longer than the usable stock";
  } else if (any_collision) {
    summary["validation_error"] = "parts overlap";
  }
  if (staged > 0) {
    summary["staged_overflow_count"] = staged;
  }

  Json pack = {{"process_id", id},
               {"is_flat", flat},
               {"auto_tab_seams", false},
               {"enable_common_line_sever", false},
               {"part_spacing", spacing},
               {"stock_tube_length", stock_length},
               {"sheet_width", sheet_width},
               {"total_sticks", static_cast<long long>(sticks.size())},
               {"active_stick_index", stick_index},
               {"sticks", sticks},
               {"parts", parts},
               {"summary", summary},
               {"chuck_dead_zone_mm", dead_zone},
               {"min_chuck_grip_length_mm", grip},
               {"available_cut_length", available},
               {"min_required_stock_length", summary["min_required_stock_length"]},
               {"collision_warnings", warnings}};
  // Comes after the defaults above so that stored values replace them. Stored options hold only
  // keys from kOptions, so this cannot overwrite computed fields such as the sticks or the
  // summary.
  for (auto it = opt.begin(); it != opt.end(); ++it) {
    pack[it.key()] = it.value();
  }
  if (active_id) {
    pack["active_solid_id"] = *active_id;
  }
  if (!s.sheet_boundary.is_null()) {
    pack["sheet_boundary"] = s.sheet_boundary;
  }
  if (!s.sheet_voids.is_null()) {
    pack["sheet_voids"] = s.sheet_voids;
  }
  if (opt.value("sheet_index_enabled", false)) {
    pack["sheet_index_tile_count"] = 2;
  }
  return pack;
}

// An unknown id is packed with default settings and gets no record, so reading a pack does not
// make Export return something for it.
Json PackState::Pack(const std::string& id, const Json& detail, long long stick_index) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  static const Session kDefault;
  return Build(id, it == sessions_.end() ? kDefault : it->second, detail, stick_index);
}

// All changes go into a copy that is stored only at the end, so a refused update leaves the
// earlier choices whole, even when its first keys were valid.
base::Status PackState::Update(const std::string& id, const Json& detail, const Json& update) {
  if (!update.is_object()) {
    return base::Fail("pack update must be a JSON object");
  }
  std::lock_guard lock(mu_);
  Session next = sessions_[id];
  for (const OptionKey& k : kOptions) {
    auto it = update.find(k.key);
    if (it == update.end() || it->is_null()) {
      continue;
    }
    if (!HasKind(*it, k.kind)) {
      return base::Fail(fmt::format("invalid value for {}", k.key));
    }
    next.options[std::string(k.key)] = *it;
  }
  if (NumberKey(next.options, "part_spacing", 0) < 0) {
    return base::Fail("part_spacing must not be negative");
  }
  // Tested only when set, since the fallback of 0 used here would refuse each session that relies
  // on the default length. Both checks look at the merged options, not just at this update.
  if (next.options.contains("stock_tube_length") && NumberKey(next.options, "stock_tube_length", 0) <= 0) {
    return base::Fail("stock_tube_length must be positive");
  }
  if (auto it = update.find("parts"); it != update.end() && it->is_array()) {
    for (const Json& p : *it) {
      std::string sid = p.is_object() ? p.value("solid_id", "") : "";
      if (FindStateSolid(detail, sid) == nullptr) {
        return base::Fail(fmt::format("unknown solid {}", base::Quote(sid)));
      }
      Part& part = next.parts[sid];
      if (p.contains("enabled") && p["enabled"].is_boolean()) {
        part.enabled = p["enabled"].get<bool>();
      }
      if (p.contains("quantity")) {
        if (!p["quantity"].is_number_integer() || p["quantity"].get<long long>() < 0) {
          return base::Fail("quantity must be a whole number of 0 or more");
        }
        part.quantity = p["quantity"].get<long long>();
      }
    }
  }
  // Done before the overrides are read, so one update can drop the old layout and set a new one.
  if (update.value("reset_layout", false)) {
    next.placements.clear();
  }
  if (auto it = update.find("entry_overrides"); it != update.end() && it->is_array()) {
    for (const Json& o : *it) {
      if (!o.is_object() || !o.contains("entry_index") || !o["entry_index"].is_number_integer()) {
        return base::Fail("entry override needs an entry_index");
      }
      // Build reads these as numbers without checking again, so a wrong type has to be refused
      // here.
      for (const char* k : {"manual_x", "manual_y", "manual_rotation", "roll_offset_deg", "inter_part_gap_mm"}) {
        if (o.contains(k) && !o[k].is_number()) {
          return base::Fail(fmt::format("invalid value for {}", k));
        }
      }
      for (const char* k : {"is_flipped_x", "is_flipped_y"}) {
        if (o.contains(k) && !o[k].is_boolean()) {
          return base::Fail(fmt::format("invalid value for {}", k));
        }
      }
      if (o.contains("stick_order_index") && !o["stick_order_index"].is_number_integer()) {
        return base::Fail("invalid value for stick_order_index");
      }
      // Merged key by key: a record that has manual_x keeps it when a later override sends only
      // roll_offset_deg. The index is not compared with the number of pieces; a record that
      // matches none has no effect.
      Json& m = next.placements[o["entry_index"].get<long long>()];
      for (auto f = o.begin(); f != o.end(); ++f) {
        m[f.key()] = f.value();
      }
    }
  }
  // An empty list clears the outline; null or a missing key leaves it.
  for (auto [key, target] : {std::pair{"sheet_boundary", &next.sheet_boundary},
                             std::pair{"sheet_voids", &next.sheet_voids}}) {
    auto it = update.find(key);
    if (it == update.end() || it->is_null()) {
      continue;
    }
    // Clearing stores a null value, which is what Build and Export test for before they write the
    // key.
    if (!it->is_array()) {
      return base::Fail(fmt::format("{} must be a list", key));
    }
    *target = it->empty() ? Json() : *it;
  }
  sessions_[id] = std::move(next);
  return {};
}

// Makes one solid active, enables each solid of its profile group and disables the others; an
// empty id picks the first solid. Quantities and placements stay as they are. On failure nothing
// is changed, as the solid is looked up before the session is touched.
base::Status PackState::SelectMatching(const std::string& id, const Json& detail, const std::string& solid_id) {
  const Json& solids = Solids(detail);
  const Json* active = nullptr;
  if (solid_id.empty()) {
    active = solids.empty() ? nullptr : &solids[0];
  } else {
    active = FindStateSolid(detail, solid_id);
  }
  if (active == nullptr) {
    return base::Fail(fmt::format("solid not found: {}", solid_id));
  }
  const std::string group = GroupOf(*active);
  std::lock_guard lock(mu_);
  Session& s = sessions_[id];
  s.active_solid = active->value("id", "");
  for (const Json& solid : solids) {
    s.parts[solid.value("id", "")].enabled = GroupOf(solid) == group;
  }
  return {};
}

// Returns null for an id with no session, which differs from a session still at its defaults. JSON
// keys are text, so entry index 12 is written as "12" and Import parses it back.
Json PackState::Export(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    return nullptr;
  }
  const Session& s = it->second;
  Json parts = Json::object();
  for (const auto& [sid, p] : s.parts) {
    parts[sid] = {{"enabled", p.enabled}, {"quantity", p.quantity}};
  }
  Json placements = Json::object();
  for (const auto& [index, m] : s.placements) {
    placements[std::to_string(index)] = m;
  }
  Json out = {{"options", s.options}, {"parts", parts}, {"placements", placements}};
  if (s.active_solid) {
    out["active_solid_id"] = *s.active_solid;
  }
  if (!s.sheet_boundary.is_null()) {
    out["sheet_boundary"] = s.sheet_boundary;
  }
  if (!s.sheet_voids.is_null()) {
    out["sheet_voids"] = s.sheet_voids;
  }
  return out;
}

// Replaces the whole session. Unlike Update it never refuses: entries of the wrong kind are
// skipped, and input that is not an object leaves a default session. Ids are not compared with a
// detail, since none is given here.
void PackState::Import(const std::string& id, const Json& saved) {
  Session s;
  if (saved.is_object()) {
    if (auto it = saved.find("options"); it != saved.end() && it->is_object()) {
      for (const OptionKey& k : kOptions) {
        if (auto v = it->find(k.key); v != it->end() && HasKind(*v, k.kind)) {
          s.options[std::string(k.key)] = *v;
        }
      }
    }
    if (auto it = saved.find("parts"); it != saved.end() && it->is_object()) {
      for (const auto& [sid, p] : it->items()) {
        if (!p.is_object()) {
          continue;
        }
        Part& part = s.parts[sid];
        if (auto e = p.find("enabled"); e != p.end() && e->is_boolean()) {
          part.enabled = e->get<bool>();
        }
        if (auto q = p.find("quantity"); q != p.end() && q->is_number_integer() && q->get<long long>() >= 0) {
          part.quantity = q->get<long long>();
        }
      }
    }
    if (auto it = saved.find("placements"); it != saved.end() && it->is_object()) {
      for (const auto& [index, m] : it->items()) {
        char* end = nullptr;
        const long long n = std::strtoll(index.c_str(), &end, 10);
        // Takes only keys that are a number from start to end: "12" passes, while "12a" and an
        // empty key are dropped.
        if (m.is_object() && end != index.c_str() && *end == '\0') {
          s.placements[n] = m;
        }
      }
    }
    if (auto it = saved.find("active_solid_id"); it != saved.end() && it->is_string()) {
      s.active_solid = it->get<std::string>();
    }
    for (auto [key, target] : {std::pair{"sheet_boundary", &s.sheet_boundary}, std::pair{"sheet_voids", &s.sheet_voids}}) {
      if (auto it = saved.find(key); it != saved.end() && it->is_array() && !it->empty()) {
        *target = *it;
      }
    }
  }
  std::lock_guard lock(mu_);
  sessions_[id] = std::move(s);
}

// Drops everything stored for the id, including options; the next Pack starts again from the
// defaults.
void PackState::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

// Writes a disabled record for each solid, because Build treats a solid without a record as a
// candidate for the active part. Options, quantities and sheet outlines survive, so enabling a
// part again brings back its old count.
void PackState::Clear(const std::string& id, const Json& detail) {
  std::lock_guard lock(mu_);
  Session& s = sessions_[id];
  for (const Json& solid : Solids(detail)) {
    s.parts[solid.value("id", "")].enabled = false;
  }
  s.placements.clear();
  s.active_solid.reset();
}

}  // namespace spindrake::standin
