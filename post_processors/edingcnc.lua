-- EdingCNC Plasma: post-processor for EdingCNC.
post = {
  api_version = 1,
  id = "edingcnc",
  name = "EdingCNC Plasma",
  description = "EdingCNC Plasma with If/Endif guarded G38.2 probing, M22/M23 arc-voltage setpoint, M56 Arc-OK wait, M20/M21 THC, G10 L20 rotary zeroing, and stroke-only G93.",
  file_extension = "nc",
  base_dialect = "edingcnc",
  comment_style = "semicolon_and_parens",
  percent_framing = "none",
  trailing_newline = false,
  max_line_length = 256,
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
  g93_linear_deadband_mm = 0.005,
  restores_g94_before_safe_z = true,
  emits_program_end_safe_z_before_footer = true,
  probes_relative_to_pierce_surface = true,
  uses_direct_g92_switch_offset = true,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G4",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M60", "M2" },
}

-- EdingCNC macro language: probing guarded with If/Endif on the probe
-- result, arc-voltage setpoint with M22/M23, torch with M3/M5 and the
-- arc-OK wait M56, THC on M20 and off M21.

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

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

-- Probes down to the surface, zeroes Z there only when the probe tripped,
-- and rises to the pierce height.
local function probe(ctx)
  ctx.emit("G38.2 Z" .. len(ctx, ctx.pierce_surface_z - 25) .. " F"
    .. num(ctx.plunge_rate / (ctx.unit_scale_mm or 1), 1))
  ctx.emit("If [#5067 == 1]")
  -- the switch trips the float travel below the surface
  ctx.emit("  G92 Z" .. len(ctx, -(ctx.settings.switch_offset_mm or 0)))
  ctx.emit("Else")
  ctx.emit("  ErrMsg \"Plate not found\"")
  ctx.emit("Endif")
  ctx.emit("G0 Z" .. len(ctx, ctx.settings.pierce_height_mm or 3.8))
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = true, scribe = true }
end

function on_preamble(ctx)
  ctx.emit(comment("EdingCNC plasma"))
  ctx.emit(ctx.unit_word .. " G90 G17 G40")
  ctx.emit("G94")
  ctx.emit("M21")
  if ctx.arc_volts and ctx.arc_volts > 0 then
    ctx.emit("M22 P" .. num(ctx.arc_volts, 1))
  end
end

function on_pierce(ctx)
  probe(ctx)
  ctx.emit("M3")
  ctx.emit("M56")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_thc_lock(ctx)
  ctx.emit("M21")
end

function on_thc_unlock(ctx)
  ctx.emit("M20")
end

function on_torch_off(ctx)
  ctx.emit("M5")
  ctx.emit("M21")
  return { thc_locked = true }
end

function on_hardware_kerf(ctx)
  local kerf = (ctx.settings.kerf_width_mm or 0) / (ctx.unit_scale_mm or 1)
  ctx.emit((ctx.settings.kerf_side == "right" and "G42" or "G41") .. " D" .. num(kerf / 2, ctx.linear_decimals))
end

function on_between_pieces(ctx)
  ctx.emit("G40")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_post_piece_wrap(ctx)
  -- re-zero the rotary axis so the next piece starts near 0 degrees
  ctx.emit("G10 L20 P1 " .. ctx.rotary_axis_letter .. "0")
end

function on_coaxial_scribe_touch_off(ctx)
  probe(ctx)
end

function on_center_spot(ctx)
  ctx.emit("M3")
  ctx.emit("M56")
  ctx.emit(dwell(ctx.effective_dwell_sec or 0.1))
  ctx.emit("M5")
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M54 P2")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M55 P2")
end

function on_footer(ctx)
  ctx.emit("M5")
  ctx.emit("M23")
  ctx.emit("G94 G40")
  ctx.emit("M30")
end
