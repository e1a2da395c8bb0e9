#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace spindrake::app {

// The application's error sink: a context tag ("area:step") and the error.
using ErrorFunc = std::function<void(std::string_view tag, const base::Error& err)>;

// Reports err under `tag` through `sink`, when both are set.
inline void reportTo(const ErrorFunc& sink, std::string_view tag, const base::Error& err) {
  if (sink && !err.empty()) {
    sink(tag, err);
  }
}

}  // namespace spindrake::app
