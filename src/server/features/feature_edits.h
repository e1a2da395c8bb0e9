#pragma once

// How the feature edits answer a failed engine call.

#include <string>

#include "base/error.h"

namespace spindrake::server {

struct EditFailure {
  int status = 502;
  std::string text;
};

// An engine refusal (status 400 to 599) keeps its status and message; a
// failure without an engine record whose text names "(400)", "(403)" or
// "(404)" (tested in that order) answers that status with the text;
// anything else is 502 with the error's text.
EditFailure batchFeatureEditFailure(const base::Error& err);

}  // namespace spindrake::server
