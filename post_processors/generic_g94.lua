-- Generic RS-274 (G94): post-processor for any RS-274 controller (portable G94 output, explicit surface probing).
post = {
  api_version = 1,
  id = "generic_g94",
  name = "Generic RS-274 (G94)",
  description = "Portable RS-274 G94 post-processor with strict ASCII uppercase comments, 80-char line wrapping, and optional surface touch-off probing.",
  file_extension = "nc",
  base_dialect = "generic_g94",
  comment_style = "parens",
  percent_framing = "none",
  trailing_newline = true,
  max_line_length = 80,
  uppercase_ascii_comments = true,
  preserve_coord_lines_over_max = true,
  rotary_feed_mode = "modal_g94",
  g93_scope = "program",
  rotary_axis_letter = "A",
  dwell_unit = "seconds",
  z_model = "explicit",
  supports_hardware_kerf = false,
  supports_scribe_g52 = false,
  bakes_scribe_xy_offset = true,
  forces_modal_g94_only = true,
  strict_rs274_cartesian_feed = true,
  ensure_safe_z_before_rotary_rapid = true,
  micro_move_min_mm = 0.0,
  g93_linear_deadband_mm = 0.0,
  restores_g94_before_safe_z = false,
  emits_program_end_safe_z_before_footer = true,
  probes_relative_to_pierce_surface = true,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G04",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M2", "M02" },
}

-- Plain RS-274: units per program, G94 feed throughout, M3/M5 torch and an
-- optional G38.2 surface touch-off. Comments are upper-case ASCII in
-- parentheses so that any controller reads them.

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
  local clean = text:upper():gsub("[^%w%s%.,:/%-]", "")
  return "(" .. clean .. ")"
end

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

function on_capabilities(ctx)
  return { thc = false, probing = true, rotary = true, hardware_kerf = false }
end

function on_preamble(ctx)
  ctx.emit(comment("Generic RS-274 plasma"))
  ctx.emit(ctx.unit_word .. " G90 G17 G40")
  ctx.emit("G94")
end

function on_preamble_post_sim(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_pierce(ctx)
  if ctx.settings.probe_enabled ~= false then
    ctx.emit_explicit_probe()
  end
  ctx.emit("M3")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = false }
end

function on_dwell(ctx)
  return { dwell(ctx.effective_dwell_sec or 0) }
end

function on_thc_lock(ctx)
  ctx.emit(comment("THC LOCK " .. (ctx.reason or "")))
end

function on_thc_unlock(ctx)
  ctx.emit(comment("THC UNLOCK " .. (ctx.reason or "")))
end

function on_torch_off(ctx)
  ctx.emit("M5")
  return { thc_locked = true }
end

function on_between_pieces(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_post_piece_wrap(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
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
  ctx.emit("M8")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M9")
end

function on_footer(ctx)
  ctx.emit("M5")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
  ctx.emit("M30")
end
