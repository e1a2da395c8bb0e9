-- Mach3 Plasma: post-processor for ArtSoft Mach3.
post = {
  api_version = 1,
  id = "mach3",
  name = "Mach3 Plasma",
  description = "ArtSoft Mach3 Plasma with G31 surface probing, M11P#/M10P# / CandCNC DTHC / ESS Proma THC topologies, G93 rotary deadband, % framing, and G41/G42 P<radius> kerf.",
  file_extension = "tap",
  base_dialect = "mach3",
  comment_style = "parens",
  percent_framing = "both",
  trailing_newline = false,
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
  g93_linear_deadband_mm = 0.002,
  restores_g94_before_safe_z = true,
  emits_program_end_safe_z_before_footer = true,
  probes_relative_to_pierce_surface = true,
  default_probe_gcode = "G31",
  dwell_g_word = "G04",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M2", "M02" },
}

-- Mach3 plasma: % framing, M3/M5 torch, G31 surface probing with the
-- switch offset, THC through M11P#/M10P# outputs (or CandCNC DTHC and
-- Proma THC, which take the same outputs), G41/G42 P<radius> kerf.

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

local function thc_output(ctx)
  return ctx.settings.thc_output or 1
end

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = true, thc_topologies = { "m11p", "candcnc_dthc", "ess_proma" } }
end

function on_preamble(ctx)
  ctx.emit("%")
  ctx.emit(comment("ArtSoft Mach3 plasma"))
  ctx.emit(ctx.unit_word .. " G90 G40 G17")
  ctx.emit(ctx.is_rotary_g93 and "G93" or "G94")
end

function on_preamble_post_sim(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_pierce(ctx)
  ctx.emit_explicit_probe()
  ctx.emit("M3")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_thc_lock(ctx)
  ctx.emit("M10P" .. thc_output(ctx))
end

function on_thc_unlock(ctx)
  ctx.emit("M11P" .. thc_output(ctx))
end

function on_torch_off(ctx)
  ctx.emit("M5")
  ctx.emit("M10P" .. thc_output(ctx))
  return { thc_locked = true }
end

function on_hardware_kerf(ctx)
  local radius = (ctx.settings.kerf_width_mm or 0) / 2 / (ctx.unit_scale_mm or 1)
  ctx.emit((ctx.settings.kerf_side == "right" and "G42" or "G41") .. " P" .. num(radius, ctx.linear_decimals))
end

function on_between_pieces(ctx)
  ctx.emit("G40")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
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
  ctx.emit("G40 G94")
  ctx.emit("M30")
  ctx.emit("%")
end
