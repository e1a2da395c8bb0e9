-- Hypertherm EDGE Connect (EIA): post-processor for Hypertherm EDGE Connect and ProNest industrial EIA.
post = {
  api_version = 1,
  id = "hypertherm_eia",
  name = "Hypertherm EDGE Connect (EIA)",
  description = "Hypertherm EDGE Connect / ProNest industrial EIA post-processor with G70/G71 units, M07/M08 torch control, M50/M51 THC disable/enable, optional G59 V### cut-chart parameters, G41/G42 + optional G43 D# X<kerf> hardware kerf, Marker 1 M11/M09/M10/M12, and concentric round Y-wrap.",
  file_extension = "cnc",
  base_dialect = "hypertherm_eia",
  comment_style = "parens",
  percent_framing = "none",
  trailing_newline = false,
  rotary_feed_mode = "modal_g94",
  g93_scope = "program",
  rotary_axis_letter = "A",
  force_rotary_y_wrap = true,
  dwell_unit = "seconds",
  z_model = "controller",
  supports_hardware_kerf = true,
  supports_scribe_g52 = false,
  bakes_scribe_xy_offset = true,
  forces_modal_g94_only = true,
  micro_move_min_mm = 0.0,
  g93_linear_deadband_mm = 0.0,
  restores_g94_before_safe_z = false,
  emits_program_end_safe_z_before_footer = false,
  probes_relative_to_pierce_surface = false,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G04",
  dwell_param_word = "X",
  program_end_codes = { "M02", "M2", "M30" },
  options = {
    {
      key = "unit_code_style",
      label = "Unit codes",
      description = "Words that select inch or metric units.",
      type = "enum",
      default = "g70_g71",
      choices = {
        { value = "g70_g71", label = "G70 / G71" },
        { value = "g20_g21", label = "G20 / G21" },
      },
    },
    {
      key = "torch_syntax",
      label = "Torch codes",
      description = "Words that switch the cutting torch.",
      type = "enum",
      default = "m07_m08",
      choices = {
        { value = "m07_m08", label = "M07 / M08" },
        { value = "rf_rt", label = "RF / RT" },
      },
    },
    {
      key = "program_end_code",
      label = "Program end",
      description = "Code written at the end of the program.",
      type = "enum",
      default = "M02",
      choices = {
        { value = "M02", label = "M02" },
        { value = "M30", label = "M30" },
      },
    },
    { key = "emit_percent_framing", label = "% framing", description = "Write a % line before and after the program.", type = "bool", default = false },
    { key = "emit_g59_cut_chart", label = "G59 cut chart", description = "Select cut-chart parameters with G59 V### words.", type = "bool", default = false },
    { key = "g59_process_id", label = "G59 process", description = "Process number written with G59.", type = "int", default = 0, min = 0, max = 999, step = 1 },
    { key = "emit_g43_kerf", label = "G43 kerf", description = "Load the kerf with G43 D# X<kerf>.", type = "bool", default = false },
    { key = "g43_tool_slot", label = "G43 slot", description = "Kerf register used by G43.", type = "int", default = 1, min = 1, max = 99, step = 1 },
    {
      key = "plasma_mark_mode",
      label = "Plasma marking",
      description = "Codes used for plasma marking.",
      type = "enum",
      default = "m09_m10",
      choices = {
        { value = "m09_m10", label = "M09 / M10" },
        { value = "xpr_m07_m08", label = "XPR M07 / M08" },
      },
    },
    { key = "emit_feedrate", label = "Feed words", description = "Write F words.", type = "bool", default = true },
    { key = "emit_line_numbers", label = "Line numbers", description = "Write N words.", type = "bool", default = false },
  },
  zero_pad_motion_codes = true,
  coordinate_mode = "absolute",
  allow_native_arcs = true,
  max_arc_sweep_deg = 180.0,
  emit_comments = true,
  emit_feedrate = true,
  emit_line_numbers = false,
}

