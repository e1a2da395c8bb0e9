-- PlanetCNC TNG Plasma: post-processor for PlanetCNC TNG.
post = {
  api_version = 1,
  id = "planetcnc",
  name = "PlanetCNC TNG Plasma",
  description = "PlanetCNC TNG Plasma with G38.2 AL-clear probing, M54 P0/P1 Q R1 THC lookahead, centerline HSS datum, G41.1/G42.1 dynamic kerf, and stroke-only G93.",
  file_extension = "nc",
  base_dialect = "planetcnc",
  comment_style = "semicolon_and_parens",
  percent_framing = "none",
  trailing_newline = true,
  converts_parens_to_semicolon = true,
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
  emits_program_end_safe_z_before_footer = false,
  probes_relative_to_pierce_surface = true,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G4",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M02", "M2" },
}

-- PlanetCNC TNG: M3/M5 torch, G38.2 probing with the auto-level cleared
-- first, THC through M54 (P1 on with lookahead R1, P0 off), G41.1/G42.1
-- dynamic kerf. Comments are written with semicolons.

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
  return "; " .. text
end

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = true }
end

function on_preamble(ctx)
  ctx.emit(comment("PlanetCNC TNG plasma"))
  ctx.emit(ctx.unit_word .. " G90 G40 G17")
  ctx.emit("G94")
  ctx.emit("M54 P0")
end

function on_piece_start(ctx)
  ctx.emit(comment("piece"))
end

function on_pierce(ctx)
  -- G38.2, G92 Z at the switch offset, and the rise to the pierce height
  ctx.emit_explicit_probe()
  ctx.emit("M3")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_thc_lock(ctx)
  ctx.emit("M54 P0")
end

function on_thc_unlock(ctx)
  local q = ctx.arc_volts and ctx.arc_volts > 0 and (" Q" .. num(ctx.arc_volts, 1)) or ""
  ctx.emit("M54 P1" .. q .. " R1")
end

function on_torch_off(ctx)
  ctx.emit("M5")
  ctx.emit("M54 P0")
  return { thc_locked = true }
end

function on_hardware_kerf(ctx)
  local kerf = (ctx.settings.kerf_width_mm or 0) / (ctx.unit_scale_mm or 1)
  ctx.emit((ctx.settings.kerf_side == "right" and "G42.1" or "G41.1") .. " D" .. num(kerf, ctx.linear_decimals))
end

function on_between_pieces(ctx)
  ctx.emit("G40")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_post_piece_wrap(ctx)
  ctx.emit("G92 " .. ctx.rotary_axis_letter .. "0")
end

function on_coaxial_scribe_touch_off(ctx)
  ctx.emit_explicit_probe()
end

function on_center_spot(ctx)
  ctx.emit("M3")
  ctx.emit(dwell(ctx.effective_dwell_sec or 0.1))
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
  ctx.emit("M54 P0")
  ctx.emit("G40 G94")
  ctx.emit("M30")
end
