#pragma once

#include "base/error.h"

namespace spindrake::vexoapi {

// Classes of engine-process failures; callers test them with Is() through any wrapping.
inline const base::ErrorClass ErrEngineUnreachable{"spin-drake-engine is not reachable"};
inline const base::ErrorClass ErrEngineServiceMismatch{"a different service is listening on the engine port"};
inline const base::ErrorClass ErrEngineAuthRejected{"VexoServer rejected engine authentication token"};
inline const base::ErrorClass ErrEngineBreakerOpen{
    "spin-drake-engine supervisor circuit breaker open after repeated crashes"};

}  // namespace spindrake::vexoapi
