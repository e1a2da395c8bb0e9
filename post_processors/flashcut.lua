-- FlashCut CNC Plasma: post-processor for FlashCut CNC.
post = {
  api_version = 1,
  id = "flashcut",
  name = "FlashCut CNC Plasma",
  description = "FlashCut CNC Plasma supporting Mode 1 FabHead Cut2D (#fabhead.mode = Cut / G600 / M51) and Mode 2 Explicit Dynamic-Z (G631/G630, G602/G603 THC, G605 touch-off, M50/M51, M101 arc transfer).",
  file_extension = "nc",
  base_dialect = "flashcut",
  comment_style = "parens",
  percent_framing = "none",
  trailing_newline = false,
  rotary_feed_mode = "inverse_time_g93",
  g93_scope = "program",
  rotary_axis_letter = "A",
  dwell_unit = "seconds",
  z_model = "controller",
  supports_hardware_kerf = false,
  supports_scribe_g52 = false,
  bakes_scribe_xy_offset = true,
  forces_modal_g94_only = false,
  micro_move_min_mm = 0.0,
  g93_linear_deadband_mm = 0.0,
  restores_g94_before_safe_z = true,
  emits_program_end_safe_z_before_footer = false,
  probes_relative_to_pierce_surface = false,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G04",
  dwell_param_word = "X",
  program_end_codes = { "M30", "M2", "M02" },
}

-- Two modes: Mode 1 hands pierce and height control to the FabHead
-- (G600 starts a cut, M51 ends it); Mode 2 drives Z itself with the G605
-- touch-off, M50 fire, M101 arc-transfer wait and G602/G603 THC.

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

local function fabhead(ctx)
  return ctx.is_flat and ctx.settings.flashcut_mode ~= "explicit_dynamic_z"
end

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = false, modes = { "fabhead_cut2d", "explicit_dynamic_z" } }
end

function on_preamble(ctx)
  ctx.emit(comment("FlashCut CNC plasma"))
  ctx.emit(ctx.unit_word .. " G90 G40")
  if fabhead(ctx) then
    ctx.emit("#fabhead.mode = Cut")
  else
    ctx.emit("G630")
  end
end

function on_pierce(ctx)
  if fabhead(ctx) then
    ctx.emit("G600")
  else
    ctx.emit("G605")
    ctx.emit("M50")
    ctx.emit("M101")
    if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
      ctx.emit(dwell(ctx.effective_dwell_sec))
    end
  end
  return { initial_thc_locked = true }
end

function on_thc_lock(ctx)
  if not fabhead(ctx) then
    ctx.emit("G603")
  end
end

function on_thc_unlock(ctx)
  if not fabhead(ctx) then
    ctx.emit("G602")
  end
end

function on_torch_off(ctx)
  ctx.emit("M51")
  if not fabhead(ctx) then
    ctx.emit("G603")
  end
  return { thc_locked = true }
end

function on_before_pause(ctx)
  ctx.emit("M51")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_before_scribe_swap(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
  ctx.emit(comment("SWAP TO SCRIBE"))
end

function on_coaxial_scribe_touch_off(ctx)
  ctx.emit("G605")
end

function on_intra_body_rotary_reset(ctx)
  ctx.emit("G92 " .. ctx.rotary_axis_letter .. "0")
end

function on_center_spot(ctx)
  ctx.emit("M50")
  ctx.emit(dwell(ctx.effective_dwell_sec or 0.1))
  ctx.emit("M51")
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M52")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M53")
end

function on_footer(ctx)
  ctx.emit("M51")
  if not fabhead(ctx) then
    ctx.emit("G631")
  end
  ctx.emit("M30")
end
