#pragma once

// Page data shaped as the handlers build it: a session with a few solids,
// recent sessions with metadata, and a way to put one text into every
// field that comes from outside (file names, solid names, settings values,
// metadata).

#include <string>

#include "base/json.h"

namespace spindrake::server::testing {

// A full view-model of the start page and session pages, every outside
// text set to `text`.
base::Json fullPageData(const std::string& text);

}  // namespace spindrake::server::testing
