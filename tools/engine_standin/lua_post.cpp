/*
 * Runs a Lua post script inside limits on memory, instructions and output, and collects the
 * program lines it emits. Load creates the interpreter, runs the script once in a reduced set of
 * globals and records its post table and function names. SetShared then installs the settings,
 * options and stock tables, and Call runs one hook with a ctx holding them and the emit helpers.
 * Helpers find the output, state and probe writer through the Impl pointer kept in the Lua state.
 * Budgets add up over several calls until ResetBudget, and Lua errors are caught by lua_pcall and
 * become a ScriptFailure.
 */
#include "engine_standin/lua_post.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace spindrake::standin {

using base::Json;

// The interpreter's allocator and extra space both hold this struct's address, so it must not move
// while L is open; LuaPost keeps it on the heap for that.
struct LuaPost::Impl {
  LuaLimits limits;
  std::size_t used = 0;        // bytes the allocator handed out
  std::int64_t executed = 0;   // instructions since the last reset
  bool budget_spent = false;
  std::size_t written = 0;     // output bytes since the last reset
  // While the engine builds a ctx it may use a little past the cap, so that
  // a script that filled its memory fails in its own code, not in ours.
  bool engine_side = false;
  lua_State* L = nullptr;
  // Registry references. LUA_NOREF means not set yet, which PushRef turns into an empty table.
  int env = LUA_NOREF;
  int settings = LUA_NOREF;
  int options = LUA_NOREF;
  int stock = LUA_NOREF;
  // Set while a hook runs.
  std::vector<std::string>* out = nullptr;
  Json* state = nullptr;
  const ProbeWriter* probes = nullptr;
  // The lines of a probing helper that follow its probe moves.
  std::vector<std::string> probe_zero;
  // Kept here rather than in ProbeFn's frame because a Lua error may jump past that frame without
  // running destructors.
  std::vector<std::string> probe_after;

  // lua_close frees its blocks through Allocate, which still needs limits and used; a destructor
  // body runs before the members go.
  ~Impl() {
    if (L != nullptr) {
      lua_close(L);
    }
  }
};

namespace {

// Instructions between two budget checks. A larger step costs less time but lets a script run
// further past its budget before it is stopped.
constexpr int kHookEvery = 1000;
// Bounds the recursion of PushJSON and ToJSON; a Lua table that contains itself ends in null at
// this depth instead of recursing forever.
constexpr int kMaxDepth = 32;
constexpr std::size_t kEngineHeadroom = std::size_t{4} << 20;

// Base functions a post may use; nothing that reaches files, processes,
// the environment or other chunks.
constexpr const char* kAllowedGlobals[] = {
    "string", "math",  "table", "utf8",     "pairs",    "ipairs",       "next",         "tostring",
    "tonumber", "type", "select", "error",  "assert",   "pcall",        "xpcall",       "rawequal",
    "rawget",  "rawlen", "setmetatable", "getmetatable",
};

// The engine's number helpers, as scripts call them (sd.fmt, sd.round, sd.clamp).
constexpr const char* kNumberHelpers = R"lua(
local sd = {}
function sd.round(v, decimals)
  local m = 10 ^ (decimals or 0)
  return math.floor((v or 0) * m + 0.5) / m
end
function sd.fmt(v, decimals)
  local s = string.format("%." .. (decimals or 3) .. "f", v or 0)
  if s:find("%.") then
    s = s:gsub("0+$", ""):gsub("%.$", "")
  end
  if s == "-0" then
    s = "0"
  end
  return s
end
function sd.clamp(v, lo, hi)
  if v < lo then
    return lo
  end
  if v > hi then
    return hi
  end
  return v
end
return sd
)lua";

// The extra space holds a pointer to the Impl, which Load writes before any hook or helper can
// run.
LuaPost::Impl* ImplOf(lua_State* L) { return *static_cast<LuaPost::Impl**>(lua_getextraspace(L)); }

// Lua's allocator callback. Returning null makes Lua collect garbage and try again, then raise
// LUA_ERRMEM. With a cap of 100 and 90 used, growing a block from 20 to 30 fits exactly, while
// growing it to 40 would need 110 and is refused.
void* Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* m = static_cast<LuaPost::Impl*>(ud);
  // For a new block Lua passes a type tag in osize, not a size, so it must not be counted.
  const std::size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    m->used -= old;
    std::free(ptr);
    return nullptr;
  }
  const std::size_t cap = m->limits.memory_bytes + (m->engine_side ? kEngineHeadroom : 0);
  // Just growth is tested against the cap. Shrinking has to go through even when used lies above
  // the cap, as it can once engine_side is switched off again.
  if (nsize > old && m->used + (nsize - old) > cap) {
    return nullptr;
  }
  void* p = std::realloc(ptr, nsize);
  if (p != nullptr) {
    m->used = m->used - old + nsize;
  }
  return p;
}

