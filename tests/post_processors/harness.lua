-- Test harness for the built-in Lua post-processors. The application never
-- runs Lua; the CAM engine does. This stands in for the engine's side of
-- the hook interface: it loads each script in a sandbox, gives its hooks a
-- context that refuses undocumented fields and undeclared options, calls
-- the preamble, pierce, torch-off and program-end hooks, and checks the
-- codes each controller family needs. Moves and arcs are the engine's.
--   lua5.4 harness.lua <post_processors dir>

local dir = arg[1] or "post_processors"

local common_hooks = {
  "on_capabilities", "on_preamble", "on_pierce", "on_torch_off", "on_footer",
  "on_center_spot", "on_pneumatic_scribe_on", "on_pneumatic_scribe_off",
}

local further_hooks = {
  candcnc_commandcnc = { "on_between_pieces", "on_coaxial_scribe_preamble", "on_coaxial_scribe_touch_off",
    "on_hardware_kerf", "on_thc_lock", "on_thc_unlock" },
  centroid_acorn = { "on_between_pieces", "on_coaxial_scribe_touch_off", "on_thc_lock", "on_thc_unlock",
    "on_validate" },
  edingcnc = { "on_between_pieces", "on_coaxial_scribe_touch_off", "on_hardware_kerf", "on_post_piece_wrap",
    "on_thc_lock", "on_thc_unlock" },
  flashcut = { "on_before_pause", "on_before_scribe_swap", "on_coaxial_scribe_touch_off",
    "on_intra_body_rotary_reset", "on_thc_lock", "on_thc_unlock" },
  generic_g94 = { "on_between_pieces", "on_coaxial_scribe_touch_off", "on_dwell", "on_post_piece_wrap",
    "on_preamble_post_sim", "on_thc_lock", "on_thc_unlock" },
  grblhal = { "on_between_pieces", "on_coaxial_scribe_touch_off", "on_thc_lock", "on_thc_unlock" },
  hypertherm_eia = { "on_dwell", "on_hardware_kerf", "on_pneumatic_scribe_restore", "on_pneumatic_scribe_select",
    "on_thc_lock", "on_thc_unlock", "on_validate" },
  langmuir_firecontrol = { "on_coaxial_scribe_preamble", "on_coaxial_scribe_touch_off", "on_preamble_post_sim",
    "on_thc_lock", "on_thc_unlock", "on_validate" },
  linuxcnc_qtplasmac = { "on_between_pieces", "on_coaxial_scribe_touch_off", "on_hardware_kerf",
    "on_pneumatic_scribe_select", "on_post_pneumatic_scribe", "on_thc_lock", "on_thc_unlock",
    "on_void_arc_ok_ignore", "on_void_arc_ok_restore" },
  mach3 = { "on_between_pieces", "on_hardware_kerf", "on_preamble_post_sim", "on_thc_lock", "on_thc_unlock" },
  mach4_ess = { "on_between_pieces", "on_coaxial_scribe_touch_off", "on_hardware_kerf", "on_piece_start",
    "on_post_explicit_probe", "on_post_piece_wrap", "on_post_safe_z_retract", "on_thc_lock", "on_thc_unlock" },
  masso_g3 = { "on_coaxial_scribe_postamble", "on_coaxial_scribe_preamble", "on_ensure_plasma_tool",
    "on_pneumatic_scribe_restore", "on_pneumatic_scribe_select", "on_post_piece_wrap", "on_post_safe_z_retract",
    "on_thc_lock", "on_thc_unlock" },
  myplasm_cnc = { "on_between_pieces", "on_coaxial_scribe_touch_off", "on_dwell", "on_thc_lock", "on_thc_unlock",
    "on_validate" },
  planetcnc = { "on_between_pieces", "on_coaxial_scribe_touch_off", "on_hardware_kerf", "on_piece_start",
    "on_post_piece_wrap", "on_thc_lock", "on_thc_unlock" },
  shopsabre_wincnc = { "on_inline_thc_suffix", "on_post_piece_wrap", "on_pre_cut_setup", "on_preamble_post_sim",
    "on_thc_lock", "on_thc_unlock" },
  starfire_fangling = { "on_dwell", "on_thc_lock", "on_thc_unlock", "on_validate" },
  torchmate_vmd = { "on_dwell", "on_ensure_plasma_tool", "on_pneumatic_scribe_restore",
    "on_pneumatic_scribe_select", "on_validate" },
  uccnc = { "on_between_pieces", "on_coaxial_scribe_touch_off", "on_hardware_kerf", "on_post_arc_ok_check",
    "on_preamble_post_sim", "on_thc_lock", "on_thc_unlock", "on_validate" },
}

