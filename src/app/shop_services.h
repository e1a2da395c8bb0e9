#pragma once

// Pieces of the bend, preference and post-processor services that need no
// service: the error records callers recognise, the solid a bend change is
// about, the stock sizes a die is matched by, and the scripting-interface
// documentation of post-processors.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {
struct SessionDetailResponse;
struct SolidDetail;
struct StockDetail;
struct PostProcessorHookDoc;
struct PostProcessorCtxFieldDoc;
}  // namespace spindrake::vexoapi

namespace spindrake::app {

// The engine found a script invalid. Tests as the store's validation class;
// callers that know it answer with both lists.
struct PostProcessorValidationError {
  std::string Message;
  std::vector<std::string> ValidationErrors;
  std::vector<std::string> Warnings;

  // Message, else the errors joined with "; ", else a generic text.
  std::string Text() const;
  base::Error ToError() const;
};

// A post-processor is still named by machines. Tests as the store's
// "already exists" class (a conflict); callers that know it list the machines.
struct PostProcessorConflictError {
  std::string Message;
  std::vector<std::string> ReferencingMachines;

  std::string Text() const;
  base::Error ToError() const;
};

// The version of the scripting interface the list reply announces.
inline constexpr std::int64_t kPostProcessorAPIVersion = 1;

// The documentation tables of the post-processor editor, built afresh.
std::vector<vexoapi::PostProcessorHookDoc> postProcessorHookDocs();
std::vector<vexoapi::PostProcessorCtxFieldDoc> postProcessorCtxFieldDocs();

// The custom post-processor a settings map names ("post_processor_id", then
// "postProcessorId"), trimmed; empty when neither holds a non-blank text.
std::string extractMachinePostProcessorID(const vexoapi::NullableMap<base::Json>& settings);
std::string extractMachinePostProcessorID(const base::Json& settings);

// The named solid, else the first bent or LRA-carded one, else the first.
const vexoapi::SolidDetail* resolveBendTargetSolid(const vexoapi::SessionDetailResponse* detail,
                                                   std::string_view solidID);

// The tube sizes (mm) a die is matched by: the outer diameter of round
// stock, the outer dimensions of rectangular stock, none otherwise.
std::vector<double> extractStockSizesForDieMatch(const vexoapi::StockDetail& stock);

}  // namespace spindrake::app
