-- Langmuir FireControl: post-processor for Langmuir CrossFire PRO and XR with FireControl 1.6 or later.
post = {
  api_version = 1,
  id = "langmuir_firecontrol",
  name = "Langmuir FireControl",
  description = "Langmuir FireControl v1.6+ with dual-probe IHS backlash/springback loop, H0/H1 THC control, 3-axis Y-wrap rotary, and (PS<feed>) footer.",
  file_extension = "tap",
  base_dialect = "langmuir_firecontrol",
  comment_style = "parens",
  percent_framing = "none",
  trailing_newline = false,
  rotary_feed_mode = "modal_g94",
  g93_scope = "program",
  rotary_axis_letter = "A",
  force_rotary_y_wrap = true,
  dwell_unit = "seconds",
  z_model = "explicit",
  supports_hardware_kerf = false,
  supports_scribe_g52 = false,
  bakes_scribe_xy_offset = true,
  forces_modal_g94_only = false,
  micro_move_min_mm = 0.025,
  g93_linear_deadband_mm = 0.0,
  restores_g94_before_safe_z = false,
  emits_program_end_safe_z_before_footer = false,
  probes_relative_to_pierce_surface = true,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G04",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M2", "M02" },
  preamble_sentinel_line = "(v1.6-sc)",
}

-- FireControl reads a sentinel line first, fires with M3 and off with M5,
-- disables THC with H0 and enables it with H1, and probes with its own
-- dual-probe loop that takes up Z backlash and springback.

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
  return { thc = true, probing = true, rotary = false, y_wrap = true, hardware_kerf = false, scribe = true }
end

function on_validate(ctx)
  if ctx.is_rotary_g93 then
    return "FireControl has no rotary axis; round tube is cut with the 3-axis Y-wrap"
  end
  return nil
end

function on_preamble(ctx)
  ctx.emit(post.preamble_sentinel_line)
  ctx.emit(comment("Langmuir FireControl"))
  ctx.emit(ctx.unit_word .. " G90 G17")
  ctx.emit("H0")
end

function on_preamble_post_sim(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_pierce(ctx)
  ctx.emit_firecontrol_probe()
  ctx.emit("M3")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_thc_lock(ctx)
  ctx.emit("H0")
end

function on_thc_unlock(ctx)
  ctx.emit("H1")
end

function on_torch_off(ctx)
  ctx.emit("M5")
  ctx.emit("H0")
  return { thc_locked = true }
end

function on_coaxial_scribe_preamble(ctx)
  ctx.emit(comment("SCRIBE"))
end

function on_coaxial_scribe_touch_off(ctx)
  ctx.emit_firecontrol_probe()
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
  ctx.emit("(PS" .. num(ctx.settings.cut_feed or 0, 0) .. ")")
end