local simcnc_hooks = {
  "on_capabilities", "on_center_mark_end", "on_closed_profile_preamble_var", "on_consumable_swap",
  "on_early_torch_off", "on_edge_start_ihs", "on_end_label_plate_z_reuse", "on_enter_cut_feed_mode",
  "on_exit_cut_feed_mode", "on_flat_param_thc_sync_boundary", "on_pack_startup_feed_and_blending",
  "on_post_cut_reset", "on_post_torch_on_thc_lock", "on_pre_pierce_z_comment", "on_pre_torch_on",
  "on_program_end", "on_rotary_pre_pierce_move", "on_sanitize_comment", "on_scribe_stroke_transition",
  "on_should_use_edge_start_ihs", "on_startup_feed_and_blending", "on_startup_variable_init", "on_swirl_comment",
  "on_tab_transition", "on_torch_off_and_retract", "on_torch_on",
}

local default_roles = {
  preamble = { "on_preamble" }, pierce = { "on_pierce" }, torch_off = { "on_torch_off" }, program_end = { "on_footer" },
}
local simcnc_roles = {
  preamble = { "on_startup_variable_init", "on_startup_feed_and_blending" },
  pierce = { "on_pre_torch_on", "on_torch_on" },
  torch_off = { "on_torch_off_and_retract" },
  program_end = { "on_program_end" },
}

-- What each family must write. `units` maps the job's unit word to the
-- controller's; `dwell` is the pierce dwell of 0.5 s (false: none written);
-- scenarios change the context, options or expectations.
local function std(on, off, dwell, end_code, extra)
  local e = { units = { G21 = "G21", G20 = "G20" }, on = on, off = off, dwell = dwell, end_code = end_code }
  for k, v in pairs(extra or {}) do
    e[k] = v
  end
  return e
end

local expect = {
  candcnc_commandcnc = std("M3 S100", "M5", "G4 P0.5", "M30"),
  centroid_acorn = std("M61", "M62", "G04 P0.5", "M30", {
    scenarios = { { name = "regime B", ctx = { is_flat = false }, on = "M150" } } }),
  edingcnc = std("M3", "M5", "G4 P0.5", "M30", { pierce_also = { "M56" } }),
  flashcut = std("G600", "M51", false, "M30", {
    scenarios = { { name = "explicit dynamic Z", ctx = { is_flat = false }, on = "M50", dwell = "G04 X0.5",
      pierce_also = { "G605", "M101" } } } }),
  generic_g94 = std("M3", "M5", "G04 P0.5", "M30", { preamble_also = { "G94" } }),
  grblhal = std("M3", "M5", "G4 P0.5", "M30"),
  hypertherm_eia = std("M07", "M08", "G04 X0.5", "M02", {
    units = { G21 = "G71", G20 = "G70" },
    scenarios = {
      { name = "G20/G21, RF/RT, M30", options = { unit_code_style = "g20_g21", torch_syntax = "rf_rt",
        program_end_code = "M30" }, units = { G21 = "G21", G20 = "G20" }, on = "RF", off = "RT", end_code = "M30" },
    } }),
  langmuir_firecontrol = std("M3", "M5", "G04 P0.5", "M30", { first_preamble_line = "(v1.6-sc)" }),
  linuxcnc_qtplasmac = std("M3 $0 S1", "M5 $0", "G4 P0.5", "M2", { preamble_also = { "#<tube_cut> = 0" },
    scenarios = { { name = "tube", ctx = { is_flat = false }, preamble_also = { "#<tube_cut> = 1" } } } }),
  mach3 = std("M3", "M5", "G04 P0.5", "M30", { first_preamble_line = "%", last_footer_line = "%" }),
  mach4_ess = std("M64 P0", "M63 P0", "G04 P0.5", "M30", { last_footer_line = "%" }),
  masso_g3 = std("M3", "M5", "G4 P500", "M30"),
  myplasm_cnc = std("M3", "M5", "G4 P500", "M30", { units = { G21 = "G21", G20 = "G21" },
    scenarios = {
      { name = "FW 1.3 arc-OK wait", options = { controller_mode = "pro_fw13" }, pierce_also = { "M66 Q3" } },
      { name = "legacy IHS", options = { controller_mode = "legacy_2d" }, pierce_also = { "G92.38" } },
    } }),
  planetcnc = std("M3", "M5", "G4 P0.5", "M30"),
  shopsabre_wincnc = std("M11C1", "M12C1", "G04 X0.5", "M66", { units = { G21 = "G22", G20 = "G20" } }),
  simcnc = std("M3", "M5", "G4 P500", "M30"),
  starfire_fangling = std("M07", "M08", false, "M02", {
    scenarios = {
      { name = "Fangling centiseconds", options = { dwell_mode = "fangling_p_cs" }, dwell = "G04 P50" },
      { name = "Starfire seconds", options = { dwell_mode = "starfire_l_sec" }, dwell = "G04 L0.5" },
    } }),
  torchmate_vmd = std("M64", "M65", "G04 D500", "M02", { units = { G21 = "G71", G20 = "G70" } }),
  uccnc = std("M3", "M5", "G04 P0.5", "M30", {
    scenarios = { { name = "UC100 dwell floor", ctx = { effective_dwell_sec = 0.1 },
      settings = { uccnc_motion_controller = "uc100" }, dwell = "G04 P0.2" } } }),
}

