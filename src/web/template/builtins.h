#pragma once

#include <optional>
#include <string>

#include "web/template/ast.h"

namespace spindrake::web::tmpl::internal {

// An arity error text ("want 2 got 1") for a built-in, if any.
std::optional<std::string> CheckArity(Builtin b, size_t nargs);
// Calls a built-in other than and/or with evaluated arguments.
base::Result<Value> CallBuiltin(Builtin b, Args args);

}  // namespace spindrake::web::tmpl::internal
