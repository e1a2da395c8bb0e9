/*
 * Stores dies, G-code records and post-processors in maps keyed by id, all behind one mutex. The
 * constructor puts in one built-in die and one built-in post, and later calls add, replace or
 * remove entries. Dies and posts are handed out as copies, so changing a result does not change
 * the store.
 */
#include "engine_standin/feature_state.h"

namespace spindrake::standin {

namespace {

using base::Json;

Json BuiltInDie() {
  return {{"id", "die-builtin-38-100"},
          {"name", "38.1 mm x 100 CLR"},
          {"profile_type", "round"},
          {"tube_size_mm", 38.1},
          {"nominal_clr_mm", 100},
          {"achieved_clr_mm", 101.5},
          {"elongation_factor", 1.02},
          {"springback_const_deg", 1.5},
          {"springback_deg_per_90", 2},
          {"min_clamp_grip_mm", 60},
          {"is_built_in", true},
          {"mandrel_type", "ball"}};
}

Json BuiltInPost() {
  return {{"id", "generic_g94"},
          {"name", "Generic G94"},
          {"description", "Plain G-code for rotary plasma tables"},
          {"api_version", 2},
          {"is_builtin", true},
          {"built_in", true},
          {"file_extension", "nc"},
          {"base_dialect", "generic_g94"},
          {"metadata", {{"id", "generic_g94"}, {"name", "Generic G94"}, {"api_version", 2}}}};
}

// Takes no lock itself, so the caller must hold mu_. The order is that of the id text, which puts
// "die-10" before "die-2"; an empty map gives an empty array.
Json Values(const std::map<std::string, Json>& m) {
  Json out = Json::array();
  for (const auto& [id, v] : m) {
    out.push_back(v);
  }
  return out;
}

}  // namespace

FeatureState::FeatureState() {
  Json die = BuiltInDie();
  dies_.emplace(die["id"].get<std::string>(), die);
  Json post = BuiltInPost();
  posts_.emplace(post["id"].get<std::string>(), post);
}

Json FeatureState::Dies() const {
  std::lock_guard lock(mu_);
  return Values(dies_);
}

std::optional<Json> FeatureState::Die(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = dies_.find(id);
  return it == dies_.end() ? std::nullopt : std::optional(it->second);
}

Json FeatureState::AddDie(Json die) {
  std::lock_guard lock(mu_);
  std::string id;
  do {
    // PutDie may already have taken a generated id: with "die-1" present, the first call here
    // returns "die-2". The counter only rises, so a deleted die's generated id is not handed out
    // again.
    id = "die-" + std::to_string(next_die_++);
  } while (dies_.contains(id));
  // Replaces any id or built-in mark the caller sent along.
  die["id"] = id;
  die["is_built_in"] = false;
  dies_[id] = die;
  return die;
}

// Stores under the given id without comparing it with the id inside the record.
void FeatureState::PutDie(const std::string& id, Json die) {
  std::lock_guard lock(mu_);
  dies_[id] = std::move(die);
}

bool FeatureState::DeleteDie(const std::string& id) {
  std::lock_guard lock(mu_);
  return dies_.erase(id) > 0;
}

void FeatureState::PutGCode(const std::string& id, Json record) {
  std::lock_guard lock(mu_);
  // Replacing a record swaps the pointer, so a reader that still holds the old one keeps it
  // unchanged.
  gcode_[id] = std::make_shared<const Json>(std::move(record));
}

std::shared_ptr<const Json> FeatureState::GCode(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = gcode_.find(id);
  return it == gcode_.end() ? nullptr : it->second;
}

Json FeatureState::Posts() const {
  std::lock_guard lock(mu_);
  return Values(posts_);
}

std::optional<Json> FeatureState::Post(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = posts_.find(id);
  return it == posts_.end() ? std::nullopt : std::optional(it->second);
}

void FeatureState::PutPost(const std::string& id, Json record) {
  std::lock_guard lock(mu_);
  posts_[id] = std::move(record);
}

// Built-in entries can be deleted like others; false means the id was unknown.
bool FeatureState::DeletePost(const std::string& id) {
  std::lock_guard lock(mu_);
  return posts_.erase(id) > 0;
}

}  // namespace spindrake::standin