// Called by Lua after every kHookEvery instructions. With a budget of 2500 it passes at 1000 and
// 2000 and raises the error at 3000, so a script can overrun by less than one step.
void CountHook(lua_State* L, lua_Debug* ar) {
  LuaPost::Impl* m = ImplOf(L);
  m->executed += m->budget_spent ? 1 : kHookEvery;
  if (m->executed <= m->limits.instructions) {
    return;
  }
  // From here on every instruction fails, so a script that catches the
  // error with pcall cannot run on.
  if (!m->budget_spent) {
    m->budget_spent = true;
    lua_sethook(L, CountHook, LUA_MASKCOUNT, 1);
  }
  // The message gets the same name.lua:line: prefix as Lua's own errors, so FailureOf can take the
  // line from it.
  lua_getinfo(L, "Sl", ar);
  lua_pushfstring(L, "%s:%d: the script ran past its budget of %I instructions", ar->short_src, ar->currentline,
                  static_cast<lua_Integer>(m->limits.instructions));
  lua_error(L);
}

// Leaves exactly one value on the stack, nil for null or for nesting past kMaxDepth. A nil stored
// in a table leaves the key absent, so a null member looks like a missing one to the script.
// Allocation can raise a Lua error here, so callers run it under lua_pcall.
void PushJSON(lua_State* L, const Json& v, int depth) {
  if (depth > kMaxDepth) {
    lua_pushnil(L);
    return;
  }
  switch (v.type()) {
    case Json::value_t::boolean:
      lua_pushboolean(L, v.get<bool>() ? 1 : 0);
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      lua_pushinteger(L, static_cast<lua_Integer>(v.get<std::int64_t>()));
      return;
    case Json::value_t::number_float:
      lua_pushnumber(L, v.get<double>());
      return;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case Json::value_t::array: {
      lua_createtable(L, static_cast<int>(v.size()), 0);
      lua_Integer i = 1;
      for (const Json& e : v) {
        PushJSON(L, e, depth + 1);
        lua_rawseti(L, -2, i++);
      }
      return;
    }
    case Json::value_t::object:
      lua_createtable(L, 0, static_cast<int>(v.size()));
      for (const auto& [k, e] : v.items()) {
        PushJSON(L, e, depth + 1);
        lua_setfield(L, -2, k.c_str());
      }
      return;
    default:
      lua_pushnil(L);
  }
}

// The value at `idx` as JSON: tables with keys 1..n only become arrays;
// functions and other Lua-only values are left out (null).
Json ToJSON(lua_State* L, int idx, int depth) {
  // The pushes below would shift a relative index such as -1, so it is made absolute first.
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) != 0;
    case LUA_TNUMBER: {
      if (lua_isinteger(L, idx) != 0) {
        return static_cast<std::int64_t>(lua_tointeger(L, idx));
      }
      const double d = lua_tonumber(L, idx);
      // JSON has no form for infinity or NaN, so these become null.
      return std::isfinite(d) ? Json(d) : Json();
    }
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      return std::string(s, n);
    }
    case LUA_TTABLE:
      break;
    default:
      return nullptr;
  }
  if (depth > kMaxDepth) {
    return nullptr;
  }
  // A table is an array when its length equals its number of keys: {10, 20} has 2 and 2. {10, x=1}
  // has 1 and 2, so it becomes an object with x alone, since keys that are not text are dropped.
  // An empty table becomes an empty object.
  const lua_Unsigned n = lua_rawlen(L, idx);
  std::size_t keys = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    ++keys;
    lua_pop(L, 1);
  }
  if (n > 0 && keys == n) {
    Json arr = Json::array();
    for (lua_Unsigned i = 1; i <= n; ++i) {
      lua_rawgeti(L, idx, static_cast<lua_Integer>(i));
      arr.push_back(ToJSON(L, -1, depth + 1));
      lua_pop(L, 1);
    }
    return arr;
  }
  Json obj = Json::object();
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    // The key's type is tested before lua_tostring because converting a number key in place would
    // confuse lua_next.
    if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) != LUA_TFUNCTION) {
      obj[lua_tostring(L, -2)] = ToJSON(L, -1, depth + 1);
    }
    lua_pop(L, 1);
  }
  return obj;
}