-- Industrial EIA for EDGE Connect: G70 inch / G71 metric (or G20/G21),
-- M07 cut on and M08 cut off (or RF/RT), M50 THC disable and M51 enable,
-- optional G59 cut-chart process and G43 kerf, program end M02 or M30.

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

local function opt(ctx, key, default)
  local v = ctx.options[key]
  if v == nil then
    return default
  end
  return v
end

local function comment(text)
  return "(" .. text:gsub("[()]", "") .. ")"
end

local function unit_word(ctx)
  if opt(ctx, "unit_code_style", "g70_g71") == "g20_g21" then
    return ctx.unit_word
  end
  return ctx.unit_word == "G20" and "G70" or "G71"
end

local function torch_on(ctx)
  return opt(ctx, "torch_syntax", "m07_m08") == "rf_rt" and "RF" or "M07"
end

local function torch_off(ctx)
  return opt(ctx, "torch_syntax", "m07_m08") == "rf_rt" and "RT" or "M08"
end

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. num(sec, 3)
end

function on_capabilities(ctx)
  return { thc = true, probing = false, rotary = false, y_wrap = true, hardware_kerf = true, marker = true }
end

function on_validate(ctx)
  if ctx.is_rotary_g93 then
    return "Hypertherm EIA output has no rotary axis; use the Y-wrap for round tube"
  end
  return nil
end

function on_preamble(ctx)
  if opt(ctx, "emit_percent_framing", false) then
    ctx.emit("%")
  end
  ctx.emit(comment("Hypertherm EDGE Connect EIA"))
  ctx.emit(unit_word(ctx))
  ctx.emit("G90")
  ctx.emit("G40")
  if opt(ctx, "emit_g59_cut_chart", false) then
    ctx.emit("G59 V" .. string.format("%03d", opt(ctx, "g59_process_id", 0)))
  end
end

function on_pierce(ctx)
  ctx.emit("M50")
  ctx.emit(torch_on(ctx))
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_dwell(ctx)
  return { dwell(ctx.effective_dwell_sec or 0) }
end

function on_thc_lock(ctx)
  ctx.emit("M50")
end

function on_thc_unlock(ctx)
  ctx.emit("M51")
end

function on_torch_off(ctx)
  ctx.emit(torch_off(ctx))
  return { thc_locked = true }
end

function on_hardware_kerf(ctx)
  local kerf = (ctx.settings.kerf_width_mm or 0) / (ctx.unit_scale_mm or 1)
  if opt(ctx, "emit_g43_kerf", false) then
    ctx.emit("G43 D" .. opt(ctx, "g43_tool_slot", 1) .. " X" .. num(kerf, ctx.linear_decimals))
  end
  ctx.emit(ctx.settings.kerf_side == "right" and "G42" or "G41")
end

function on_center_spot(ctx)
  ctx.emit(torch_on(ctx))
  ctx.emit(dwell(ctx.effective_dwell_sec or 0.1))
  ctx.emit(torch_off(ctx))
end

function on_pneumatic_scribe_select(ctx)
  ctx.emit("M11")
end

function on_pneumatic_scribe_on(ctx)
  if opt(ctx, "plasma_mark_mode", "m09_m10") == "xpr_m07_m08" then
    ctx.emit("M07")
  else
    ctx.emit("M09")
  end
end

function on_pneumatic_scribe_off(ctx)
  if opt(ctx, "plasma_mark_mode", "m09_m10") == "xpr_m07_m08" then
    ctx.emit("M08")
  else
    ctx.emit("M10")
  end
end

function on_pneumatic_scribe_restore(ctx)
  ctx.emit("M12")
end

function on_footer(ctx)
  ctx.emit("G40")
  ctx.emit(opt(ctx, "program_end_code", "M02"))
  if opt(ctx, "emit_percent_framing", false) then
    ctx.emit("%")
  end
end
