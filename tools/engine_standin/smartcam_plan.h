#pragma once

// The stand-in's Smart CAM: per session, the settings and per-feature
// overrides set through its two change calls and a revision that each change
// raises; the plan is built again on every read from the session's solids
// (and, for a pack plan, its nesting pack). Canned and deterministic: the
// classes, decisions and compensations follow from the feature types and
// the settings by fixed rules, and the 3D loops are the cut previews laid on
// the stock. What the call received is echoed under "received", so that
// tests can see which fields reached the engine.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace spindrake::standin {

struct EngineState;

// Which part of the session a plan read is about.
struct SmartCamScope {
  std::string mode;  // "pack" for a pack plan
  std::optional<long long> stick_index;
  std::optional<long long> part_index;
  std::string solid_id;
};

// The scope from the keys of a query ("mode", "stickIndex", "partIndex",
// "solidID") or of a JSON object (the protocol's scope message).
SmartCamScope SmartCamScopeFromQuery(const std::string& query);
SmartCamScope SmartCamScopeFromJSON(const base::Json& scope);

// A protocol change request (its JSON) in the session API's keys: tri-state
// wrappers unwrapped, the execution mode under "executionMode", an override
// taken out of its "override" object.
base::Json SmartCamSettingsChangeFromGRPC(const base::Json& request);
base::Json SmartCamOverrideChangeFromGRPC(const base::Json& request);

class SmartCamState {
 public:
  // Applies the keys it knows of a settings change; raises the revision.
  void PatchSettings(const std::string& id, const base::Json& change);
  // Keeps a per-feature override (revert, confirmed class); raises the
  // revision. `default_solid` names the solid when the change does not.
  void ApplyOverride(const std::string& id, const base::Json& change, const std::string& default_solid);

  // The plan of the session whose detail is `detail`; `pack` is its pack
  // (the engine's JSON) and is read only for a pack plan.
  base::Json Plan(const std::string& id, const base::Json& detail, const base::Json& pack,
                  const SmartCamScope& scope, base::Json received) const;

  // What the session keeps, for the engine's snapshot (null when nothing
  // was changed), and taking it back on hydrate.
  base::Json Export(const std::string& id) const;
  void Import(const std::string& id, const base::Json& saved);
  void Forget(const std::string& id);

 private:
  struct Session {
    base::Json settings = base::Json::object();     // keys as last set
    long long revision = 1;
    std::map<std::string, base::Json> overrides;  // by solid id and feature id
  };

  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;  // guarded by mu_
};

// The solid an override that names none is about: the session's first.
std::string SmartCamDefaultSolid(const EngineState& st, const std::string& id);

// The plan of a live session of `st`, with `received` echoed.
base::Json SmartCamPlanOf(const EngineState& st, const std::string& id, const SmartCamScope& scope,
                          base::Json received);

}  // namespace spindrake::standin
