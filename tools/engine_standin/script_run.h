#pragma once

// A post-processor run with a wall-clock limit. The count hook cannot stop
// everything a script can do (Lua runs no hooks inside __gc finalizers, and
// one pattern match is a single C call), so the whole run, load and every
// program, happens in a child process that is killed when the time is up.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine_standin/lua_post.h"
#include "engine_standin/post_program.h"

namespace spindrake::standin {

struct PostRun {
  base::Json header;                  // the script's post table
  std::vector<std::string> programs;  // one per job, in order
};

// Loads `source` as post `name` and writes one program per job. A script
// that runs past `limit` is ended and fails with a message saying so.
ScriptResult<PostRun> RunPost(std::string_view source, const std::string& name, const std::vector<ProgramJob>& jobs,
                              std::chrono::milliseconds limit = kScriptTimeLimit, LuaLimits limits = {});

}  // namespace spindrake::standin
