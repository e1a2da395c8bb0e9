#pragma once

// Several errors carried as one: its text is theirs on separate lines, and
// each one stays reachable by class through IsAny or JoinedErrors().

#include <optional>
#include <vector>

#include "base/error.h"

namespace spindrake::base {

struct JoinedErrorList {
  std::vector<Error> errors;
};

// No error for an empty list; the error itself for a list of one.
std::optional<Error> JoinErrors(std::vector<Error> errors);

// The errors joined into `err`, or `err` alone when it is no joined error.
std::vector<Error> JoinedErrors(const Error& err);

// Is(err, cls), or Is of any error joined into err (at any depth).
bool IsAny(const Error& err, const ErrorClass& cls);

}  // namespace spindrake::base
