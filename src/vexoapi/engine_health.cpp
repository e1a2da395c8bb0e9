/*
 * Copies the engine's health record to and from a JSON object under one set of key names, so a key
 * added to the writer needs its twin in the reader.
 */
#include "vexoapi/engine_health.h"

#include "vexoapi/engine_decode.h"

namespace spindrake::vexoapi {

base::Json EngineHealthToJSON(const EngineHealth& h) {
  base::Json j = base::Json::object();
  j["status"] = h.Status;
  j["service"] = h.Service;
  j["version"] = h.Version;
  if (!h.Commit.empty()) {
    j["commit"] = h.Commit;
  }
  if (!h.ShortCommit.empty()) {
    j["short_commit"] = h.ShortCommit;
  }
  if (!h.BuildDate.empty()) {
    j["build_date"] = h.BuildDate;
  }
  return j;
}

base::Result<EngineHealth> EngineHealthFromJSON(const base::Json& j) {
  namespace d = engine_decode;
  EngineHealth h;
  // The braced list runs every read before the loop looks at a result, so the d::String calls also
  // run when j is not an object. The first failure in list order is returned.
  for (auto st : {d::RequireObject(j, "engine health"), d::String(j, "status", h.Status),
                  d::String(j, "service", h.Service), d::String(j, "version", h.Version),
                  d::String(j, "commit", h.Commit), d::String(j, "short_commit", h.ShortCommit),
                  d::String(j, "build_date", h.BuildDate)}) {
    if (!st) {
      return base::Fail(st.error());
    }
  }
  return h;
}

}  // namespace spindrake::vexoapi
