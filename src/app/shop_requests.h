#pragma once

// What the shop-configuration handlers need of the store's rules without
// reaching the store: how its failures are classed, and the machine
// dialog's advanced settings read from a form or a JSON body.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace spindrake::app {

// The store's error classes, as callers answer them.
enum class ShopErrorClass {
  Validation,
  NotFound,
  BuiltInMachineProfile,
  BuiltInPostProcessor,
  PostProcessorExists,
};
bool IsShopError(const base::Error& err, ShopErrorClass cls);

// A machine profile refused by validation: its message and problems.
struct MachineProblems {
  std::string Message;
  std::vector<std::string> Problems;
};
std::optional<MachineProblems> AsMachineValidationError(const base::Error& err);

// The advanced settings of a machine form (query and body values, body
// first); JSON texts in fields that do not decode are reported to `sink`.
base::Json ParseMachineFormAdvanced(const base::FormValues& form, const ErrorFunc& sink);
// A JSON body's "advanced" object with its keys and values canonicalised;
// null for anything that is not an object.
base::Json NormalizeMachineAdvanced(const base::Json& advanced);

}  // namespace spindrake::app
