#pragma once

// What the stand-in keeps for the feature, bender-die, G-code and
// post-processor routes: the engine's own dies, stored G-code records and
// post-processors. Canned and deterministic; safe to use from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace spindrake::standin {

class FeatureState {
 public:
  FeatureState();

  // Bender dies, by id, in the engine's JSON shape.
  base::Json Dies() const;  // an array, by id
  std::optional<base::Json> Die(const std::string& id) const;
  // Adds a die under a fresh id and returns it.
  base::Json AddDie(base::Json die);
  void PutDie(const std::string& id, base::Json die);
  bool DeleteDie(const std::string& id);

  // Stored G-code records (GCodeRecordDetail JSON), by G-code id; handed
  // out shared, since a record carries the whole settings.
  void PutGCode(const std::string& id, base::Json record);
  std::shared_ptr<const base::Json> GCode(const std::string& id) const;

  // Post-processor records, by id.
  base::Json Posts() const;  // an array, by id
  std::optional<base::Json> Post(const std::string& id) const;
  void PutPost(const std::string& id, base::Json record);
  bool DeletePost(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::Json> dies_;   // guarded by mu_
  int next_die_ = 1;                         // guarded by mu_
  std::map<std::string, std::shared_ptr<const base::Json>> gcode_;  // guarded by mu_
  std::map<std::string, base::Json> posts_;  // guarded by mu_
};

}  // namespace spindrake::standin
