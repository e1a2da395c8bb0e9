-- CNCdrive UCCNC: post-processor for CNCdrive UCCNC.
post = {
  api_version = 1,
  id = "uccnc",
  name = "CNCdrive UCCNC",
  description = "CNCdrive UCCNC Plasma supporting AXBB-E/UC300ETH Direct-Z, UC100 USB (0.2s dwell floor), and Neuron Lite External-Z, Inline G31+G92 or Legacy M31 IHS, M205-M212 THC state machine, and stroke-only G93.",
  file_extension = "nc",
  base_dialect = "uccnc",
  comment_style = "semicolon_and_parens",
  percent_framing = "none",
  trailing_newline = false,
  rotary_feed_mode = "inverse_time_g93",
  g93_scope = "stroke_only",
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
  uses_direct_g92_switch_offset = true,
  default_probe_gcode = "G31",
  dwell_g_word = "G04",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M2", "M02" },
}

-- UCCNC plasma: M3/M5 torch, IHS inline with G31 + G92 (or the legacy
-- M31 macro), the THC state machine macros M205 (on) and M206 (off) with
-- M210 for the arc-OK check, and a 0.2 s dwell floor on the UC100.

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

local function dwell(ctx, sec)
  if ctx.settings.uccnc_motion_controller == "uc100" and sec < 0.2 then
    sec = 0.2
  end
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

local function ihs(ctx)
  if ctx.settings.uccnc_ihs == "legacy_m31" then
    ctx.emit("M31")
  else
    -- G31, G92 Z at the switch offset, and the rise to the pierce height
    ctx.emit_explicit_probe()
  end
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = true, z_modes = { "direct", "external" } }
end

function on_validate(ctx)
  if ctx.settings.uccnc_motion_controller == "neuron_lite" and ctx.is_rotary_g93 then
    return "Neuron Lite with external Z does not take G93 rotary strokes"
  end
  return nil
end

function on_preamble(ctx)
  ctx.emit(comment("CNCdrive UCCNC plasma"))
  ctx.emit(ctx.unit_word .. " G90 G40 G17")
  ctx.emit("G94")
  ctx.emit("M206")
end

function on_preamble_post_sim(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_pierce(ctx)
  ihs(ctx)
  ctx.emit("M3")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx, ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_post_arc_ok_check(ctx)
  ctx.emit("M210")
end

function on_thc_lock(ctx)
  ctx.emit("M206")
end

function on_thc_unlock(ctx)
  ctx.emit("M205")
end

function on_torch_off(ctx)
  ctx.emit("M5")
  ctx.emit("M206")
  return { thc_locked = true }
end

function on_hardware_kerf(ctx)
  local kerf = (ctx.settings.kerf_width_mm or 0) / (ctx.unit_scale_mm or 1)
  ctx.emit((ctx.settings.kerf_side == "right" and "G42" or "G41") .. " D" .. num(kerf, ctx.linear_decimals))
end

function on_between_pieces(ctx)
  ctx.emit("G40")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_coaxial_scribe_touch_off(ctx)
  ihs(ctx)
end

function on_center_spot(ctx)
  ctx.emit("M3")
  ctx.emit(dwell(ctx, ctx.effective_dwell_sec or 0.1))
  ctx.emit("M5")
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M7")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M9")
end

function on_footer(ctx)
  ctx.emit("M5")
  ctx.emit("M206")
  ctx.emit("G94")
  ctx.emit("M30")
end
