#pragma once

// Roller keep-out zones and the codec tables of the keep-out collision
// records, which session details, settings, G-code replies and packs carry.

#include <string>

#include "vexoapi/api_error.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {

// An axial zone kept clear for the machine's rollers. Its canonical keys are
// camelCase; snake_case and short forms are read too.
struct KeepOutZone {
  double StartXMm = 0;
  double EndXMm = 0;
  std::string Label;  // "Roller" when the engine gives none
};

const codec::RecordSpec<KeepOutZone>& RecordSpecOf(const KeepOutZone*);
// Read by their canonical keys alone; every key is written except an absent
// `delta_mm`.
const codec::RecordSpec<KeepOutResolutionSuggestion>& RecordSpecOf(const KeepOutResolutionSuggestion*);
const codec::RecordSpec<KeepOutCollisionDiagnostic>& RecordSpecOf(const KeepOutCollisionDiagnostic*);

}  // namespace spindrake::vexoapi