local names = {
  candcnc_commandcnc = "CandCNC CommandCNC", centroid_acorn = "Centroid Acorn CNC12", edingcnc = "EdingCNC Plasma",
  flashcut = "FlashCut CNC Plasma", generic_g94 = "Generic RS-274 (G94)", grblhal = "grblHAL Plasma",
  hypertherm_eia = "Hypertherm EDGE Connect (EIA)", langmuir_firecontrol = "Langmuir FireControl",
  linuxcnc_qtplasmac = "LinuxCNC QTPlasmaC", mach3 = "Mach3 Plasma", mach4_ess = "Mach4 + Warp9 ESS",
  masso_g3 = "MASSO G3 Touch", myplasm_cnc = "Proma MyPlasm PRO / CNC", planetcnc = "PlanetCNC TNG Plasma",
  shopsabre_wincnc = "ShopSabre WinCNC", simcnc = "CSLab SimCNC (3.5 / 3.6+)",
  starfire_fangling = "Starfire SF-2100C / Fangling F2100B (EIA)", torchmate_vmd = "Lincoln Electric Torchmate VMD",
  uccnc = "CNCdrive UCCNC",
}
local extensions = {
  candcnc_commandcnc = "ngc", centroid_acorn = "nc", edingcnc = "nc", flashcut = "nc", generic_g94 = "nc",
  grblhal = "nc", hypertherm_eia = "cnc", langmuir_firecontrol = "tap", linuxcnc_qtplasmac = "ngc", mach3 = "tap",
  mach4_ess = "tap", masso_g3 = "nc", myplasm_cnc = "gcode", planetcnc = "nc", shopsabre_wincnc = "tap",
  simcnc = "nc", starfire_fangling = "txt", torchmate_vmd = "gm", uccnc = "nc",
}

-- The context fields the engine documents, besides the helpers and tables.
local ctx_fields = {
  "unit_word", "unit_scale_mm", "linear_decimals", "safe_z", "pierce_surface_z", "entry_z", "effective_dwell_sec",
  "plunge_rate", "should_emit_vertical_plunge", "is_flat", "is_rotary_g93", "use_y_wrap", "rotary_axis_letter",
  "rotary_zero_line", "recenter_axis", "reason", "arc_volts", "amps",
}

local failures = 0
local function fail(id, fmt, ...)
  failures = failures + 1
  io.stderr:write(string.format("FAIL %s: " .. fmt .. "\n", id, ...))
