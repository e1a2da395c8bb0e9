// The scripting-interface documentation the post-processor editor shows.
// Its texts are part of the interface: scripts and users rely on them.

#include <string>
#include <vector>

#include "app/shop_services.h"
#include "vexoapi/records_postprocessor.h"

namespace spindrake::app {

namespace {

// One row of the hook table. It holds bare pointers, which is fine for string literals because
// they live as long as the program; text built at run time would need an owning type.
struct HookRow {
  const char* name;
  const char* description;
  // The sample's lines in order, without indent or line break, since hookExample adds both. Empty
  // for a hook shown as a bare stub.
  std::vector<const char*> body;
};

// "function <name>(ctx)", each body line indented by two blanks, "end".
std::string hookExample(const HookRow& row) {
  // For on_validate with the single body line "return nil" this gives three lines: "function
  // on_validate(ctx)", "  return nil" and "end". An empty body gives just the first and the last.
  std::string out = std::string("function ") + row.name + "(ctx)";
  for (const char* line : row.body) {
    // The break comes before each line and not after it, so an empty body leaves no blank line and
    // the finished text has no trailing newline.
    out += "\n  ";
    out += line;
  }
  out += "\nend";
  return out;
}

}  // namespace

// Turns the table into the response's own type. Each call returns a new vector, so a caller may
// move or change it without touching the table.
std::vector<vexoapi::PostProcessorHookDoc> postProcessorHookDocs() {
  // Static, so the rows are built once, on the first call; the language makes that safe when
  // several threads arrive together, and being const the table then needs no lock. Nothing sorts
  // the rows, so their order here is the order in the answer. Samples containing quotes are raw
  // strings, which keeps the Lua readable as written.
  static const std::vector<HookRow> kHooks = {
      {"on_preamble", "Emit initial modal codes, units, G92 rotary zero, cut chart setup, and safe Z retract.",
       {R"(ctx.emit(ctx.unit_word .. " G90 G40 G94"))"}},
      {"on_pierce",
       "Perform IHS touch-off probe, pierce height rapid, M3 ignition, dwell, plunge, and optional G93 entry.",
       {"ctx.emit_explicit_probe(ctx.pierce_surface_z)", R"(ctx.emit("M3"))", "return { initial_thc_locked = true }"}},
      {"on_torch_off", "Lock THC if unlocked, turn torch off (M5), and optionally restore G94.",
       {R"(ctx.emit("M5"))", "return { thc_locked = true }"}},
      {"on_thc_lock", "Inhibit/lock THC during corners, small holes, or void crossings.", {R"(ctx.emit("M62 P2"))"}},
      {"on_thc_unlock", "Re-enable/unlock THC on straight steady-state segments.", {R"(ctx.emit("M63 P2"))"}},
      {"on_footer", "Emit program-end G92.1 cleanup, rotary unwrap/home, optional M0 pause, and M30/M02.",
       {R"(ctx.emit("G0 Z" .. sd.fmt(ctx.safe_z / ctx.unit_scale_mm, ctx.linear_decimals)))", R"(ctx.emit("M30"))"}},
      {"on_capabilities",
       "Compute dynamic capabilities, z_origin_offset_mm, cut_z_mode, and simulator tokens from ctx.settings and "
       "ctx.stock.",
       {R"(return { sim_z_model = "EXPLICIT" })"}},
      {"on_validate", "Validate stock geometry and machine settings before compiling.", {"return nil"}},
      {"on_preamble_post_sim", "Emit extra comment directives right after SPINDRAKE SIM.", {}},
      {"on_piece_start", "Emit status/setup lines at the start of each packed piece.", {}},
      {"on_between_pieces", "Reset/unwind rotary axis or retract between packed pieces.", {}},
      {"on_post_piece_wrap", "Emit rotary modulo wrap reset after the final piece.", {}},
      {"on_pre_cut_setup", "Emit per-feature setup lines immediately before positioning to pierce point.", {}},
      {"on_inline_thc_suffix", "Return inline motion suffix word(s) for inline-THC dialects (e.g. Mach3/WinCNC).",
       {"return nil"}},
      {"on_post_arc_ok_check", "Emit THC lock lines immediately after short initial Arc-OK verification step.", {}},
      {"on_void_arc_ok_ignore", "Disable Arc-OK transfer failure detection before crossing a prior kerf void.", {}},
      {"on_void_arc_ok_restore", "Re-enable Arc-OK detection after clearing a kerf void.", {}},
      {"on_hardware_kerf", "Return G41/G42 cutter compensation activation words when supports_hardware_kerf=true.",
       {R"(return { ctx.mode == "g41" and "G41" or "G42" })"}},
      {"on_dwell", "Format a custom dwell block for ctx.seconds.", {R"(return "G04 P" .. sd.fmt(ctx.seconds, 3))"}},
      {"on_resolve_cut_z", "Custom per-vertex Z coordinate in mm, or nil to omit Z.", {"return ctx.z"}},
      {"on_center_spot", "Touch off, spark center-spot mark, dwell, torch off, and retract.", {}},
      {"on_coaxial_scribe_preamble", "Emit header commands before coaxial EasyScribe routine.", {}},
      {"on_coaxial_scribe_touch_off", "Touch off surface Z0 for coaxial EasyScribe spring preload.", {}},
      {"on_coaxial_scribe_postamble", "Emit cleanup commands after coaxial EasyScribe routine.", {}},
      {"on_pneumatic_scribe_select", "Select pneumatic scribe tool offset/tool number.", {}},
      {"on_pneumatic_scribe_on", "Deploy/activate pneumatic scribe actuator.", {}},
      {"on_pneumatic_scribe_off", "Retract/deactivate pneumatic scribe actuator.", {}},
      {"on_pneumatic_scribe_restore", "Restore primary plasma tool after pneumatic scribing.", {}},
      {"on_post_pneumatic_scribe", "Emit post-feature cleanup lines after pneumatic scribe contour.", {}},
      {"on_before_pause", "Emit preparation commands before inter-piece M0 pause.", {}},
      {"on_before_scribe_swap", "Emit preparation commands before EasyScribe consumable swap pause.", {}},
      {"on_ensure_plasma_tool", "Ensure active tool/head is switched back to plasma.", {}},
      {"on_post_safe_z_retract", "Emit post-retract lines after rising to safe Z.", {}},
      {"on_post_explicit_probe", "Emit follow-up lines after an explicit Z probe completes.", {}},
      {"on_intra_body_rotary_reset",
       "Optional custom intra-body modulo-360 rotary coordinate reset sequence between features.",
       {}},
  };
  std::vector<vexoapi::PostProcessorHookDoc> out;
  out.reserve(kHooks.size());
  // Each row gives exactly one entry. The one for on_pierce, with three body lines, gets a sample
  // of five lines.
  for (const HookRow& row : kHooks) {
    // The values are matched by position: name, description, then sample. As they are all text, a
    // swapped pair could still compile and would only show up on the page.
    out.push_back({row.name, row.description, hookExample(row)});
  }
  return out;
}

// Each row gives the field's name, its group, its description and a sample value, in that order.
// Rows of one group stand together and are returned as written, so a new field belongs next to its
// group. Samples are text even for numbers and flags, which keeps forms such as "0.500" intact;
// the settings and options tables show an access path instead of a value.
std::vector<vexoapi::PostProcessorCtxFieldDoc> postProcessorCtxFieldDocs() {
  // Several lengths are documented in millimetres whatever the output unit, so a script has to
  // divide by unit_scale_mm before emitting them, as the on_footer sample does. A safe_z of 25.0
  // stays 25.0 in a metric job, but in an inch job it is 25.0 / 25.4, about 0.9843 at four
  // decimals.
  return {
      {"unit_word", "Units & Format", "Active unit code (G21 for mm, G20 for inches)", "G21"},
      {"unit_scale_mm", "Units & Format", "Millimeters per output unit (1.0 metric, 25.4 imperial)", "1.0"},
      {"linear_decimals", "Units & Format", "Decimal places for linear coordinates (3 mm, 4 in)", "3"},
      {"safe_z", "Z & Probing", "Safe retract height in mm", "25.0"},
      {"pierce_surface_z", "Z & Probing", "Nominal material surface Z at pierce point in mm", "0.0"},
      {"entry_z", "Z & Probing", "Cut entry surface Z in mm", "0.0"},
      {"effective_dwell_sec", "Pierce & Cut", "Resolved pierce breakthrough dwell in seconds", "0.500"},
      {"plunge_rate", "Pierce & Cut", "Z plunge feed rate in mm/min", "1000.0"},
      {"should_emit_vertical_plunge", "Pierce & Cut", "True when post should plunge from pierce height to cut height",
       "true"},
      {"is_flat", "Job & Stock", "True for 2D flat sheet stock", "true"},
      {"is_rotary_g93", "Job & Stock", "True when rotary strokes use G93 inverse-time feed", "true"},
      {"use_y_wrap", "Job & Stock", "True when round tube is wrapped onto Y axis", "false"},
      {"rotary_axis_letter", "Rotary", "Configured rotary axis letter (A, B, or W)", "A"},
      {"rotary_zero_line", "Rotary", "Rotary zeroing command for preamble", "G92 A0.000"},
      {"recenter_axis", "Rotary", "Cross-tube axis to recenter at EOF (Y or X)", "Y"},
      {"reason", "THC", "Reason string passed to on_thc_lock", "small_hole"},
      {"arc_volts", "Cut Chart", "Target plasma arc voltage (V)", "132.0"},
      {"amps", "Cut Chart", "Target plasma amperage (A)", "45"},
      {"settings", "Settings",
       "Active machine/session settings table (cut_height, pierce_height, kerf_width, feed_rate, etc.)",
       "ctx.settings.cut_height"},
      {"options", "Options",
       "Resolved per-post option values declared in post.options (defaults merged with machine/session overrides)",
       "ctx.options.my_option"},
  };
}

}  // namespace spindrake::app
