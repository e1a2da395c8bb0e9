-- Lincoln Electric Torchmate VMD: post-processor for Lincoln Electric Torchmate VMD (Accumove MVC).
post = {
  api_version = 1,
  id = "torchmate_vmd",
  name = "Lincoln Electric Torchmate VMD",
  description = "Lincoln Electric Torchmate VMD (Accumove MVC) with apostrophe comments, G70/G71 units, M64/M65 tool down/up plasma and plate marker control, G04 D<ms> dwells, explicit G00/G01/G02/G03 per block, and 3-axis Y-wrap concentric round rotary.",
  file_extension = "gm",
  base_dialect = "torchmate_vmd",
  comment_style = "apostrophe",
  percent_framing = "none",
  trailing_newline = false,
  rotary_feed_mode = "modal_g94",
  g93_scope = "program",
  rotary_axis_letter = "A",
  force_rotary_y_wrap = true,
  dwell_unit = "milliseconds",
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
  default_probe_gcode = "G31",
  dwell_g_word = "G04",
  dwell_param_word = "D",
  program_end_codes = { "M02", "M2" },
  options = {
    { key = "emit_tool_change_m06", label = "Tool change M06", description = "Write T# M06 when switching between plasma and marker.", type = "bool", default = true },
    { key = "emit_g40_cancel_comp", label = "G40 cancel", description = "Write G40 in the preamble and after each cut.", type = "bool", default = false },
    { key = "return_to_zero_at_end", label = "Return to zero", description = "Rapid to X0 Y0 at the end of the program.", type = "bool", default = false },
    {
      key = "plate_marker_offset_mode",
      label = "Marker offset",
      description = "Where the plate marker offset comes from.",
      type = "enum",
      default = "vmd_tool_library",
      choices = {
        { value = "vmd_tool_library", label = "VMD tool library" },
        { value = "bake_xy_offset", label = "Baked into the coordinates" },
      },
    },
    {
      key = "center_spot_tool",
      label = "Center-spot tool",
      description = "Tool that marks hole centres.",
      type = "enum",
      default = "plate_marker_t2",
      choices = {
        { value = "plate_marker_t2", label = "Plate marker T2" },
        { value = "plasma_t1", label = "Plasma T1" },
      },
    },
    { key = "center_spot_dwell_ms", label = "Center-spot dwell", description = "Dwell of a plasma centre spot.", type = "int", default = 150, min = 10, max = 2000, step = 10, unit = "ms" },
  },
  emits_explicit_motion_code_per_line = true,
}

-- Torchmate VMD (Accumove): apostrophe comments, G70 inch / G71 metric,
-- M64 tool down (fire) and M65 tool up for plasma and plate marker alike,
-- G04 D<milliseconds> dwells, T1 plasma / T2 marker with M06, M02 at the
-- end.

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
  return "' " .. text:gsub("'", "")
end

local function dwell_ms(ms)
  return post.dwell_g_word .. " " .. post.dwell_param_word .. string.format("%d", math.floor(ms + 0.5))
end

local function tool(ctx, n)
  if opt(ctx, "emit_tool_change_m06", true) then
    ctx.emit("T" .. n .. " M06")
  end
end

function on_capabilities(ctx)
  return { thc = false, probing = false, rotary = false, y_wrap = true, hardware_kerf = false, marker = true }
end

function on_validate(ctx)
  if ctx.is_rotary_g93 then
    return "Torchmate VMD has no rotary axis; round tube is cut with the 3-axis Y-wrap"
  end
  return nil
end

function on_preamble(ctx)
  ctx.emit(comment("Lincoln Electric Torchmate VMD"))
  ctx.emit(ctx.unit_word == "G20" and "G70" or "G71")
  ctx.emit("G90")
  if opt(ctx, "emit_g40_cancel_comp", false) then
    ctx.emit("G40")
  end
end

function on_ensure_plasma_tool(ctx)
  tool(ctx, 1)
end

function on_pierce(ctx)
  ctx.emit("M64")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell_ms(ctx.effective_dwell_sec * 1000))
  end
  return { initial_thc_locked = true }
end

function on_dwell(ctx)
  return { dwell_ms((ctx.effective_dwell_sec or 0) * 1000) }
end

function on_torch_off(ctx)
  ctx.emit("M65")
  if opt(ctx, "emit_g40_cancel_comp", false) then
    ctx.emit("G40")
  end
  return { thc_locked = true }
end

function on_center_spot(ctx)
  if opt(ctx, "center_spot_tool", "plate_marker_t2") == "plasma_t1" then
    tool(ctx, 1)
    ctx.emit("M64")
    ctx.emit(dwell_ms(opt(ctx, "center_spot_dwell_ms", 150)))
    ctx.emit("M65")
  else
    tool(ctx, 2)
    ctx.emit("M64")
    ctx.emit("M65")
    tool(ctx, 1)
  end
end

function on_pneumatic_scribe_select(ctx)
  tool(ctx, 2)
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M64")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M65")
end

function on_pneumatic_scribe_restore(ctx)
  tool(ctx, 1)
end

function on_footer(ctx)
  ctx.emit("M65")
  if opt(ctx, "return_to_zero_at_end", false) then
    ctx.emit("G00 X0 Y0")
  end
  ctx.emit("M02")
end
