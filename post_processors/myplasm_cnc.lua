-- Proma MyPlasm PRO / CNC: post-processor for Proma Elektronika MyPlasm PRO (firmware 1.2, 1.3 or later) and the older 2D MyPlasm CNC.
post = {
  api_version = 1,
  id = "myplasm_cnc",
  name = "Proma MyPlasm PRO / CNC",
  description = "Proma Elektronika MyPlasm PRO (FW v1.2/v1.3+) and Legacy 2D CNC plasma controller with forced metric G21 PRO mode, G38.2/G92 or G92.38 IHS, M667/M666 inline I THC, M0 S#/M66 Q# Arc-OK wait, G4 P<ms> integer dwells, M62/M63 P<pin> scribe, and modal G94 rotary A-axis or Y-wrap.",
  file_extension = "gcode",
  base_dialect = "myplasm_cnc",
  comment_style = "parens",
  percent_framing = "none",
  trailing_newline = false,
  rotary_feed_mode = "modal_g94",
  g93_scope = "program",
  rotary_axis_letter = "A",
  dwell_unit = "milliseconds",
  z_model = "explicit",
  supports_hardware_kerf = false,
  supports_scribe_g52 = false,
  bakes_scribe_xy_offset = false,
  forces_modal_g94_only = true,
  strict_rs274_cartesian_feed = true,
  ensure_safe_z_before_rotary_rapid = true,
  micro_move_min_mm = 0.0,
  g93_linear_deadband_mm = 0.0,
  restores_g94_before_safe_z = false,
  emits_program_end_safe_z_before_footer = false,
  probes_relative_to_pierce_surface = true,
  uses_direct_g92_switch_offset = true,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G4",
  dwell_param_word = "P",
  program_end_codes = { "M30" },
  options = {
    {
      key = "controller_mode",
      label = "Controller",
      description = "Firmware generation of the controller.",
      type = "enum",
      default = "pro_fw12",
      choices = {
        { value = "pro_fw12", label = "MyPlasm PRO FW 1.2" },
        { value = "pro_fw13", label = "MyPlasm PRO FW 1.3+" },
        { value = "legacy_2d", label = "Legacy 2D MyPlasm CNC" },
      },
    },
    {
      key = "thc_voltage_mode",
      label = "THC voltage",
      description = "Where the arc-voltage setpoint comes from.",
      type = "enum",
      default = "from_profile",
      choices = {
        { value = "from_profile", label = "From the cut chart" },
        { value = "auto_athc", label = "Automatic (ATHC)" },
        { value = "controller_ui", label = "Set on the controller" },
      },
    },
    { key = "enable_thc_antidive", label = "THC anti-dive", description = "Hold the THC in corners and small features.", type = "bool", default = true },
    { key = "wait_arc_ok_timeout_sec", label = "Arc-OK timeout", description = "Seconds to wait for arc-OK before the program stops.", type = "int", default = 3, min = 0, max = 15, step = 1, unit = "s" },
    { key = "use_inline_m5", label = "Inline M5", description = "Write the torch-off M5 on the last cut line.", type = "bool", default = false },
    { key = "scribe_output_pin", label = "Scribe output", description = "Output pin of the pneumatic scribe.", type = "int", default = 1, min = 1, max = 6, step = 1 },
    { key = "rotary_use_y_wrap", label = "Rotary as Y wrap", description = "Wrap round tube onto the Y axis instead of the A axis.", type = "bool", default = false },
  },
  forces_metric_output = true,
}

-- Proma MyPlasm: always metric (G21), IHS with G38.2 + G92 (PRO) or the
-- single G92.38 (legacy 2D), M3/M5 torch, arc-OK wait M0 S# (FW 1.2) or
-- M66 Q# (FW 1.3+), THC on M667 and off M666, integer millisecond dwells,
-- scribe on an output pin with M62/M63 P<pin>.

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

local function dwell(sec)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. string.format("%d", math.floor(sec * 1000 + 0.5))
end

local function legacy(ctx)
  return opt(ctx, "controller_mode", "pro_fw12") == "legacy_2d"
end

function on_capabilities(ctx)
  return { thc = not legacy(ctx), probing = true, rotary = not legacy(ctx), y_wrap = true, hardware_kerf = false, metric_only = true }
end

function on_validate(ctx)
  if legacy(ctx) and not ctx.is_flat then
    return "The legacy 2D MyPlasm CNC cuts flat sheet only"
  end
  return nil
end

function on_preamble(ctx)
  ctx.emit(comment("Proma MyPlasm"))
  -- the controller runs in millimetres whatever the job's units
  ctx.emit("G21 G90 G17")
  ctx.emit("G94")
  if not legacy(ctx) then
    ctx.emit("M666")
  end
end

function on_pierce(ctx)
  if legacy(ctx) then
    ctx.emit("G92.38")
  else
    -- G38.2, G92 Z at the switch offset, and the rise to the pierce height
    ctx.emit_explicit_probe()
  end
  ctx.emit("M3")
  local timeout = opt(ctx, "wait_arc_ok_timeout_sec", 3)
  local mode = opt(ctx, "controller_mode", "pro_fw12")
  if mode == "pro_fw13" then
    ctx.emit("M66 Q" .. timeout)
  elseif mode == "pro_fw12" then
    ctx.emit("M0 S" .. timeout)
  end
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_dwell(ctx)
  return { dwell(ctx.effective_dwell_sec or 0) }
end

function on_thc_lock(ctx)
  if not legacy(ctx) and opt(ctx, "enable_thc_antidive", true) then
    ctx.emit("M666")
  end
end

function on_thc_unlock(ctx)
  if not legacy(ctx) and opt(ctx, "thc_voltage_mode", "from_profile") ~= "controller_ui" then
    local volts = ctx.arc_volts or 0
    if opt(ctx, "thc_voltage_mode", "from_profile") == "from_profile" and volts > 0 then
      ctx.emit("M667 I" .. num(volts, 1))
    else
      ctx.emit("M667")
    end
  end
end

function on_torch_off(ctx)
  if not opt(ctx, "use_inline_m5", false) then
    ctx.emit("M5")
  end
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
  ctx.emit("M62 P" .. opt(ctx, "scribe_output_pin", 1))
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M63 P" .. opt(ctx, "scribe_output_pin", 1))
end

function on_footer(ctx)
  ctx.emit("M5")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
  ctx.emit("M30")
end