end

local function set_of(list)
  local s = {}
  for _, v in ipairs(list) do
    s[v] = true
  end
  return s
end

local function sandbox()
  local allowed = {
    string = string, math = math, table = table, utf8 = utf8, pairs = pairs, ipairs = ipairs, next = next,
    tostring = tostring, tonumber = tonumber, type = type, select = select, error = error, assert = assert,
    pcall = pcall, rawequal = rawequal,
  }
  local defined = {}
  local env = setmetatable({}, {
    __index = function(_, k)
      if defined[k] ~= nil then
        return defined[k]
      end
      if allowed[k] ~= nil then
        return allowed[k]
      end
      error("script reads undefined global '" .. tostring(k) .. "'", 2)
    end,
    __newindex = function(_, k, v)
      defined[k] = v
    end,
  })
  return env, defined
end

local function options_for(header, overrides)
  local declared, values = {}, {}
  for _, o in ipairs(header.options or {}) do
    declared[o.key] = true
    values[o.key] = o.default
  end
  for k, v in pairs(overrides or {}) do
    assert(declared[k], "harness sets undeclared option " .. k)
    values[k] = v
  end
  return setmetatable({}, {
    __index = function(_, k)
      if not declared[k] then
        error("script reads undeclared option '" .. tostring(k) .. "'", 2)
      end
      return values[k]
    end,
    __newindex = function() error("options are read-only", 2) end,
  })
end

