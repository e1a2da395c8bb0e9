-- CSLab SimCNC (3.5 / 3.6+): post-processor for CSLab SimCNC 3.5 and 3.6 or later.
post = {
  api_version = 1,
  id = "simcnc",
  name = "CSLab SimCNC (3.5 / 3.6+)",
  description = "CSLab SimCNC IP-M/IP-S post-processor supporting SimCNC 3.5 (4D spoofed G94 / modal G94) and SimCNC 3.6+ (G93 inverse-time, #4061 parameter THC, G64 path blending, IJK arcs, and stroke feathering).",
  file_extension = "nc",
  base_dialect = "simcnc",
  comment_style = "semicolon_and_parens",
  percent_framing = "both",
  trailing_newline = false,
  rotary_feed_mode = "inverse_time_g93",
  g93_scope = "stroke_only",
  rotary_axis_letter = "A",
  dwell_unit = "milliseconds",
  z_model = "explicit",
  supports_hardware_kerf = true,
  supports_scribe_g52 = false,
  bakes_scribe_xy_offset = false,
  forces_modal_g94_only = false,
  micro_move_min_mm = 0.0,
  g93_linear_deadband_mm = 0.0,
  restores_g94_before_safe_z = false,
  emits_program_end_safe_z_before_footer = false,
  probes_relative_to_pierce_surface = false,
  default_probe_gcode = "G38.2",
  dwell_g_word = "G4",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M2", "M02" },
}

-- CSLab simCNC with IP-M/IP-S: M3/M5 torch, THC through parameter #4061
-- (0 locked, 1 active), G64 path blending, and millisecond dwells. 3.5
-- writes G94 throughout (rotary feed spoofed); 3.6 and later switch to
-- G93 inverse time for rotary strokes.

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

local function v36(ctx)
  return ctx.settings.simcnc_version ~= "3.5"
end

local function blending(ctx)
  ctx.emit("G64 P" .. num(0.05 / (ctx.unit_scale_mm or 1), ctx.linear_decimals))
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = true, inverse_time = v36(ctx) }
end

function on_startup_variable_init(ctx)
  ctx.emit("%")
  ctx.emit(comment("CSLab simCNC"))
  ctx.emit(ctx.unit_word .. " G90 G40 G17")
  ctx.emit("#4061 = 0")
end

function on_startup_feed_and_blending(ctx)
  ctx.emit("G94")
  blending(ctx)
end

function on_pack_startup_feed_and_blending(ctx)
  ctx.emit("G94")
  blending(ctx)
end

function on_closed_profile_preamble_var(ctx)
  ctx.emit("#4062 = 1")
end

function on_should_use_edge_start_ihs(ctx)
  return { use = ctx.settings.edge_start == true }
end

function on_edge_start_ihs(ctx)
  ctx.emit_edge_start_move()
  ctx.emit_explicit_probe()
end

function on_pre_pierce_z_comment(ctx)
  ctx.emit(comment("PIERCE Z " .. len(ctx, ctx.pierce_surface_z)))
end

function on_rotary_pre_pierce_move(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_pre_torch_on(ctx)
  ctx.emit_explicit_probe()
end

function on_torch_on(ctx)
  ctx.emit("M3")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = true }
end

function on_post_torch_on_thc_lock(ctx)
  ctx.emit("#4061 = 0")
end

function on_flat_param_thc_sync_boundary(ctx)
  ctx.emit(ctx.reason == "unlock" and "#4061 = 1" or "#4061 = 0")
end

function on_enter_cut_feed_mode(ctx)
  if ctx.is_rotary_g93 and v36(ctx) then
    ctx.emit("G93")
  end
end

function on_exit_cut_feed_mode(ctx)
  if ctx.is_rotary_g93 and v36(ctx) then
    ctx.emit("G94")
  end
end

function on_tab_transition(ctx)
  ctx.emit("#4061 = 0")
end

function on_scribe_stroke_transition(ctx)
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_early_torch_off(ctx)
  ctx.emit("M5")
  return { thc_locked = true }
end

function on_torch_off_and_retract(ctx)
  ctx.emit("M5")
  ctx.emit("#4061 = 0")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
  return { thc_locked = true }
end

function on_post_cut_reset(ctx)
  ctx.emit("G94")
end

function on_center_mark_end(ctx)
  ctx.emit("M5")
end

function on_end_label_plate_z_reuse(ctx)
  ctx.emit(comment("REUSE PLATE Z"))
end

function on_consumable_swap(ctx)
  ctx.emit("M5")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
  ctx.emit("M0")
end

function on_sanitize_comment(ctx)
  local text = ctx.settings.comment_text or ""
  return (text:gsub("[()]", ""))
end

function on_swirl_comment(ctx)
  ctx.emit(comment("SWIRL " .. (ctx.settings.swirl or "")))
end

function on_program_end(ctx)
  ctx.emit("M5")
  ctx.emit("G94")
  ctx.emit("M30")
  ctx.emit("%")
end
