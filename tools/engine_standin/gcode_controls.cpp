/*
 * Keeps per-session switches that make G-code calls fail with a chuck jaw block or stall for a
 * while, and counts what happened to the stalled calls. Hold arms a number of stalls, and
 * WaitWhileHeld uses one up and waits. The tables share one mutex, which each method takes only
 * briefly, so a test can read the counts during a wait. ChuckJawBlockBody builds the error reply
 * from a block and the session's detail.
 */
#include "engine_standin/gcode_controls.h"

namespace spindrake::standin {

using base::Json;

void GCodeControls::ArmChuckJawBlock(const std::string& session_id, ChuckJawBlock block) {
  std::lock_guard lock(mu_);
  blocks_[session_id] = std::move(block);
}

void GCodeControls::DisarmChuckJawBlock(const std::string& session_id) {
  std::lock_guard lock(mu_);
  blocks_.erase(session_id);
}

std::optional<ChuckJawBlock> GCodeControls::ChuckJawBlockOf(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(session_id);
  if (it == blocks_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void GCodeControls::Hold(const std::string& session_id, int count, std::chrono::milliseconds max_wait) {
  std::lock_guard lock(mu_);
  // Replaces an earlier hold of the session instead of adding to it; a count of 0 or less holds
  // nothing.
  holds_[session_id] = held{count, max_wait};
}

std::optional<std::chrono::milliseconds> GCodeControls::TakeHold(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = holds_.find(session_id);
  if (it == holds_.end() || it->second.count <= 0) {
    return std::nullopt;
  }
  const auto wait = it->second.max_wait;
  // The last use removes the entry, so with count 2 the third call passes straight through.
  if (--it->second.count == 0) {
    holds_.erase(it);
  }
  return wait;
}

// Returns true only if the caller went away during the hold. No hold, a hold that ran its time and
// a shutdown all give false.
bool GCodeControls::WaitWhileHeld(const std::string& session_id, const std::function<bool()>& caller_gone,
                                  Controls& controls) {
  auto hold = TakeHold(session_id);
  if (!hold) {
    return false;
  }
  EnterHold(session_id);
  const auto until = std::chrono::steady_clock::now() + *hold;
  bool cancelled = false;
  // Polls because caller_gone can only be asked, not waited on. The check comes before each sleep
  // of 10 ms, so a hold of 25 ms asks at most three times.
  while (std::chrono::steady_clock::now() < until) {
    if (caller_gone()) {
      cancelled = true;
      break;
    }
    // Sleep returns false once the controls are shut down, which ends the hold early without
    // counting it as cancelled.
    if (!controls.Sleep(std::chrono::milliseconds(10))) {
      break;
    }
  }
  // Counted before LeaveHold, so whoever sees the waiting count drop already finds the
  // cancellation.
  if (cancelled) {
    RecordCancelled(session_id);
  }
  LeaveHold(session_id);
  return cancelled;
}

void GCodeControls::RecordCancelled(const std::string& session_id) {
  std::lock_guard lock(mu_);
  ++cancelled_[session_id];
}

int GCodeControls::CancelledCount(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = cancelled_.find(session_id);
  return it == cancelled_.end() ? 0 : it->second;
}

void GCodeControls::EnterHold(const std::string& session_id) {
  std::lock_guard lock(mu_);
  ++waiting_[session_id];
}

void GCodeControls::LeaveHold(const std::string& session_id) {
  std::lock_guard lock(mu_);
  --waiting_[session_id];
}

int GCodeControls::WaitingCount(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(session_id);
  return it == waiting_.end() ? 0 : it->second;
}

// Names the first feature of the first solid as the blocked one. If the detail lacks it, the label
// "feature" and the position 10 mm stand in, so a reply can be built from a sparse detail too.
Json ChuckJawBlockBody(const ChuckJawBlock& block, const Json& detail) {
  std::string feature = "feature";
  double x = 10;
  const Json solids = detail.value("solids", Json::array());
  if (solids.is_array() && !solids.empty() && solids[0].is_object()) {
    const Json features = solids[0].value("features", Json::array());
    if (features.is_array() && !features.empty() && features[0].is_object()) {
      feature = features[0].value("id", feature);
      if (auto it = features[0].find("x_center"); it != features[0].end() && it->is_number()) {
        x = it->get<double>();
      }
    }
  }
  // The session's own dead zone replaces this default and sets the zone end of both collisions.
  double jaws = 65.0;
  if (auto it = detail.find("chuck_jaw_dead_zone_mm"); it != detail.end() && it->is_number()) {
    jaws = it->get<double>();
  }
  // The overlap is a single point, the feature's centre: with x_center 30 it runs from 30 to 30 in
  // a zone of 0 to 65.
  Json first = {{"id", "chuck-jaw-1"},
                {"kind", "chuck_jaw"},
                {"severity", "error"},
                {"zone_label", "Chuck jaws"},
                {"zone_start_x_mm", 0},
                {"zone_end_x_mm", jaws},
                {"overlap_start_x_mm", x},
                {"overlap_end_x_mm", x},
                {"feature_label", feature},
                {"blocked", true},
                {"m0_pause_injected", false},
                {"message", "feature " + feature + " lies in the chuck jaw zone"},
                {"suggestions",
                 {{{"action", "review"}, {"label", ""}, {"detail", "Check the part against the jaws"}},
                  {{"action", "shift_part"}, {"label", "Shift the part away from the chuck"}, {"detail", ""}}}}};
  // A fixed warning that does not block, so the reply carries both severities.
  Json second = {{"id", "chuck-jaw-2"},
                 {"kind", "chuck_jaw"},
                 {"severity", "warning"},
                 {"zone_label", "Chuck jaws"},
                 {"zone_start_x_mm", 0},
                 {"zone_end_x_mm", jaws},
                 {"overlap_start_x_mm", 0},
                 {"overlap_end_x_mm", 5},
                 {"feature_label", "end cut"},
                 {"blocked", false},
                 {"m0_pause_injected", false},
                 {"message", "end cut runs into the chuck jaw zone"},
                 {"suggestions",
                  {{{"action", "extend_stock"}, {"label", "Add 40 mm of stock"}, {"delta_mm", 40}}}}};
  return {{"error", block.message},
          {"code", kChuckJawBlockedCode},
          {"error_type", "CHUCK_JAW_COLLISION_BLOCKED"},
          {"keep_out_collisions", {first, second}}};
}

}  // namespace spindrake::standin
