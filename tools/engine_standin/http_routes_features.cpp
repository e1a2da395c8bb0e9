/*
 * Applies edits to the solids of a live session and manages the bender dies. Each session edit
 * follows one path: parse the body, fetch the session's detail, change the JSON in place, build
 * the reply, then move the detail back with Update. Helpers that return nullopt or nullptr have
 * already sent the error, so their callers simply return. Pointers and references into the detail
 * are valid only until that move, which is why replies are built first. Dies live apart from the
 * sessions, in the engine state's features, and the mandrel card is computed from the die in the
 * request.
 */
#include "engine_standin/http_routes_features.h"

#include <httplib.h>

#include <charconv>

#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"

namespace spindrake::standin {

namespace {

using base::Json;

std::optional<Json> FeatureObjectBody(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object()) {
    ReplyEngineError(res, 400, "request body must be a JSON object", "INVALID_REQUEST");
    return std::nullopt;
  }
  return std::move(*body);
}

// The solid named by `solid_id`, else the first; nullptr when none.
Json* FindSolid(Json& detail, const std::string& solid_id) {
  // operator[] inserts a null when "solids" is missing; the array test turns that into "none"
  // instead of a failure.
  Json& solids = detail["solids"];
  if (!solids.is_array() || solids.empty()) {
    return nullptr;
  }
  if (solid_id.empty()) {
    // The result points into detail, so it must not be used after detail is moved or its solids
    // array is resized.
    return &solids[0];
  }
  for (Json& s : solids) {
    if (s.value("id", "") == solid_id) {
      return &s;
    }
  }
  return nullptr;
}

// The detail of a live session, else the not-live answer is sent.
std::optional<Json> LiveDetail(EngineState& st, const std::string& id, httplib::Response& res) {
  // The router has already checked that the session is live, but it may have ended since then, so
  // a missing detail is handled again here.
  auto detail = st.sessions.Detail(id);
  if (!detail) {
    ReplyUnlessLive(st, id, res);
  }
  return detail;
}

// The solid the body's "solid_id" names (the first when none), else 404.
Json* SolidOrReply(Json& detail, const Json& body, httplib::Response& res) {
  Json* solid = FindSolid(detail, body.value("solid_id", ""));
  if (solid == nullptr) {
    ReplyEngineError(res, 404, "solid not found", "SOLID_NOT_FOUND");
  }
  return solid;
}

// Built from copies, with an empty object or array for a missing key, so the reply has the same
// shape for every solid and survives the later move of the detail.
Json SolidPart(const Json& solid) {
  return {{"solid_id", solid.value("id", "")},
          {"stock", solid.value("stock", Json::object())},
          {"features", solid.value("features", Json::array())},
          {"cut_preview", solid.value("cut_preview", Json::array())}};
}

// Sets a solid's profile by hand, or with "reset" restores the detected one. The solid is chosen
// by the body's optional "solid_id", and the reply is the whole solid.
void Profile(EngineState& st, const std::string& id, const httplib::Request& req, httplib::Response& res) {
  auto body = FeatureObjectBody(req, res);
  if (!body) {
    return;
  }
  auto it = body->find("profile");
  if (it == body->end() || !it->is_string() || it->get<std::string>().empty()) {
    ReplyEngineError(res, 400, "profile is required", "INVALID_REQUEST");
    return;
  }
  auto detail = LiveDetail(st, id, res);
  if (!detail) {
    return;
  }
  Json* solid = SolidOrReply(*detail, *body, res);
  if (solid == nullptr) {
    return;
  }
  Json& stock = (*solid)["stock"];
  // The reset takes effect only if an override saved something; otherwise the stock stays as it
  // is. Erasing the saved pair lets the next override record the detected value afresh.
  if (*it == "reset") {
    // Back to what the analysis found.
    if (stock.contains("detected_profile")) {
      stock["profile"] = stock["detected_profile"];
      stock["profile_source"] = stock.value("detected_profile_source", Json("AI"));
      stock.erase("detected_profile");
      stock.erase("detected_profile_source");
    }
  } else {
    // Only the first override saves the detected value. If "round" was found and the user picks
    // "square" and then "hex", the saved value is still "round", and a reset returns to it.
    if (!stock.contains("detected_profile")) {
      stock["detected_profile"] = stock.value("profile", Json(""));
      stock["detected_profile_source"] = stock.value("profile_source", Json(""));
    }
    stock["profile"] = *it;
    stock["profile_source"] = "USER";
  }
  // A copy, because solid points into the detail that the next line moves away.
  Json reply = *solid;
  st.sessions.Update(id, std::move(*detail));
  ReplyJSON(res, 200, reply);
}

// Merges the body into the first feature with this id, searching all solids, so no "solid_id" is
// needed. The merge is shallow: a nested object replaces the old one whole, and a null is stored
// as null.
void Feature(EngineState& st, const std::string& id, const std::string& feature_id, const httplib::Request& req,
             httplib::Response& res) {
  auto patch = FeatureObjectBody(req, res);
  if (!patch) {
    return;
  }
  auto detail = LiveDetail(st, id, res);
  if (!detail) {
    return;
  }
  for (Json& solid : (*detail)["solids"]) {
    for (Json& f : solid["features"]) {
      if (f.value("id", "") != feature_id) {
        continue;
      }
      for (const auto& [k, v] : patch->items()) {
        // The id is kept as it was, so the feature can still be found under the same path.
        if (k != "id") {
          f[k] = v;
        }
      }
      // Taken after the merge, so the "features" list in the reply already holds the patched
      // feature.
      Json reply = SolidPart(solid);
      reply["feature"] = f;
      reply["settings"] = detail->value("settings", Json());
      reply["units"] = detail->value("units", "");
      // After this move solid and f no longer refer to valid data, so the function must return
      // without continuing either loop.
      st.sessions.Update(id, std::move(*detail));
      ReplyJSON(res, 200, reply);
      return;
    }
  }
  ReplyEngineError(res, 404, "feature not found: " + feature_id, "FEATURE_NOT_FOUND");
}

// Works like Feature, but finds the bend by its "bend_index" number instead of a text id, and
// replies with the bend beside its solid's parts.
void Bend(EngineState& st, const std::string& id, const std::string& index_text, const httplib::Request& req,
          httplib::Response& res) {
  long long index = 0;
  auto [end, ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
  // The whole text must be consumed: "2x" parses as 2 but stops before the end, so it gets 400, as
  // do an empty text and a number too large for the type.
  if (ec != std::errc() || end != index_text.data() + index_text.size()) {
    ReplyEngineError(res, 400, "bend index must be an integer", "INVALID_REQUEST");
    return;
  }
  auto patch = FeatureObjectBody(req, res);
  if (!patch) {
    return;
  }
  auto detail = LiveDetail(st, id, res);
  if (!detail) {
    return;
  }
  for (Json& solid : (*detail)["solids"]) {
    Json& bends = solid["stock"]["bend_segments"];
    if (!bends.is_array()) {
      continue;
    }
    for (Json& b : bends) {
      if (b.value("bend_index", -1LL) != index) {
        continue;
      }
      for (const auto& [k, v] : patch->items()) {
        // Both identifying keys are protected, since the index is what the path looks up.
        if (k != "bend_index" && k != "id") {
          b[k] = v;
        }
      }
      Json reply = SolidPart(solid);
      reply["bend"] = b;
      st.sessions.Update(id, std::move(*detail));
      ReplyJSON(res, 200, reply);
      return;
    }
  }
  ReplyEngineError(res, 404, "bend not found: " + index_text, "BEND_NOT_FOUND");
}

// Declared ahead because BendMode calls it before its definition below.
Json MandrelCard(const Json& stock, const Json& die);

// Updates only the bend settings the body carries and keeps the rest, so a call without
// "bend_mode" can change just a die or a flag. Unlike the other edits it replies with the full
// session detail.
void BendMode(EngineState& st, const std::string& id, const httplib::Request& req, httplib::Response& res) {
  auto body = FeatureObjectBody(req, res);
  if (!body) {
    return;
  }
  const std::string mode = body->value("bend_mode", "");
  if (!mode.empty() && mode != "cut_and_bend" && mode != "mandrel_bender") {
    ReplyEngineError(res, 400, "unknown bend mode: " + mode, "INVALID_REQUEST");
    return;
  }
  auto detail = LiveDetail(st, id, res);
  if (!detail) {
    return;
  }
  Json* solid = SolidOrReply(*detail, *body, res);
  if (solid == nullptr) {
    return;
  }
  Json& stock = (*solid)["stock"];
  if (!mode.empty()) {
    stock["bend_mode"] = mode;
  }
  // A text "die_id" wins; the id inside "bender_die" is used only without one. This records the
  // selection and does not look the die up.
  if (auto it = body->find("die_id"); it != body->end() && it->is_string()) {
    stock["selected_die_id"] = *it;
  } else if (auto d = body->find("bender_die"); d != body->end() && d->is_object() && d->contains("id")) {
    stock["selected_die_id"] = (*d)["id"];
  }
  // Values that are not booleans are skipped without an error. The flags must be stored before the
  // card is built, because the card copies "reverse_sequence" from the stock.
  for (const char* k : {"mark_start_tangent", "mark_center_end", "mark_bend_labels", "reverse_sequence"}) {
    if (auto it = body->find(k); it != body->end() && it->is_boolean()) {
      stock[k] = *it;
    }
  }
  // Tests the stored mode, not the request's, so the card is rebuilt on every call while the
  // mandrel mode lasts and removed in any other. Its figures come from the "bender_die" object in
  // this body; with "die_id" alone the card falls back to the nominal values.
  if (stock.value("bend_mode", "") == "mandrel_bender") {
    stock["mandrel_lra_card"] = MandrelCard(stock, body->value("bender_die", Json::object()));
  } else {
    stock.erase("mandrel_lra_card");
  }
  Json reply = *detail;
  st.sessions.Update(id, std::move(*detail));
  ReplyJSON(res, 200, reply);
}

// A canned bend card from the stock's bends and the die (when one came):
// feed to each bend's start, the roll between bends from their intrados
// angles, the die's springback as overbend, and the clamp stubs checked
// against the die's minimum grip.
Json MandrelCard(const Json& stock, const Json& die) {
  // A die without an id counts as no die at all, and its numbers are then ignored.
  const bool haveDie = die.is_object() && die.contains("id");
  // A missing or non-numeric value takes the fallback: 1 for the elongation, meaning no stretch,
  // and 0 for the others read here.
  auto dieNumber = [&](const char* key, double fallback) {
    return haveDie && die.contains(key) && die[key].is_number() ? die[key].get<double>() : fallback;
  };
  const double od = stock.value("od", 0.0);
  const double wall = stock.value("thickness", 0.0);
  const double clr = dieNumber("achieved_clr_mm", 0);
  const double elongation = dieNumber("elongation_factor", 1);
  const double springConst = dieNumber("springback_const_deg", 0);
  const double springPer90 = dieNumber("springback_deg_per_90", 0);
  const double minGrip = dieNumber("min_clamp_grip_mm", 0);
  // Ratios with a zero or missing operand are reported as 0 instead of dividing. With an outer
  // diameter of 50, a wall of 2 and an achieved radius of 75, d_factor is 1.5 and wall_factor is
  // 25.
  Json card = {{"die_name", haveDie ? die.value("name", Json("")) : Json("CAD Nominal (No Stretch)")},
               {"profile_summary", stock.value("profile", Json(""))},
               {"wall_thickness_mm", wall},
               {"material_grade", ""},
               {"nominal_clr_mm", dieNumber("nominal_clr_mm", 0)},
               {"achieved_clr_mm", clr},
               {"elongation_factor", elongation},
               {"is_uncalibrated_elongation", haveDie && elongation == 1.0},
               {"springback_const_deg", springConst},
               {"springback_deg_per_90", springPer90},
               {"min_clamp_grip_mm", minGrip},
               {"reverse_sequence", stock.value("reverse_sequence", false)},
               {"d_factor", od > 0 && clr > 0 ? clr / od : 0.0},
               {"wall_factor", od > 0 && wall > 0 ? od / wall : 0.0},
               {"mandrel_type", haveDie ? die.value("mandrel_type", Json("")) : Json("")},
               {"mandrel_nose_projection_mm", dieNumber("mandrel_nose_projection_mm", 0)},
               {"wiper_die_required", haveDie ? die.value("wiper_die_required", false) : false},
               {"wiper_rake_angle_deg", dieNumber("wiper_rake_angle_deg", 0)},
               {"pda_boost_mode", haveDie ? die.value("pda_boost_mode", Json("")) : Json("")},
               {"clamp_warnings", Json::array()},
               {"rows", Json::array()}};
  if (haveDie) {
    card["die_id"] = die["id"];
  }
  // fed holds the start of the previous bend, so feeds run from start to start. Bends starting at
  // 100 and 300 give feeds of 100 and 200. The segments are taken in stored order and not sorted.
  double fed = 0;
  double last_end = 0;
  double last_intrados = 0;
  int n = 0;
  for (const Json& b : stock.value("bend_segments", Json::array())) {
    const double start = b.value("start_x", 0.0);
    const double end = b.value("end_x", 0.0);
    const double angle = b.value("bend_angle_deg", 0.0);
    const double intrados = b.value("intrados_angle_deg", 0.0);
    // The first bend's angle goes into the clocking and its row shows a rotation of 0; later rows
    // show the difference from the bend before. Angles of 30 and 120 give a clocking of 30 and
    // rotations of 0 and 90.
    if (n == 0) {
      card["initial_clocking_deg"] = intrados;
    }
    // The label's ++n runs before the n == 1 test further down, because a braced list is evaluated
    // left to right; moving "rotation_deg" above "label" would break the first row. For the
    // overbend, a 45 degree target with a constant of 1 and 2 per 90 degrees gives 45 + 1 + 1 =
    // 47.
    card["rows"].push_back({{"bend_index", b.value("bend_index", 0)},
                            {"label", "B" + std::to_string(++n)},
                            {"start_x_mm", start},
                            {"center_x_mm", b.value("center_x", 0.0)},
                            {"end_x_mm", end},
                            {"feed_distance_mm", start - fed},
                            {"rotation_deg", n == 1 ? 0.0 : intrados - last_intrados},
                            {"absolute_intrados_deg", intrados},
                            {"target_angle_deg", angle},
                            {"overbend_angle_deg", angle + springConst + springPer90 * angle / 90},
                            {"bend_radius_mm", clr > 0 ? clr : b.value("bend_radius", 0.0)},
                            {"developed_arc_mm", b.value("arc_length", 0.0)}});
    fed = start;
    last_end = end;
    last_intrados = intrados;
  }
  const double length = stock.value("length", 0.0);
  card["total_developed_length_mm"] = length;
  // Without bends the whole length counts as the leading straight and the trailing one is 0.
  // Otherwise a length of 500 with the last bend ending at 350 leaves 150 behind it.
  const double lead = card["rows"].empty() ? length : card["rows"][0]["start_x_mm"].get<double>();
  const double trail = card["rows"].empty() ? 0.0 : length - last_end;
  card["leading_straight_mm"] = lead;
  card["trailing_straight_mm"] = trail;
  // A minimum grip of 0, also the value when no die came, turns both checks off. A stub exactly as
  // long as the grip passes.
  if (minGrip > 0 && lead < minGrip) {
    card["clamp_warnings"].push_back("Leading stub is shorter than the die's minimum clamp grip.");
  }
  // The test for rows is needed because a tube without bends has a trailing length of 0 and would
  // otherwise be warned about.
  if (minGrip > 0 && !card["rows"].empty() && trail < minGrip) {
    card["clamp_warnings"].push_back("Trailing stub is shorter than the die's minimum clamp grip.");
  }
  return card;
}

// The die keys an upsert may set; anything else in the body is ignored.
constexpr const char* kDieKeys[] = {"name",
                                    "profile_type",
                                    "tube_size_mm",
                                    "nominal_clr_mm",
                                    "achieved_clr_mm",
                                    "elongation_factor",
                                    "springback_const_deg",
                                    "springback_deg_per_90",
                                    "min_clamp_grip_mm",
                                    "mandrel_type",
                                    "mandrel_nose_projection_mm",
                                    "wiper_die_required",
                                    "wiper_rake_angle_deg",
                                    "pda_boost_mode"};

// Shared by create and update. A null leaves the present value alone, and since "id" and
// "is_built_in" are not in the list, a body cannot change them.
void ApplyDieKeys(const Json& body, Json& die) {
  for (const char* k : kDieKeys) {
    if (auto it = body.find(k); it != body.end() && !it->is_null()) {
      die[k] = *it;
    }
  }
}

// Two path segments mean the collection (list and create), three mean one die (change and delete).
// A method not handled in either form falls through to the 405 at the end.
void Dies(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req, httplib::Response& res) {
  FeatureState& fs = st.features;
  if (seg.size() == 2) {
    if (req.method == "GET") {
      ReplyJSON(res, 200, {{"dies", fs.Dies()}});
      return;
    }
    if (req.method == "POST") {
      auto body = FeatureObjectBody(req, res);
      if (!body) {
        return;
      }
      // The type is tested first because reading a non-text name as a string would throw. A
      // missing name falls back to "" and gets the same 422.
      if (!body->value("name", Json("")).is_string() || body->value("name", "").empty()) {
        ReplyJSON(res, 422, {{"error", "name is required"}, {"code", "VALIDATION_FAILED"},
                             {"validation_errors", {"name must not be empty"}}});
        return;
      }
      // Defaults for the keys a body may omit; the elongation of 1 is the neutral factor. The
      // reply carries what AddDie returns, not this draft.
      Json die = {{"id", ""},
                  {"name", ""},
                  {"profile_type", "round"},
                  {"tube_size_mm", 0},
                  {"nominal_clr_mm", 0},
                  {"achieved_clr_mm", 0},
                  {"elongation_factor", 1},
                  {"springback_const_deg", 0},
                  {"springback_deg_per_90", 0},
                  {"min_clamp_grip_mm", 0},
                  {"is_built_in", false}};
      ApplyDieKeys(*body, die);
      ReplyJSON(res, 201, {{"die", fs.AddDie(std::move(die))}});
      return;
    }
  } else if (seg.size() == 3) {
    const std::string& die_id = seg[2];
    // The die is looked up before the method is considered, so an unknown id gives 404 even for a
    // method that would otherwise get 405.
    auto die = fs.Die(die_id);
    if (!die) {
      ReplyEngineError(res, 404, "bender die not found: " + die_id, "DIE_NOT_FOUND");
      return;
    }
    if (req.method == "PUT" || req.method == "DELETE") {
      // Refused before the body is parsed, so a built-in die answers 403 even to a malformed
      // update.
      if (die->value("is_built_in", false)) {
        ReplyEngineError(res, 403, "built-in bender dies cannot be changed", "DIE_BUILT_IN");
        return;
      }
    }
    if (req.method == "PUT") {
      auto body = FeatureObjectBody(req, res);
      if (!body) {
        return;
      }
      ApplyDieKeys(*body, *die);
      fs.PutDie(die_id, *die);
      ReplyJSON(res, 200, {{"die", *die}});
      return;
    }
    if (req.method == "DELETE") {
      fs.DeleteDie(die_id);
      ReplyJSON(res, 200, {{"deleted", true}});
      return;
    }
  }
  ReplyEngineError(res, 405, "method not allowed", "METHOD_NOT_ALLOWED");
}

}  // namespace

// Returns true once a reply has been written and false to let another handler try. The routes
// under /v1/process handled directly here accept PUT only, and the session is checked once for all
// four before one is chosen.
bool ServeFeatureRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                        httplib::Response& res) {
  if (seg.size() < 2 || seg[0] != "v1") {
    return false;
  }
  if (seg[1] == "bender-dies" && seg.size() <= 3) {
    Dies(st, seg, req, res);
    return true;
  }
  // Asked before the PUT test below, so these handlers also see requests with other methods.
  if (ServeGCodeRoutes(st, seg, req, res) || ServePostProcessorRoutes(st, seg, req, res)) {
    return true;
  }
  if (seg[1] != "process" || seg.size() < 4 || req.method != "PUT") {
    return false;
  }
  const std::string& id = seg[2];
  const std::string& what = seg[3];
  // The segment count is part of the match: "feature" and "bend" need an id or index after them,
  // while "profile" and "bend-mode" must end the path. This also makes seg[4] valid in the calls
  // below.
  const bool mine = (seg.size() == 4 && (what == "profile" || what == "bend-mode")) ||
                    (seg.size() == 5 && (what == "feature" || what == "bend"));
  if (!mine) {
    return false;
  }
  if (ReplyUnlessLive(st, id, res)) {
    return true;
  }
  if (what == "profile") {
    Profile(st, id, req, res);
  } else if (what == "bend-mode") {
    BendMode(st, id, req, res);
  } else if (what == "feature") {
    Feature(st, id, seg[4], req, res);
  } else {
    Bend(st, id, seg[4], req, res);
  }
  return true;
}

}  // namespace spindrake::standin
