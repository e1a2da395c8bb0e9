#pragma once

// One Lua post-processor script, loaded into a sandbox of its own: only the
// string, math, table and utf8 libraries and a few base functions, a memory
// cap enforced by the allocator, an instruction budget enforced by a count
// hook, and a cap on the program text it may write. A bad script fails with
// a message and a line instead of hanging or exhausting the engine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace spindrake::standin {

// Why a script failed: its own message (without the chunk and line prefix)
// and the line it failed on (0 when the failure has none, such as running
// out of memory).
struct ScriptFailure {
  std::string message;
  int line = 0;
};

struct LuaLimits {
  std::size_t memory_bytes = std::size_t{32} << 20;
  // Per Load, and per program between two ResetBudget calls.
  std::int64_t instructions = 20'000'000;
  std::size_t output_bytes = std::size_t{16} << 20;
};

// How long one run of a script (its load and the programs of one request)
// may take, whatever it does, before it is ended.
inline constexpr std::chrono::milliseconds kScriptTimeLimit{10'000};

template <class T>
using ScriptResult = std::expected<T, ScriptFailure>;

// The lines of one probing helper: the probe moves, the zeroing of Z at
// the surface (which a script's on_post_explicit_probe writes instead, where
// it has one) and what follows (the rise to the pierce height).
struct ProbeLines {
  std::vector<std::string> probe;
  std::vector<std::string> zero;
  std::vector<std::string> after;
};

// What a hook's ctx offers besides its plain fields: the probing helpers,
// whose words depend on the machine, are written by the caller.
class ProbeWriter {
 public:
  virtual ~ProbeWriter() = default;
  // "explicit", "edge_start", "firecontrol" or "raw_zero".
  virtual ProbeLines Probe(std::string_view kind) const = 0;
};

class LuaPost {
 public:
  // Runs the script's top level; `name` ("mach3") names it in messages.
  static ScriptResult<std::unique_ptr<LuaPost>> Load(std::string_view source, std::string name,
                                                     LuaLimits limits = {});
  ~LuaPost();
  LuaPost(const LuaPost&) = delete;
  LuaPost& operator=(const LuaPost&) = delete;

  const std::string& name() const { return name_; }
  // The script's `post` table as JSON (functions left out).
  const base::Json& Header() const { return header_; }
  bool Has(std::string_view hook) const;

  // The tables every ctx shares until the next call of this: "settings",
  // "options" and "stock" (JSON objects).
  void SetShared(const base::Json& settings, const base::Json& options, const base::Json& stock);
  // A fresh instruction and output budget, for the next program.
  void ResetBudget();

  struct HookOutcome {
    // The table the hook returned, as JSON (null for none or a list).
    base::Json state;
    // A text the hook returned as a whole (on_validate's refusal, ...).
    std::string text;
    bool returned_text = false;
  };
  // Calls `hook` (which must exist) with a ctx of `fields` plus the shared
  // tables and helpers; every line the hook emits or returns is appended
  // to `out`, and set_state values land in `state`.
  ScriptResult<HookOutcome> Call(std::string_view hook, const base::Json& fields, const ProbeWriter& probes,
                                 std::vector<std::string>& out, base::Json& state);

  struct Impl;

 private:
  LuaPost(std::string name, LuaLimits limits);
  std::string name_;
  base::Json header_;
  std::set<std::string> hooks_;  // the global functions the script defined
  std::unique_ptr<Impl> impl_;
};

}  // namespace spindrake::standin
