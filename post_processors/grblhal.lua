-- grblHAL Plasma: post-processor for grblHAL 32-bit controllers with a rotary axis.
post = {
  api_version = 1,
  id = "grblhal",
  name = "grblHAL Plasma",
  description = "32-bit grblHAL Plasma + Rotary ($674 virtual ports P2/P3, M67/M68 E3 small-hole override, G38.2 probing, and stroke-only G93).",
  file_extension = "nc",
  base_dialect = "grblhal",
  comment_style = "semicolon_and_parens",
  percent_framing = "none",
  trailing_newline = true,
  max_line_length = 80,
  strip_realtime_chars = true,
  rotary_feed_mode = "inverse_time_g93",
  g93_scope = "stroke_only",
  rotary_axis_letter = "A",
  dwell_unit = "seconds",
  z_model = "explicit",
  supports_hardware_kerf = false,
  supports_scribe_g52 = false,
  bakes_scribe_xy_offset = true,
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
}

-- grblHAL plasma plugin: M3/M5 torch, G38.2 probing, the virtual ports of
-- $674 (P2 THC lock, P3 void arc-OK) switched with M62/M63, and the
-- analog output E3 for the small-hole feed override.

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
  -- grbl treats ? ! ~ as real-time commands, even inside comments
  return "(" .. text:gsub("[()?!~]", "") .. ")"
end

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = false, virtual_ports = { 2, 3 } }
end

function on_preamble(ctx)
  ctx.emit(comment("grblHAL plasma"))
  ctx.emit(ctx.unit_word .. " G90 G17 G94")
  ctx.emit("M63 P2")
  ctx.emit("M63 P3")
end

function on_pierce(ctx)
  ctx.emit_explicit_probe()
  ctx.emit("M3")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  ctx.emit("M62 P2")
  return { initial_thc_locked = true }
end

function on_thc_lock(ctx)
  ctx.emit("M62 P2")
  if ctx.reason == "small_hole" then
    ctx.emit("M67 E3 Q60")
  end
end

function on_thc_unlock(ctx)
  ctx.emit("M63 P2")
  ctx.emit("M68 E3 Q100")
end

function on_torch_off(ctx)
  ctx.emit("M5")
  ctx.emit("M62 P2")
  return { thc_locked = true }
end

function on_between_pieces(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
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
  ctx.emit("M8")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M9")
end

function on_footer(ctx)
  ctx.emit("M5")
  ctx.emit("M63 P2")
  ctx.emit("G94")
  ctx.emit("M30")
end
