-- Centroid Acorn CNC12: post-processor for Centroid Acorn with CNC12 5.4 or later.
post = {
  api_version = 1,
  id = "centroid_acorn",
  name = "Centroid Acorn CNC12",
  description = "Centroid Acorn CNC12 v5.4+ Plasma with semicolon-only comments, Regime A (2D Flat M65/M61/M62) vs Regime B (3D/4D M150 macro, G92 Z, M36 ATHC, and G93.1).",
  file_extension = "nc",
  base_dialect = "centroid_acorn",
  comment_style = "semicolon",
  percent_framing = "none",
  trailing_newline = false,
  converts_parens_to_semicolon = true,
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
  default_probe_gcode = "G31",
  dwell_g_word = "G04",
  dwell_param_word = "P",
  program_end_codes = { "M30", "M2", "M02" },
}

-- Two regimes: flat sheet leaves IHS and THC to the Acorn plasma macros
-- (M65 reset, M61 fire, M62 off); rotary and 3D work zeroes Z itself and
-- drives the ATHC with M36 around the M150 fire macro.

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
  return "; " .. text:gsub("[()]", "")
end

local function regime_b(ctx)
  return not ctx.is_flat
end

function on_capabilities(ctx)
  return { thc = true, probing = true, rotary = true, hardware_kerf = false, regimes = { "A", "B" } }
end

function on_validate(ctx)
  if ctx.is_rotary_g93 and ctx.rotary_axis_letter ~= "A" then
    return "Centroid Acorn rotary output needs the rotary axis on A"
  end
  return nil
end

function on_preamble(ctx)
  ctx.emit(comment("Centroid Acorn CNC12 plasma"))
  ctx.emit(ctx.unit_word .. " G90 G40 G17")
  if regime_b(ctx) then
    ctx.emit(comment("Regime B: 3D/4D"))
    ctx.emit(ctx.is_rotary_g93 and "G93.1" or "G94")
  else
    ctx.emit(comment("Regime A: 2D flat"))
    ctx.emit("G94")
    ctx.emit("M65")
  end
end

function on_pierce(ctx)
  if regime_b(ctx) then
    -- Z is zeroed on the surface (G31, G92 Z) and the torch rises to the
    -- pierce height before the M150 fire macro
    ctx.emit_explicit_probe()
    ctx.emit("M150")
  else
    ctx.emit("M61")
  end
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(post.dwell_g_word .. " " .. post.dwell_param_word .. num(ctx.effective_dwell_sec, 3))
  end
  return { initial_thc_locked = true }
end

function on_thc_lock(ctx)
  if regime_b(ctx) then
    ctx.emit("M36 P0")
  end
end

function on_thc_unlock(ctx)
  if regime_b(ctx) then
    ctx.emit("M36 P1")
  end
end

function on_torch_off(ctx)
  ctx.emit("M62")
  if regime_b(ctx) then
    ctx.emit("M36 P0")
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
  ctx.emit("M61")
  ctx.emit(post.dwell_g_word .. " " .. post.dwell_param_word .. num(ctx.effective_dwell_sec or 0.1, 3))
  ctx.emit("M62")
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M64")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M63")
end

function on_footer(ctx)
  ctx.emit("M62")
  ctx.emit("G94")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
  ctx.emit("M30")
end
