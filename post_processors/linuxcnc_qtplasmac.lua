-- LinuxCNC QTPlasmaC: post-processor for LinuxCNC 2.9 or later with QTPlasmaC.
post = {
  api_version = 1,
  id = "linuxcnc_qtplasmac",
  name = "LinuxCNC QTPlasmaC",
  description = "LinuxCNC 2.9+ QTPlasmaC Plasma supporting native flat-sheet magic-comment mode (#<tube_cut> = 0), rotary/3D/edge-start #<tube_cut> = 1 with G38.2/#5063/G10 L20 P0, #<keep-z-motion> coaxial scribe, M62/M63 P1 void ArcOK ignore, M62/M63 P2 THC lock, M67 E3 Q60 small-hole speed, and centerline HSS datum.",
  file_extension = "ngc",
  base_dialect = "linuxcnc_qtplasmac",
  comment_style = "parens",
  percent_framing = "none",
  trailing_newline = true,
  rotary_feed_mode = "inverse_time_g93",
  g93_scope = "program",
  rotary_axis_letter = "A",
  dwell_unit = "seconds",
  z_model = "controller",
  supports_hardware_kerf = true,
  supports_scribe_g52 = true,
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

-- QtPlasmaC: "M3 $0 S1" fires the plasma tool and "M5 $0" stops it; flat
-- sheet leaves IHS to QtPlasmaC (#<tube_cut> = 0), rotary and edge starts
-- probe explicitly (#<tube_cut> = 1); M62/M63 P1 voids arc-OK, P2 locks
-- the THC; M67 E3 sets the small-hole velocity.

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
  return { thc = true, probing = true, rotary = true, hardware_kerf = true, scribe = true, edge_start = true }
end

function on_preamble(ctx)
  ctx.emit(comment("LinuxCNC QtPlasmaC"))
  ctx.emit(ctx.unit_word .. " G90 G40 G64 P0.01")
  if ctx.is_flat then
    ctx.emit("#<tube_cut> = 0")
  else
    ctx.emit("#<tube_cut> = 1")
  end
  ctx.emit(ctx.is_rotary_g93 and "G93" or "G94")
end

function on_pierce(ctx)
  if not ctx.is_flat then
    -- the point where the probe tripped (#5063) becomes the surface, then
    -- the torch rises to the pierce height
    ctx.emit("G38.2 Z" .. len(ctx, ctx.pierce_surface_z - 20) .. " F"
      .. num(ctx.plunge_rate / (ctx.unit_scale_mm or 1), 1))
    local float = ctx.settings.switch_offset_mm or 0
    if float > 0 then
      -- the switch trips the float travel below the surface
      ctx.emit("G10 L20 P0 Z[#5420-#5063-" .. len(ctx, float) .. "]")
    else
      ctx.emit("G10 L20 P0 Z[#5420-#5063]")
    end
    ctx.emit("G0 Z" .. len(ctx, ctx.settings.pierce_height_mm or 3.8))
  end
  ctx.emit("M3 $0 S1")
  if ctx.effective_dwell_sec and ctx.effective_dwell_sec > 0 then
    ctx.emit(dwell(ctx.effective_dwell_sec))
  end
  return { initial_thc_locked = false }
end

function on_thc_lock(ctx)
  ctx.emit("M62 P2")
  if ctx.reason == "small_hole" then
    ctx.emit("M67 E3 Q60")
  end
end

function on_thc_unlock(ctx)
  ctx.emit("M63 P2")
  ctx.emit("M67 E3 Q0")
end

function on_void_arc_ok_ignore(ctx)
  ctx.emit("M62 P1")
end

function on_void_arc_ok_restore(ctx)
  ctx.emit("M63 P1")
end

function on_torch_off(ctx)
  ctx.emit("M5 $0")
  return { thc_locked = false }
end

function on_hardware_kerf(ctx)
  local kerf = (ctx.settings.kerf_width_mm or 0) / (ctx.unit_scale_mm or 1)
  ctx.emit((ctx.settings.kerf_side == "right" and "G42.1" or "G41.1") .. " D" .. num(kerf, ctx.linear_decimals))
end

function on_between_pieces(ctx)
  ctx.emit("G40")
  ctx.emit("G0 Z" .. len(ctx, ctx.safe_z))
end

function on_coaxial_scribe_touch_off(ctx)
  ctx.emit("#<keep-z-motion> = 1")
  ctx.emit_explicit_probe()
end

function on_pneumatic_scribe_select(ctx)
  ctx.emit("T1 M6")
end

function on_pneumatic_scribe_on(ctx)
  ctx.emit("M3 $1 S1")
end

function on_pneumatic_scribe_off(ctx)
  ctx.emit("M5 $1")
end

function on_post_pneumatic_scribe(ctx)
  ctx.emit("T0 M6")
  ctx.emit("#<keep-z-motion> = 0")
end

function on_center_spot(ctx)
  ctx.emit("M3 $2 S1")
  ctx.emit(dwell(ctx.effective_dwell_sec or 0.1))
  ctx.emit("M5 $2")
end

function on_footer(ctx)
  ctx.emit("M5 $-1")
  ctx.emit("G40 G94")
  ctx.emit("M2")
end
