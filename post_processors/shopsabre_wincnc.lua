-- ShopSabre WinCNC: post-processor for ShopSabre WinCNC, with the SideKick rotary.
post = {
  api_version = 1,
  id = "shopsabre_wincnc",
  name = "ShopSabre WinCNC",
  description = "ShopSabre WinCNC (+ SideKick Rotary) Plasma with square-bracket comments, G22 metric mode, configurable rotary axis (A/W/B), L38.1 cut-chart setup, v3.106d inline D1/D0 THC suffix, and software G92 modulo-360 rotary unwind.",
  file_extension = "tap",
  base_dialect = "shopsabre_wincnc",
  comment_style = "brackets",
  percent_framing = "none",
  trailing_newline = false,
  rotary_feed_mode = "modal_g94",
  g93_scope = "program",
  rotary_axis_letter = "A",
  dwell_unit = "seconds",
  z_model = "controller",
  supports_hardware_kerf = false,
  supports_scribe_g52 = false,
  bakes_scribe_xy_offset = false,
  forces_modal_g94_only = false,
  micro_move_min_mm = 0.0,
  g93_linear_deadband_mm = 0.0,
  restores_g94_before_safe_z = false,
  emits_program_end_safe_z_before_footer = false,
  probes_relative_to_pierce_surface = false,
  default_probe_gcode = "G31",
  dwell_g_word = "G04",
  dwell_param_word = "X",
  program_end_codes = { "M66" },
}

-- ShopSabre WinCNC: comments in square brackets, G22 metric (G20 inch),
-- torch on output 1 with M11C1 and off with M12C1, cut-chart setup with
-- L38.1, THC switched inline by a D1/D0 suffix on cut lines (v3.106d),
-- and the rotary unwound in software with G92 modulo 360.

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
  return "[" .. text:gsub("[%[%]]", "") .. "]"
end

local function unit_word(ctx)
  return ctx.unit_word == "G20" and "G20" or "G22"
end

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = false, rotary_axes = { "A", "W", "B" } }
end

function on_preamble(ctx)
  ctx.emit(comment("ShopSabre WinCNC plasma"))
  ctx.emit(unit_word(ctx))
  ctx.emit("G90")
end

function on_preamble_post_sim(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_pre_cut_setup(ctx)
  local amps = ctx.amps or 0
  local volts = ctx.arc_volts or 0
  ctx.emit("L38.1 A" .. num(amps, 0) .. " V" .. num(volts, 1))
end

function on_pierce(ctx)
  -- the controller finds the surface and the pierce height itself when
  -- the torch fires, from the L38.1 setup
  ctx.emit("M11C1")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_inline_thc_suffix(ctx)
  if ctx.reason == "locked" then
    return " D0"
  end
  return " D1"
end

function on_thc_lock(ctx)
  ctx.set_state("thc_suffix", " D0")
end

function on_thc_unlock(ctx)
  ctx.set_state("thc_suffix", " D1")
end

function on_torch_off(ctx)
  ctx.emit("M12C1")
  return { thc_locked = true }
end

function on_post_piece_wrap(ctx)
  local angle = (ctx.settings.rotary_angle_deg or 0) % 360
  ctx.emit("G92 " .. ctx.rotary_axis_letter .. num(angle, 3))
end

function on_center_spot(ctx)
  ctx.emit("M11C1")
  ctx.emit(dwell(ctx.effective_dwell_sec or 0.1))
  ctx.emit("M12C1")
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M11C2")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M12C2")
end

function on_footer(ctx)
  ctx.emit("M12C1")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
  ctx.emit("M66")
end