local function make_ctx(header, unit_word, scenario)
  scenario = scenario or {}
  local lines, state = {}, {}
  local fields = {
    unit_word = unit_word, unit_scale_mm = unit_word == "G20" and 25.4 or 1.0,
    linear_decimals = unit_word == "G20" and 4 or 3, safe_z = 25.0, pierce_surface_z = 0.0, entry_z = 3.8,
    effective_dwell_sec = 0.5, plunge_rate = 1000, should_emit_vertical_plunge = true, is_flat = true,
    is_rotary_g93 = false, use_y_wrap = false, rotary_axis_letter = "A", rotary_zero_line = 0.0,
    recenter_axis = false, reason = "corner", arc_volts = 120.0, amps = 45.0,
  }
  for k, v in pairs(scenario.ctx or {}) do
    assert(fields[k] ~= nil, "harness sets unknown field " .. k)
    fields[k] = v
  end
  local function emit(line)
    if type(line) ~= "string" then
      error("emit takes a line of text, got " .. type(line), 2)
    end
    lines[#lines + 1] = line
  end
  local members = {
    emit = emit,
    emit_lines = function(list)
      for _, l in ipairs(list) do
        emit(l)
      end
    end,
    set_state = function(k, v)
      state[k] = v
    end,
    emit_explicit_probe = function() emit("<explicit probe>") end,
    emit_edge_start_move = function() emit("<edge start move>") end,
    emit_firecontrol_probe = function() emit("<firecontrol probe>") end,
    emit_raw_probe_zero = function() emit("<raw probe zero>") end,
    settings = scenario.settings or {},
    options = options_for(header, scenario.options),
    stock = { outer_diameter_mm = 50.8, wall_mm = 3.0 },
  }
  for _, f in ipairs(ctx_fields) do
    members[f] = fields[f]
  end
  local documented = set_of(ctx_fields)
  local ctx = setmetatable({}, {
    __index = function(_, k)
      if documented[k] or members[k] ~= nil then
        return members[k]
      end
      error("script reads undocumented ctx field '" .. tostring(k) .. "'", 2)
    end,
    __newindex = function(_, k) error("script writes ctx." .. tostring(k), 2) end,
  })
  return ctx, lines, state
end

-- Calls a hook and adds what it returns (text or a list of lines) to `lines`.
local function call(id, hooks, name, ctx, lines)
  local fn = hooks[name]
  local ok, ret = pcall(fn, ctx)
  if not ok then
    fail(id, "%s raised: %s", name, tostring(ret))
    return nil
  end
  if type(ret) == "string" then
    for l in ret:gmatch("[^\n]+") do
      lines[#lines + 1] = l
    end
  elseif type(ret) == "table" then
    for _, l in ipairs(ret) do
      if type(l) ~= "string" then
        fail(id, "%s returned a list holding a %s", name, type(l))
      else
        lines[#lines + 1] = l
      end
    end
  elseif ret ~= nil then
    fail(id, "%s returned a %s", name, type(ret))
  end
  return ret
end

-- `code` appears in some line as whole words.
local function has_code(lines, code)
  for _, l in ipairs(lines) do
    local init = 1
    while true do
      local s, e = l:find(code, init, true)
      if not s then
        break
      end
      local before = s > 1 and l:sub(s - 1, s - 1) or " "
      local after = l:sub(e + 1, e + 1)
      if not before:match("[%w%.]") and not after:match("[%w%.]") then
        return true
      end
      init = s + 1
    end
  end
  return false
end

-- Runs the hooks of one role; returns the lines they returned (the lines
-- they emitted are in the context's buffer) and their return values.
local function run_role(id, hooks, roles, role, ctx)
  local lines, rets = {}, {}
  for _, name in ipairs(roles[role]) do
    rets[#rets + 1] = call(id, hooks, name, ctx, lines)
  end
  return lines, rets
end

local function check_family(id, header, hooks, roles, base, scenario)
  local e = {}
  for k, v in pairs(base) do
    e[k] = v
  end
  for k, v in pairs(scenario or {}) do
    e[k] = v
  end
  local label = scenario and ("[" .. scenario.name .. "] ") or ""
  for job_units, want in pairs(e.units) do
    local ctx, out = make_ctx(header, job_units, scenario)
    local returned = run_role(id, hooks, roles, "preamble", ctx)
    for _, l in ipairs(returned) do
      out[#out + 1] = l
    end
    if not has_code(out, want) then
      fail(id, "%spreamble for %s lacks units word %s: %s", label, job_units, want, table.concat(out, " | "))
    end
    if e.first_preamble_line and out[1] ~= e.first_preamble_line then
      fail(id, "%sfirst preamble line %s, want %s", label, tostring(out[1]), e.first_preamble_line)
    end
    for _, code in ipairs(e.preamble_also or {}) do
      if not has_code(out, code) then
        fail(id, "%spreamble lacks %s", label, code)
      end
    end
  end

  local ctx, out = make_ctx(header, "G21", scenario)
  local extra, rets = run_role(id, hooks, roles, "pierce", ctx)
  for _, l in ipairs(extra) do
    out[#out + 1] = l
  end
  if not has_code(out, e.on) then
    fail(id, "%spierce lacks torch-on %s: %s", label, e.on, table.concat(out, " | "))
  end
  if e.dwell then
    if not has_code(out, e.dwell) then
      fail(id, "%spierce lacks dwell %s: %s", label, e.dwell, table.concat(out, " | "))
    end
  else
    for _, l in ipairs(out) do
      if l:match("^G0?4[%s]") then
        fail(id, "%spierce writes a dwell the controller times itself: %s", label, l)
      end
    end
  end
  for _, code in ipairs(e.pierce_also or {}) do
    if not has_code(out, code) then
      fail(id, "%spierce lacks %s: %s", label, code, table.concat(out, " | "))
    end
  end
  local last = rets[#rets]
  if type(last) ~= "table" or type(last.initial_thc_locked) ~= "boolean" then
    fail(id, "%spierce hook does not return initial_thc_locked", label)
  end

  ctx, out = make_ctx(header, "G21", scenario)
  extra, rets = run_role(id, hooks, roles, "torch_off", ctx)
  for _, l in ipairs(extra) do
    out[#out + 1] = l
  end
  if not has_code(out, e.off) then
    fail(id, "%storch-off lacks %s: %s", label, e.off, table.concat(out, " | "))
  end
  if has_code(out, e.on) then
    fail(id, "%storch-off writes the torch-on code %s", label, e.on)
  end
  last = rets[#rets]
  if type(last) ~= "table" or type(last.thc_locked) ~= "boolean" then
    fail(id, "%storch-off hook does not return thc_locked", label)
  end

  ctx, out = make_ctx(header, "G21", scenario)
  extra = run_role(id, hooks, roles, "program_end", ctx)
  for _, l in ipairs(extra) do
    out[#out + 1] = l
  end
  if not has_code(out, e.end_code) then
    fail(id, "%sprogram end lacks %s: %s", label, e.end_code, table.concat(out, " | "))
  end
  local listed = false
  for _, c in ipairs(header.program_end_codes or {}) do
    listed = listed or c == e.end_code
  end
  if not listed then
    fail(id, "%send code %s is not among the header's program_end_codes", label, e.end_code)
  end
  if e.last_footer_line and out[#out] ~= e.last_footer_line then
    fail(id, "%slast footer line %s, want %s", label, tostring(out[#out]), e.last_footer_line)
  end
end

-- Every hook runs in a flat and in a rotary job without touching anything
-- undocumented, and answers with nothing, text, a list or a state table.
local function smoke_all(id, header, hooks)
  local variants = {
    { ctx = {} },
    { ctx = { is_flat = false, is_rotary_g93 = true, reason = "small_hole" } },
    { ctx = { is_flat = false, use_y_wrap = true, effective_dwell_sec = 0 } },
  }
  for _, v in ipairs(variants) do
    for name in pairs(hooks) do
      local ctx, out = make_ctx(header, "G20", v)
      local ret = call(id, hooks, name, ctx, out)
      if name == "on_capabilities" and type(ret) ~= "table" then
        fail(id, "on_capabilities returns %s, want a table", type(ret))
      end
      if name == "on_validate" and ret ~= nil and type(ret) ~= "string" then
        fail(id, "on_validate returns %s", type(ret))
      end
      for _, l in ipairs(out) do
        if l:find("\n", 1, true) then
          fail(id, "%s emits a line holding a line break", name)
        end
      end
    end
  end
end

local ids = {}
for id in pairs(expect) do
  ids[#ids + 1] = id
end
table.sort(ids)
assert(#ids == 19)

for _, id in ipairs(ids) do
  local failures_before = failures
  local path = dir .. "/" .. id .. ".lua"
  local env, defined = sandbox()
  local chunk, err = loadfile(path, "t", env)
  if not chunk then
    fail(id, "does not load: %s", err)
  else
    local ok, rerr = pcall(chunk)
    if not ok then
      fail(id, "top level raised: %s", tostring(rerr))
    else
      local header = defined.post
      if type(header) ~= "table" then
        fail(id, "defines no global post table")
        header = {}
      end
      if header.id ~= id or header.base_dialect ~= id or header.api_version ~= 1 then
        fail(id, "header id/base_dialect/api_version are %s/%s/%s", tostring(header.id),
          tostring(header.base_dialect), tostring(header.api_version))
      end
      if header.name ~= names[id] or header.file_extension ~= extensions[id] then
        fail(id, "header name/extension are %s/%s", tostring(header.name), tostring(header.file_extension))
      end
      local want = {}
      if id == "simcnc" then
        want = set_of(simcnc_hooks)
      else
        want = set_of(common_hooks)
        for _, h in ipairs(further_hooks[id]) do
          want[h] = true
        end
      end
      local hooks = {}
      for k, v in pairs(defined) do
        if k ~= "post" then
          if not want[k] then
            fail(id, "defines global %s, which is not one of its hooks", k)
          elseif type(v) ~= "function" then
            fail(id, "hook %s is a %s", k, type(v))
          else
            hooks[k] = v
          end
        end
      end
      for h in pairs(want) do
        if not hooks[h] then
          fail(id, "does not define %s", h)
        end
      end
      local roles = id == "simcnc" and simcnc_roles or default_roles
      local complete = true
      for _, list in pairs(roles) do
        for _, h in ipairs(list) do
          complete = complete and hooks[h] ~= nil
        end
      end
      if complete then
        smoke_all(id, header, hooks)
        check_family(id, header, hooks, roles, expect[id], nil)
        for _, s in ipairs(expect[id].scenarios or {}) do
          check_family(id, header, hooks, roles, expect[id], s)
        end
      end
    end
  end
  print((failures == failures_before and "ok   " or "FAIL ") .. id)
end

if failures > 0 then
  io.stderr:write(failures .. " failure(s)\n")
  os.exit(1)
end
print("all 19 built-in post-processors pass")