// Splits a failure message "name.lua:12: text" into its line and text.
ScriptFailure FailureOf(std::string_view message, const std::string& name) {
  ScriptFailure f;
  const std::string prefix = name + ".lua:";
  if (message.starts_with(prefix)) {
    std::string_view rest = message.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      ++digits;
    }
    if (digits > 0 && digits < 9 && digits < rest.size() && rest[digits] == ':') {
      f.line = std::atoi(std::string(rest.substr(0, digits)).c_str());
      rest.remove_prefix(digits + 1);
      if (rest.starts_with(' ')) {
        rest.remove_prefix(1);
      }
      f.message = std::string(rest);
      return f;
    }
  }
  f.message = std::string(message);
  return f;
}

// Takes the error object off the stack. Memory errors get a text of their own, with the limit
// shifted to MiB, so 67108864 bytes reads as 64.
ScriptFailure PopFailure(lua_State* L, int status, const std::string& name) {
  if (status == LUA_ERRMEM) {
    lua_pop(L, 1);
    return ScriptFailure{fmt::format("the script needs more than its {} MiB of memory",
                                     ImplOf(L)->limits.memory_bytes >> 20),
                         0};
  }
  std::string message = "error object is not a string";
  // A script may raise a table or another value, for which lua_tostring gives null; the default
  // text then stands.
  if (const char* s = lua_tostring(L, -1); s != nullptr) {
    message = s;
  }
  lua_pop(L, 1);
  return FailureOf(message, name);
}

// Adds the lines of `text` to the program; false once the program would
// pass its cap (nothing more is added then).
bool AppendLines(LuaPost::Impl& m, std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      // The extra byte stands for the newline. "G0 X1\r\n\nM5" adds two lines and counts 6 + 3 =
      // 9, as blank lines are dropped. A line that breaks the cap stays counted, so later lines
      // are refused as well until ResetBudget.
      m.written += line.size() + 1;
      if (m.written > m.limits.output_bytes) {
        return false;
      }
      m.out->emplace_back(line);
    }
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  return true;
}

int TooLong(lua_State* L) {
  return luaL_error(L, "the program is longer than %I bytes",
                    static_cast<lua_Integer>(ImplOf(L)->limits.output_bytes));
}

int Emit(lua_State* L) {
  // The type is compared directly because lua_isstring would also accept numbers.
  if (lua_type(L, 1) != LUA_TSTRING) {
    return luaL_error(L, "emit takes a line of text, got %s", luaL_typename(L, 1));
  }
  std::size_t n = 0;
  const char* s = lua_tolstring(L, 1, &n);
  return AppendLines(*ImplOf(L), std::string_view(s, n)) ? 0 : TooLong(L);
}

int EmitLines(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, 1));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, 1, i);
    if (lua_type(L, -1) != LUA_TSTRING) {
      return luaL_error(L, "emit_lines takes a list of text lines, entry %I is %s", i, luaL_typename(L, -1));
    }
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (!AppendLines(*ImplOf(L), std::string_view(s, len))) {
      return TooLong(L);
    }
    lua_pop(L, 1);
  }
  return 0;
}

// Writes straight into the caller's state, so a value set before a hook fails remains. A missing
// second argument is stored as null.
int SetState(lua_State* L) {
  const char* key = luaL_checkstring(L, 1);
  (*ImplOf(L)->state)[key] = ToJSON(L, 2, 0);
  return 0;
}

// Named arrays because a string literal cannot be a template argument; each gives ProbeFn its own
// plain function pointer, and Kind can be compared by address.
constexpr char kExplicit[] = "explicit";
constexpr char kEdgeStart[] = "edge_start";
constexpr char kFireControl[] = "firecontrol";
constexpr char kRawZero[] = "raw_zero";

// Where the ctx of the hook that runs is kept, for a helper that calls a
// script's follow-up hook with it.
constexpr const char* kCurrentCtx = "spindrake.ctx";

void PushRef(lua_State* L, int ref);

// Pushes the script's global `name` without running any of its code (a
// script may give its globals a metatable).
int PushGlobalRaw(lua_State* L, const char* name);

