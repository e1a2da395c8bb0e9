#pragma once

// The reply of a parametric part generation, shaped for the browser.

#include <string>

namespace spindrake::vexoapi {

struct ParametricGenerateResponse {
  std::string Body;
  std::string ContentType;
  std::string ContentDisposition;  // empty when the reply is no download
};

}  // namespace spindrake::vexoapi
