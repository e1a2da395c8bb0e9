-- Mach4 + Warp9 ESS: post-processor for ArtSoft Mach4 with Warp9 ESS or TMC3in1.
post = {
  api_version = 1,
  id = "mach4_ess",
  name = "Mach4 + Warp9 ESS",
  description = "ArtSoft Mach4 + Warp9 ESS / TMC3in1 with G31.0..3 probing, m2020 registers, M62/M63 motion-synced torch & AD2 THC lock, 3-step pierce drop, and trailing %.",
  file_extension = "tap",
  base_dialect = "mach4_ess",
  comment_style = "parens",
  percent_framing = "trailing",
  trailing_newline = true,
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
  default_probe_gcode = "G31.0",
  dwell_g_word = "G04",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M2", "M02" },
}

-- Mach4 with the Warp9 ESS: motion-synchronised outputs M62/M63 fire the
-- torch (P0) and lock the AD2 THC (P1) exactly at the move boundary; G31
-- probing; a three-step pierce drop; trailing %.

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

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = true, motion_synced_outputs = true }
end

function on_preamble(ctx)
  ctx.emit(comment("ArtSoft Mach4 + Warp9 ESS"))
  ctx.emit(ctx.unit_word .. " G90 G40 G17")
  -- inverse time only round each rotary stroke (g93_scope stroke_only)
  ctx.emit("G94")
  ctx.emit("M63 P0")
  ctx.emit("M62 P1")
end

function on_piece_start(ctx)
  ctx.emit("m2020")
end

function on_pierce(ctx)
  ctx.emit_explicit_probe()
  -- M64 switches the torch at once, so the pierce dwell runs with the arc
  -- on (M62 would wait for the next move)
  ctx.emit("M64 P0")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  -- drop from pierce height to cut height in three steps
  local top = ctx.settings.pierce_height_mm or 3.8
  local bottom = ctx.settings.cut_height_mm or 1.5
  for i = 1, 3 do
    ctx.emit("G1 Z" .. len(ctx, top - (top - bottom) * i / 3) .. " F"
      .. num(ctx.plunge_rate / (ctx.unit_scale_mm or 1), 1))
  end
  return { initial_thc_locked = true, plunged = true }
end

function on_post_explicit_probe(ctx)
  -- the switch trips the float travel below the surface
  ctx.emit("G92 Z" .. len(ctx, -(ctx.settings.switch_offset_mm or 0)))
end

function on_thc_lock(ctx)
  ctx.emit("M62 P1")
end

function on_thc_unlock(ctx)
  ctx.emit("M63 P1")
end

function on_torch_off(ctx)
  ctx.emit("M63 P0")
  ctx.emit("M62 P1")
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

function on_post_piece_wrap(ctx)
  ctx.emit("G92 " .. ctx.rotary_axis_letter .. "0")
end

function on_post_safe_z_retract(ctx)
  ctx.emit("G94")
end

function on_coaxial_scribe_touch_off(ctx)
  ctx.emit_explicit_probe()
end

function on_center_spot(ctx)
  ctx.emit("M64 P0")
  ctx.emit(dwell(ctx.effective_dwell_sec or 0.1))
  ctx.emit("M63 P0")
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M62 P2")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M63 P2")
end

function on_footer(ctx)
  ctx.emit("M63 P0")
  ctx.emit("G40 G94")
  ctx.emit("M30")
  ctx.emit("%")
end