// Emits one probing sequence in fixed order: the probe moves, then the zeroing lines or the
// script's own follow-up, then the closing lines. The follow-up hook is looked up for the explicit
// kind alone, and where it exists it replaces the zeroing lines.
template <const char* Kind>
int ProbeFn(lua_State* L) {
  bool fits = true;
  {
    // Nothing of ours may be alive when an error unwinds past this frame:
    // the lines written after the probe wait in the impl.
    LuaPost::Impl& m = *ImplOf(L);
    ProbeLines lines = m.probes->Probe(Kind);
    for (const std::string& line : lines.probe) {
      fits = fits && AppendLines(m, line);
    }
    m.probe_zero = std::move(lines.zero);
    m.probe_after = std::move(lines.after);
  }
  if (!fits) {
    return TooLong(L);
  }
  // A script that zeroes Z its own way after a probe says so in its
  // on_post_explicit_probe, which runs with the ctx of the hook that probed.
  if (Kind == kExplicit && PushGlobalRaw(L, "on_post_explicit_probe") == LUA_TFUNCTION) {
    lua_getfield(L, LUA_REGISTRYINDEX, kCurrentCtx);
    lua_call(L, 1, 0);
  } else {
    // For the explicit kind PushGlobalRaw left a value that is not a function on the stack; for
    // the others nothing was pushed.
    lua_pop(L, Kind == kExplicit ? 1 : 0);
    LuaPost::Impl& m = *ImplOf(L);
    for (const std::string& line : m.probe_zero) {
      fits = fits && AppendLines(m, line);
    }
  }
  LuaPost::Impl& m = *ImplOf(L);
  for (const std::string& line : m.probe_after) {
    fits = fits && AppendLines(m, line);
  }
  m.probe_zero.clear();
  m.probe_after.clear();
  return fits ? 0 : TooLong(L);
}

// Pushing an empty table for an unset reference lets a script index ctx.settings even when
// SetShared has not run.
void PushRef(lua_State* L, int ref) {
  if (ref == LUA_NOREF) {
    lua_newtable(L);
  } else {
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  }
}

int PushGlobalRaw(lua_State* L, const char* name) {
  PushRef(L, ImplOf(L)->env);
  lua_pushstring(L, name);
  const int type = lua_rawget(L, -2);
  // Drops the globals table from beneath the value, so the net effect is one pushed value.
  lua_remove(L, -2);
  return type;
}

// Carries the arguments through lua_pcall as a light userdata pointer. It may live on the caller's
// stack because the call ends before that frame does.
struct SharedTables {
  const Json* values[3];
  int* refs[3];
};

// Protected: replaces the shared ctx tables.
int ReplaceShared(lua_State* L) {
  auto* t = static_cast<SharedTables*>(lua_touserdata(L, 1));
  for (int i = 0; i < 3; ++i) {
    if (*t->refs[i] != LUA_NOREF) {
      // The reference is freed and marked unset before the new table is built. If PushJSON then
      // runs out of memory, the ctx gets an empty table instead of a slot that Lua may have given
      // to something else.
      luaL_unref(L, LUA_REGISTRYINDEX, *t->refs[i]);
      *t->refs[i] = LUA_NOREF;
    }
    PushJSON(L, t->values[i]->is_object() ? *t->values[i] : Json::object(), 0);
    *t->refs[i] = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  return 0;
}

struct HookCall {
  std::string_view hook;
  const Json* fields;
};

// Protected: builds the ctx and calls the hook; leaves its one result.
int RunHook(lua_State* L) {
  const auto* call = static_cast<const HookCall*>(lua_touserdata(L, 1));
  LuaPost::Impl& m = *ImplOf(L);
  // Opens the headroom while the ctx is built. It must be off again before lua_call, or the script
  // itself could use the extra memory.
  m.engine_side = true;
  PushRef(L, m.env);
  lua_pushlstring(L, call->hook.data(), call->hook.size());
  lua_rawget(L, -2);
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    m.engine_side = false;
    // The view need not end in a zero byte; pushing it gives a terminated copy for the message.
    lua_pushlstring(L, call->hook.data(), call->hook.size());
    return luaL_error(L, "the script defines no %s", lua_tostring(L, -1));
  }
  // A fresh ctx per call, so one hook cannot leave values for the next.
  PushJSON(L, call->fields->is_object() ? *call->fields : Json::object(), 0);
  // Set after the fields, so a field of the same name is replaced. The ctx refers to the tables
  // SetShared built instead of copying them for each hook.
  for (auto [key, ref] : {std::pair{"settings", m.settings}, std::pair{"options", m.options},
                          std::pair{"stock", m.stock}}) {
    PushRef(L, ref);
    lua_setfield(L, -2, key);
  }
  for (auto [key, fn] : {std::pair{"emit", &Emit}, std::pair{"emit_lines", &EmitLines},
                         std::pair{"set_state", &SetState}, std::pair{"emit_explicit_probe", &ProbeFn<kExplicit>},
                         std::pair{"emit_edge_start_move", &ProbeFn<kEdgeStart>},
                         std::pair{"emit_firecontrol_probe", &ProbeFn<kFireControl>},
                         std::pair{"emit_raw_probe_zero", &ProbeFn<kRawZero>}}) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, key);
  }
  // Keeps the ctx in the registry for ProbeFn; the next hook overwrites it.
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, kCurrentCtx);
  m.engine_side = false;
  lua_call(L, 1, 1);
  return 1;
}

}  // namespace

