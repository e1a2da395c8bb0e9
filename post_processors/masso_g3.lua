-- MASSO G3 Touch: post-processor for MASSO G3 Touch with MASSO DTHC.
post = {
  api_version = 1,
  id = "masso_g3",
  name = "MASSO G3 Touch",
  description = "MASSO G3 Touch + MASSO DTHC Plasma supporting parameterized G200 auto-IHS, Hybrid Option B1 3D ramps (C=P, M666/M667), Bare G200 + explicit G38.2/G92 Z for 4D/external THC, T112/T111 tool swaps, and M30 L bar-advance loops.",
  file_extension = "nc",
  base_dialect = "masso_g3",
  comment_style = "semicolon_and_parens",
  percent_framing = "none",
  trailing_newline = false,
  rotary_feed_mode = "inverse_time_g93",
  g93_scope = "stroke_only",
  rotary_axis_letter = "A",
  dwell_unit = "milliseconds",
  z_model = "controller",
  supports_hardware_kerf = false,
  supports_scribe_g52 = false,
  bakes_scribe_xy_offset = false,
  forces_modal_g94_only = false,
  micro_move_min_mm = 0.0,
  g93_linear_deadband_mm = 0.0,
  restores_g94_before_safe_z = true,
  emits_program_end_safe_z_before_footer = false,
  probes_relative_to_pierce_surface = false,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G4",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M2", "M02" },
}

-- MASSO G3 with the MASSO DTHC: G200 runs the auto-IHS (with parameters,
-- or bare before an explicit G38.2/G92 Z for 4D or an outside THC), M3/M5
-- fire and stop the torch, M667 enables and M666 disables the THC, and
-- T111/T112 switch between plasma and scribe. Dwells are milliseconds.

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
  return post.dwell_g_word .. " " .. post.dwell_param_word .. string.format("%d", math.floor(sec * 1000 + 0.5))
end

local function external_thc(ctx)
  return not ctx.is_flat or ctx.settings.thc_source == "external"
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = false, scribe = true }
end

function on_preamble(ctx)
  ctx.emit(comment("MASSO G3 plasma"))
  ctx.emit(ctx.unit_word .. " G90 G40 G17")
  -- inverse time only round each rotary stroke (g93_scope stroke_only)
  ctx.emit("G94")
  ctx.emit("M666")
end

function on_ensure_plasma_tool(ctx)
  ctx.emit("T111 M6")
end

function on_pierce(ctx)
  if external_thc(ctx) then
    ctx.emit("G200")
    ctx.emit_explicit_probe()
  else
    local ph = ctx.settings.pierce_height_mm or 3.8
    local ch = ctx.settings.cut_height_mm or 1.5
    ctx.emit("G200 P" .. len(ctx, ph) .. " C" .. len(ctx, ch))
  end
  ctx.emit("M3")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_thc_lock(ctx)
  ctx.emit("M666")
end

function on_thc_unlock(ctx)
  ctx.emit("M667")
end

function on_torch_off(ctx)
  ctx.emit("M5")
  ctx.emit("M666")
  return { thc_locked = true }
end

function on_post_safe_z_retract(ctx)
  ctx.emit("G94")
end

function on_post_piece_wrap(ctx)
  ctx.emit("G92 " .. ctx.rotary_axis_letter .. "0")
end

function on_coaxial_scribe_preamble(ctx)
  ctx.emit("T112 M6")
end

function on_coaxial_scribe_postamble(ctx)
  ctx.emit("T111 M6")
end

function on_pneumatic_scribe_select(ctx)
  ctx.emit("T112 M6")
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M8")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M9")
end

function on_pneumatic_scribe_restore(ctx)
  ctx.emit("T111 M6")
end

function on_center_spot(ctx)
  ctx.emit("M3")
  ctx.emit(dwell(ctx.effective_dwell_sec or 0.1))
  ctx.emit("M5")
end

function on_footer(ctx)
  ctx.emit("M5")
  ctx.emit("M666")
  ctx.emit("G94")
  ctx.emit("M30")
end
