#pragma once

// One deadline for every engine call made to answer one request, however
// many it makes in turn: a page that asks the engine three things of a
// stalled engine answers when the first time-out is spent, not after three.
// The deadline is the context's own (so stores and detached work see it as
// any deadline); it is marked, so that a call it ends reads as the engine's
// time-out ("The CAM engine did not answer within 60 s.").

#include <chrono>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace spindrake::vexoapi {

// `ctx` bounded by `budget` from now, marked as the engine budget; `ctx`
// itself when it already has a deadline. The bound ends with `ctx`'s own
// cancellation (the request's end), or when it fires.
base::Ctx WithEngineBudget(const base::Ctx& ctx, std::chrono::milliseconds budget);

// The engine time-out error when `ctx`'s deadline is an engine budget that
// has passed; `text` is the error's own text.
std::optional<base::Error> EngineBudgetSpent(const base::Ctx& ctx, const std::string& text);

}  // namespace spindrake::vexoapi