LuaPost::LuaPost(std::string name, LuaLimits limits) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
}

LuaPost::~LuaPost() = default;

ScriptResult<std::unique_ptr<LuaPost>> LuaPost::Load(std::string_view source, std::string name, LuaLimits limits) {
  std::unique_ptr<LuaPost> post(new LuaPost(std::move(name), limits));
  Impl& m = *post->impl_;
  // The allocator is in force from the first block on, so the interpreter and its libraries count
  // towards the script's memory.
  m.L = lua_newstate(Allocate, &m);
  if (m.L == nullptr) {
    return std::unexpected(ScriptFailure{"the script's interpreter could not be created", 0});
  }
  lua_State* L = m.L;
  *static_cast<Impl**>(lua_getextraspace(L)) = &m;
  lua_sethook(L, CountHook, LUA_MASKCOUNT, kHookEvery);

  // The libraries open unprotected: running out of memory this early is an
  // engine fault, not the script's.
  struct Library {
    const char* name;
    lua_CFunction open;
  };
  for (const Library& lib : {Library{"_G", luaopen_base}, Library{LUA_STRLIBNAME, luaopen_string},
                             Library{LUA_MATHLIBNAME, luaopen_math}, Library{LUA_TABLIBNAME, luaopen_table},
                             Library{LUA_UTF8LIBNAME, luaopen_utf8}}) {
    luaL_requiref(L, lib.name, lib.open, 1);
    lua_pop(L, 1);
  }
  // Same script, same program: no random numbers; no bytecode out.
  lua_getglobal(L, LUA_MATHLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "random");
  lua_pushnil(L);
  lua_setfield(L, -2, "randomseed");
  lua_pop(L, 1);
  lua_getglobal(L, LUA_STRLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");
  lua_pop(L, 1);

  // The script sees this table instead of the real globals, so a name outside kAllowedGlobals,
  // such as load or print, is nil to it.
  lua_newtable(L);  // the script's globals
  for (const char* g : kAllowedGlobals) {
    lua_getglobal(L, g);
    lua_setfield(L, -2, g);
  }
  // The helpers are compiled and run first so that sd exists before the script's own code.
  // sd.fmt(2.5) makes 2.500 and trims it to 2.5; sd.fmt(-0.0001) goes from -0.000 to -0 to 0.
  if (luaL_loadbufferx(L, kNumberHelpers, std::strlen(kNumberHelpers), "=sd", "t") != LUA_OK) {
    return std::unexpected(PopFailure(L, LUA_ERRSYNTAX, post->name_));
  }
  lua_pushvalue(L, -2);
  // A loaded chunk's first upvalue is its _ENV. Replacing it here, and again for the script below,
  // makes global names resolve in the new table.
  lua_setupvalue(L, -2, 1);
  if (int st = lua_pcall(L, 0, 1, 0); st != LUA_OK) {
    return std::unexpected(PopFailure(L, st, post->name_));
  }
  lua_setfield(L, -2, "sd");
  m.env = luaL_ref(L, LUA_REGISTRYINDEX);

  // The leading = tells Lua to use the rest as the source name unchanged, which gives errors the
  // prefix FailureOf looks for.
  const std::string chunk = "=" + post->name_ + ".lua";
  // Text only: precompiled chunks could break the interpreter's checks.
  if (int st = luaL_loadbufferx(L, source.data(), source.size(), chunk.c_str(), "t"); st != LUA_OK) {
    return std::unexpected(PopFailure(L, st, post->name_));
  }
  PushRef(L, m.env);
  lua_setupvalue(L, -2, 1);
  // Running the chunk defines the script's hooks and post table. It counts against the same
  // instruction budget, which is why ResetBudget follows at the end.
  if (int st = lua_pcall(L, 0, 0, 0); st != LUA_OK) {
    return std::unexpected(PopFailure(L, st, post->name_));
  }
  PushRef(L, m.env);
  lua_getfield(L, -1, "post");
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 2);
    return std::unexpected(ScriptFailure{"the script defines no post table", 0});
  }
  post->header_ = ToJSON(L, -1, 0);
  // A post table that is a plain list converts to an array; it is replaced so that header_ is an
  // object in every case.
  if (!post->header_.is_object()) {
    post->header_ = Json::object();
  }
  lua_pop(L, 1);
  // Has answers from this snapshot. A function that a hook defines later is not in it, although
  // Call would find it.
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TFUNCTION) {
      post->hooks_.insert(lua_tostring(L, -2));
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  post->ResetBudget();
  return post;
}

