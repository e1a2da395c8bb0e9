-- CandCNC CommandCNC: post-processor for CandCNC CommandCNC (LinuxCNC with DTHC IV or V torch-height control).
post = {
  api_version = 1,
  id = "candcnc_commandcnc",
  name = "CandCNC CommandCNC",
  description = "CandCNC CommandCNC (LinuxCNC + DTHC IV/V) with M68 E0 Q### DCC cut-chart presets, o<touchoff> call or explicit G38.2/#5063/G10 L20 IHS, M3 S100 plasma fire, M67/M68 E0 Q10/Q20 DTHC control, G41.1/G42.1 hardware kerf, and G93 inverse-time rotary motion.",
  file_extension = "ngc",
  base_dialect = "candcnc_commandcnc",
  comment_style = "parens",
  percent_framing = "none",
  trailing_newline = true,
  rotary_feed_mode = "inverse_time_g93",
  g93_scope = "program",
  rotary_axis_letter = "A",
  dwell_unit = "seconds",
  z_model = "explicit",
  supports_hardware_kerf = true,
  supports_scribe_g52 = true,
  bakes_scribe_xy_offset = false,
  forces_modal_g94_only = false,
  micro_move_min_mm = 0.0,
  g93_linear_deadband_mm = 0.0,
  restores_g94_before_safe_z = true,
  emits_program_end_safe_z_before_footer = true,
  probes_relative_to_pierce_surface = true,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G4",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M2", "M02" },
  options = {
    {
      key = "ihs_mode",
      label = "IHS method",
      description = "How the torch finds the plate before each pierce.",
      type = "enum",
      default = "touchoff_sub",
      choices = {
        { value = "touchoff_sub", label = "o<touchoff> subroutine" },
        { value = "explicit_g38", label = "Explicit G38.2 probe" },
      },
    },
    { key = "emit_dcc_presets", label = "DCC cut-chart presets", description = "Send the cut chart to the DTHC with M68 E0 Q### words.", type = "bool", default = true },
    { key = "dthc_delay_sec", label = "DTHC delay", description = "Seconds the DTHC waits after arc-OK before it starts correcting.", type = "float", default = 1.0, min = 0.0, max = 9.9, step = 0.1, unit = "s" },
    { key = "emit_preset_amps", label = "Preset amperage", description = "Also send the cut amperage with the presets.", type = "bool", default = false },
    { key = "preset_air_psi", label = "Preset air pressure", description = "Air pressure sent with the presets; 0 leaves it to the controller.", type = "int", default = 0, min = 0, max = 120, step = 1, unit = "PSI" },
    { key = "dthc_tuning_level", label = "DTHC tuning level", description = "Response level of the DTHC correction loop.", type = "int", default = 0, min = 0, max = 5, step = 1 },
    { key = "use_centerline_z_datum", label = "Centerline Z datum", description = "Measure Z from the tube centre line instead of the surface.", type = "bool", default = false },
  },
}

-- LinuxCNC units, DTHC control through analog outputs E0, and the
-- o<touchoff> subroutine that ships with CommandCNC.

local function num(v, decimals)
  local s = string.format("%." .. (decimals or 4) .. "f", v or 0)
  if s:find("%.") then
    s = s:gsub("0+$", ""):gsub("%.$", "")
  end
  if s == "-0" then
    s = "0"
  end
  return s
end

-- A length the engine gives in millimetres, in the program's units.
local function len(ctx, mm)
  return num((mm or 0) / (ctx.unit_scale_mm or 1), ctx.linear_decimals)
end

local function comment(text)
  return "(" .. text:gsub("[()]", "") .. ")"
end

local function opt(ctx, key, default)
  local v = ctx.options[key]
  if v == nil then
    return default
  end
  return v
end

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = true, scribe = true }
end

function on_preamble(ctx)
  ctx.emit(comment("CandCNC CommandCNC"))
  ctx.emit(ctx.unit_word .. " G90 G40 G49 G64 P0.005")
  ctx.emit(ctx.is_rotary_g93 and "G93" or "G94")
  -- DTHC starts locked until the first cut is stable
  ctx.emit("M68 E0 Q10")
  if opt(ctx, "emit_dcc_presets", true) then
    if ctx.arc_volts and ctx.arc_volts > 0 then
      ctx.emit("M68 E0 Q" .. string.format("%03d", math.floor(ctx.arc_volts + 0.5)))
    end
    if opt(ctx, "emit_preset_amps", false) and ctx.amps and ctx.amps > 0 then
      ctx.emit(comment("PRESET AMPS " .. num(ctx.amps, 0)))
    end
    local psi = opt(ctx, "preset_air_psi", 0)
    if psi > 0 then
      ctx.emit(comment("PRESET AIR " .. psi .. " PSI"))
    end
  end
  ctx.emit(comment("DTHC DELAY " .. num(opt(ctx, "dthc_delay_sec", 1.0), 1) .. " LEVEL " .. opt(ctx, "dthc_tuning_level", 0)))
end

-- Finds the surface and leaves the torch at the pierce height: the
-- engine's probe, or CommandCNC's own o<touchoff> subroutine, which takes
-- the pierce height and the Z datum.
local function touch_off(ctx)
  if opt(ctx, "ihs_mode", "touchoff_sub") == "explicit_g38" then
    ctx.emit_explicit_probe()
  else
    local datum = opt(ctx, "use_centerline_z_datum", false) and 1 or 0
    ctx.emit("o<touchoff> call [" .. len(ctx, ctx.settings.pierce_height_mm or 3.8) .. "] [" .. datum .. "]")
  end
end

function on_pierce(ctx)
  touch_off(ctx)
  ctx.emit("M3 S100")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_thc_lock(ctx)
  ctx.emit("M68 E0 Q10")
  ctx.set_state("thc_locked", true)
end

function on_thc_unlock(ctx)
  ctx.emit("M68 E0 Q20")
  ctx.set_state("thc_locked", false)
end

function on_torch_off(ctx)
  ctx.emit("M5")
  ctx.emit("M68 E0 Q10")
  return { thc_locked = true }
end

function on_hardware_kerf(ctx)
  local side = ctx.settings.kerf_side == "right" and "G42.1" or "G41.1"
  local kerf = (ctx.settings.kerf_width_mm or 0) / (ctx.unit_scale_mm or 1)
  ctx.emit(side .. " D" .. num(kerf, ctx.linear_decimals))
end

function on_between_pieces(ctx)
  ctx.emit("G40")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_coaxial_scribe_preamble(ctx)
  ctx.emit(comment("COAXIAL SCRIBE"))
  ctx.emit("M68 E0 Q10")
end

function on_coaxial_scribe_touch_off(ctx)
  touch_off(ctx)
end

function on_center_spot(ctx)
  ctx.emit("M3 S100")
  ctx.emit(dwell(ctx.effective_dwell_sec or 0.1))
  ctx.emit("M5")
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M64 P2")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M65 P2")
end

function on_footer(ctx)
  ctx.emit("M5")
  ctx.emit("G40 G94")
  ctx.emit("M30")
end
