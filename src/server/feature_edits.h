#pragma once

// How the feature edits answer a failed engine call.

#include <string>

#include "base/error.h"

namespace spindrake::server {

struct EditFailure {
  int status = 502;
  std::string text;
};

// An engine refusal keeps its status and message; anything else is 502
// with the error's text.
EditFailure featureEditFailure(const base::Error& err);
// As featureEditFailure, but a failure without an engine record whose text
// names "(400)", "(403)" or "(404)" (tested in that order) answers that
// status with the text.
EditFailure batchFeatureEditFailure(const base::Error& err);

}  // namespace spindrake::server