bool LuaPost::Has(std::string_view hook) const { return hooks_.contains(std::string(hook)); }

// Runs under lua_pcall because building the tables may exhaust memory, and an unprotected Lua
// error would abort the process.
void LuaPost::SetShared(const Json& settings, const Json& options, const Json& stock) {
  lua_State* L = impl_->L;
  SharedTables t{{&settings, &options, &stock}, {&impl_->settings, &impl_->options, &impl_->stock}};
  impl_->engine_side = true;
  lua_pushcfunction(L, ReplaceShared);
  lua_pushlightuserdata(L, &t);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    lua_pop(L, 1);  // the tables stay as they were; a ctx then sees fewer values
  }
  impl_->engine_side = false;
}

// Installing the hook again matters as much as the counters: after an overrun it fires on each
// instruction, and this restores the normal step. Memory in use is not reset.
void LuaPost::ResetBudget() {
  impl_->executed = 0;
  impl_->written = 0;
  impl_->budget_spent = false;
  lua_sethook(impl_->L, CountHook, LUA_MASKCOUNT, kHookEvery);
}

// Runs one hook. The result decides the outcome: nil gives nothing, text is handed back without
// being added to out, a list is added to out line by line, and a table without list entries
// becomes the state. Any other type is a failure. Lines written before a failure stay in out.
ScriptResult<LuaPost::HookOutcome> LuaPost::Call(std::string_view hook, const Json& fields, const ProbeWriter& probes,
                                                  std::vector<std::string>& out, Json& state) {
  Impl& m = *impl_;
  lua_State* L = m.L;
  m.out = &out;
  m.state = &state;
  m.probes = &probes;
  const int top = lua_gettop(L);
  HookCall call{hook, &fields};
  lua_pushcfunction(L, RunHook);
  lua_pushlightuserdata(L, &call);
  const int status = lua_pcall(L, 1, 1, 0);
  // RunHook may have failed while building the ctx, before it switched this off itself.
  m.engine_side = false;
  if (status != LUA_OK) {
    ScriptFailure f = PopFailure(L, status, name_);
    lua_settop(L, top);
    return std::unexpected(std::move(f));
  }
  HookOutcome outcome;
  const int ret = lua_gettop(L);
  switch (lua_type(L, ret)) {
    case LUA_TNIL:
      break;
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, ret, &n);
      outcome.text.assign(s, n);
      outcome.returned_text = true;
      break;
    }
    case LUA_TTABLE: {
      const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, ret));
      for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, ret, i);
        if (lua_type(L, -1) != LUA_TSTRING) {
          // Formatted before lua_settop, while the offending value is still on the stack.
          ScriptFailure f{fmt::format("{} returned a list holding a {}", hook, luaL_typename(L, -1)), 0};
          lua_settop(L, top);
          return std::unexpected(std::move(f));
        }
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        const bool fits = AppendLines(m, std::string_view(s, len));
        lua_pop(L, 1);
        if (!fits) {
          lua_settop(L, top);
          return std::unexpected(ScriptFailure{
              fmt::format("the program is longer than {} bytes", m.limits.output_bytes), 0});
        }
      }
      // {x=1} has length 0 and is read as state. A table with both list entries and named keys is
      // treated as a list, and its named keys are ignored.
      if (n == 0) {
        outcome.state = ToJSON(L, ret, 0);
      }
      break;
    }
    default: {
      ScriptFailure f{fmt::format("{} returned a {}", hook, luaL_typename(L, ret)), 0};
      lua_settop(L, top);
      return std::unexpected(std::move(f));
    }
  }
  // The result has been copied into outcome by now; Lua may free the string once it leaves the
  // stack.
  lua_settop(L, top);
  return outcome;
}

}  // namespace spindrake::standin
