-- Starfire SF-2100C / Fangling F2100B (EIA): post-processor for Starfire SF-2100C and Fangling F2100B industrial EIA (two-axis XY).
post = {
  api_version = 1,
  id = "starfire_fangling",
  name = "Starfire SF-2100C / Fangling F2100B (EIA)",
  description = "Starfire SF-2100C and Fangling F2100B 2-axis XY plasma post-processor with zero-drift quantized G91 incremental default (opt G90), G21/G20 units, G92 X0 Y0, zero-padded G00/G01/G02/G03/M07/M08/M02, 180 deg arc splitting (opt G01 linearization), optional bare-EIA comment suppression, and concentric round Y-wrap.",
  file_extension = "txt",
  base_dialect = "starfire_fangling",
  comment_style = "parens",
  percent_framing = "none",
  trailing_newline = false,
  max_line_length = 80,
  uppercase_ascii_comments = true,
  preserve_coord_lines_over_max = true,
  rotary_feed_mode = "modal_g94",
  g93_scope = "program",
  rotary_axis_letter = "A",
  force_rotary_y_wrap = true,
  dwell_unit = "centiseconds",
  z_model = "controller",
  supports_hardware_kerf = false,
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
  dwell_param_word = "P",
  program_end_codes = { "M02", "M2" },
  options = {
    {
      key = "coordinate_mode",
      label = "Coordinates",
      description = "Incremental (G91) or absolute (G90) coordinates.",
      type = "enum",
      default = "incremental",
      choices = {
        { value = "incremental", label = "Incremental G91" },
        { value = "absolute", label = "Absolute G90" },
      },
    },
    {
      key = "arc_output_mode",
      label = "Arcs",
      description = "Arc moves split at 180 degrees, or arcs turned into G01 lines.",
      type = "enum",
      default = "arcs_180",
      choices = {
        { value = "arcs_180", label = "Arcs up to 180 deg" },
        { value = "linearize_g01", label = "G01 lines" },
      },
    },
    { key = "emit_comments", label = "Comments", description = "Write comments; some bare EIA controllers refuse them.", type = "bool", default = true },
    {
      key = "dwell_mode",
      label = "Pierce dwell",
      description = "How the pierce dwell is written, if at all.",
      type = "enum",
      default = "omit",
      choices = {
        { value = "omit", label = "Left to the controller" },
        { value = "starfire_l_sec", label = "Starfire G04 L<sec>" },
        { value = "fangling_p_cs", label = "Fangling G04 P<cs>" },
      },
    },
    {
      key = "thc_mcode_mode",
      label = "THC codes",
      description = "M-codes that switch the THC.",
      type = "enum",
      default = "none",
      choices = {
        { value = "none", label = "None" },
        { value = "m38_m39", label = "M38 / M39" },
      },
    },
    {
      key = "scribe_mcode_mode",
      label = "Scribe codes",
      description = "M-codes that switch the scribe.",
      type = "enum",
      default = "fangling_m09_m10",
      choices = {
        { value = "fangling_m09_m10", label = "Fangling M09 / M10" },
        { value = "starfire_m32_m33", label = "Starfire M32 / M33" },
      },
    },
    { key = "emit_feedrate", label = "Feed words", description = "Write F words.", type = "bool", default = true },
    { key = "emit_line_numbers", label = "Line numbers", description = "Write N words.", type = "bool", default = false },
  },
  zero_pad_motion_codes = true,
  coordinate_mode = "incremental",
  allow_native_arcs = true,
  max_arc_sweep_deg = 180.0,
  emit_comments = true,
  emit_feedrate = true,
  emit_line_numbers = false,
}

-- Two-axis industrial EIA for Starfire and Fangling: zero-padded codes,
-- G21/G20, G92 X0 Y0 at the start point, G91 incremental (or G90), M07
-- torch on and M08 off, and M02 at the end. The pierce dwell is left to
-- the controller unless an option asks for the Starfire L<sec> or the
-- Fangling P<centiseconds> form.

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

local function comment(ctx, text)
  if opt(ctx, "emit_comments", true) then
    ctx.emit("(" .. text:upper():gsub("[^%w%s%.,:/%-]", "") .. ")")
  end
end

local function dwell(ctx, sec)
  local mode = opt(ctx, "dwell_mode", "omit")
  if mode == "starfire_l_sec" then
    return post.dwell_g_word .. " L" .. num(sec, 2)
  elseif mode == "fangling_p_cs" then
    return post.dwell_g_word .. " " .. post.dwell_param_word .. string.format("%d", math.floor(sec * 100 + 0.5))
  end
  return nil
end

local function scribe_codes(ctx)
  if opt(ctx, "scribe_mcode_mode", "fangling_m09_m10") == "starfire_m32_m33" then
    return "M32", "M33"
  end
  return "M09", "M10"
end

function on_capabilities(ctx)
  return { thc = opt(ctx, "thc_mcode_mode", "none") ~= "none", probing = false, rotary = false, y_wrap = true, hardware_kerf = false }
end

function on_validate(ctx)
  if ctx.is_rotary_g93 then
    return "Starfire and Fangling controllers are two-axis; use the Y-wrap for round tube"
  end
  return nil
end

function on_preamble(ctx)
  comment(ctx, "Starfire / Fangling EIA")
  ctx.emit(ctx.unit_word)
  ctx.emit("G92 X0 Y0")
  ctx.emit(opt(ctx, "coordinate_mode", "incremental") == "absolute" and "G90" or "G91")
end

function on_pierce(ctx)
  ctx.emit("M07")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    local line = dwell(ctx, ctx.effective_dwell_sec)
    if line then
      ctx.emit(line)
    end
  end
  return { initial_thc_locked = true }
end

function on_dwell(ctx)
  local line = dwell(ctx, ctx.effective_dwell_sec or 0)
  if line then
    return { line }
  end
  return {}
end

function on_thc_lock(ctx)
  if opt(ctx, "thc_mcode_mode", "none") == "m38_m39" then
    ctx.emit("M39")
  end
end

function on_thc_unlock(ctx)
  if opt(ctx, "thc_mcode_mode", "none") == "m38_m39" then
    ctx.emit("M38")
  end
end

function on_torch_off(ctx)
  ctx.emit("M08")
  return { thc_locked = true }
end

function on_center_spot(ctx)
  ctx.emit("M07")
  local line = dwell(ctx, ctx.effective_dwell_sec or 0.1)
  if line then
    ctx.emit(line)
  end
  ctx.emit("M08")
end

function on_pneumatic_scribe_on(ctx)
  local on = scribe_codes(ctx)
  ctx.emit(on)
end

function on_pneumatic_scribe_off(ctx)
  local _, off = scribe_codes(ctx)
  ctx.emit(off)
end

function on_footer(ctx)
  ctx.emit("M08")
  ctx.emit("M02")
end
