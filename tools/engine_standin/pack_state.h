#pragma once

// The stand-in's nesting pack of each session: the options and overrides
// set through pack updates, laid out again on every read from the session's
// solids. Canned and deterministic: pieces go end to end along the stock in
// solid order, grouped by stock profile, a new stick (or sheet) when the
// next one does not fit or is of another profile.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::standin {

class PackState {
 public:
  // The pack of the session whose detail is `detail`, in the engine's JSON
  // shape, with `stick_index` as the active stick (clamped to the sticks).
  base::Json Pack(const std::string& id, const base::Json& detail, long long stick_index) const;

  // Applies a pack update body; an error (nothing changed) for a value the
  // engine refuses.
  base::Status Update(const std::string& id, const base::Json& detail, const base::Json& update);

  // Makes `solid_id` (the first solid when empty) the active solid and packs
  // only the parts of its profile group; an error when no such solid.
  base::Status SelectMatching(const std::string& id, const base::Json& detail, const std::string& solid_id);

  // Takes every part out of the pack and drops manual placements and the
  // active selection; the options stay.
  void Clear(const std::string& id, const base::Json& detail);

  // What the session's pack keeps (options, part overrides, placements,
  // the active group, the sheet outline), for the engine's snapshot; null
  // when nothing was set.
  base::Json Export(const std::string& id) const;
  // Takes back what Export gave (values of the wrong kind are left out).
  void Import(const std::string& id, const base::Json& saved);
  // Drops what the session's pack keeps, as the engine forgets a session.
  void Forget(const std::string& id);

 private:
  struct Part {
    bool enabled = true;
    long long quantity = 1;
  };
  struct Session {
    base::Json options = base::Json::object();  // pack-level keys as last set
    std::map<std::string, Part> parts;          // by solid id
    std::map<long long, base::Json> placements; // manual placements, by entry index
    std::optional<std::string> active_solid;
    base::Json sheet_boundary;  // null: the full sheet
    base::Json sheet_voids;     // null: none
  };

  static base::Json Build(const std::string& id, const Session& s, const base::Json& detail, long long stick_index);

  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;  // guarded by mu_
};

}  // namespace spindrake::standin
