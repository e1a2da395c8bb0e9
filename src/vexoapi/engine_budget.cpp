#include "vexoapi/engine_budget.h"

#include "vexoapi/api_error.h"

namespace spindrake::vexoapi {

namespace {

const base::CtxKey kEngineBudgetKey{"engine budget"};

struct EngineBudget {
  base::Clock::time_point deadline;
  std::chrono::milliseconds budget;
};

}  // namespace

base::Ctx WithEngineBudget(const base::Ctx& ctx, std::chrono::milliseconds budget) {
  if (ctx.Deadline() || budget.count() <= 0) {
    return ctx;
  }
  const auto deadline = base::Clock::now() + budget;
  // The cancel function is not needed: the parent's end, or the deadline
  // itself, releases the bound.
  auto [bounded, cancel] = base::Ctx::WithDeadline(ctx, deadline);
  return base::Ctx::WithValue(bounded, kEngineBudgetKey, EngineBudget{deadline, budget});
}

std::optional<base::Error> EngineBudgetSpent(const base::Ctx& ctx, const std::string& text) {
  const auto* b = ctx.Value<EngineBudget>(kEngineBudgetKey);
  const auto deadline = ctx.Deadline();
  // A context derived without the deadline (detached work) keeps the mark
  // but not the bound: it is no budget of its own.
  if (b == nullptr || !deadline || *deadline != b->deadline || base::Clock::now() < b->deadline) {
    return std::nullopt;
  }
  return EngineTimeoutError(b->budget, text, base::ErrDeadlineExceeded);
}

}  // namespace spindrake::vexoapi
