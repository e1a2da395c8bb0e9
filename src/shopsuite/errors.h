#pragma once
// Errors of a sentinel class with a detail: "<class text>: <detail>".

#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace spindrake::shopsuite {

inline base::Error classError(const base::ErrorClass& cls, std::string_view detail) {
  return base::Error(cls, fmt::format("{}: {}", cls.text, detail));
}

}  // namespace spindrake::shopsuite
