// SpindrakeMachinesDialectHelpers: the controller-specific fields of a
// machine profile, one panel per controller dialect in the machine dialog.
// Each field is written under its camel and snake keys, the spellings the
// server's dialect catalogue reads; defaults follow that catalogue so that a
// profile made here and one normalised by the server agree.
//
// Loaded as a plain script it installs itself on the window. Under node the
// file exports its factory so tests can run it against a stub window.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window);
  }
})(function (win) {
  'use strict';

  // The dialects the server knows, in the order the dialect select offers them.
  var DIALECTS = [
    ['simcnc', 'SimCNC (CSLab)'],
    ['generic_g94', 'Generic G94'],
    ['linuxcnc_qtplasmac', 'LinuxCNC QTPlasmaC'],
    ['langmuir_firecontrol', 'Langmuir FireControl'],
    ['mach4_ess', 'Mach4 + ESS'],
    ['mach3', 'Mach3'],
    ['masso_g3', 'MASSO G3'],
    ['centroid_acorn', 'Centroid Acorn'],
    ['grblhal', 'grblHAL'],
    ['uccnc', 'UCCNC'],
    ['flashcut', 'FlashCut CNC'],
    ['edingcnc', 'EdingCNC'],
    ['planetcnc', 'PlanetCNC TNG'],
    ['shopsabre_wincnc', 'ShopSabre WinCNC'],
    ['candcnc_commandcnc', 'CandCNC CommandCNC'],
    ['torchmate_vmd', 'Torchmate VMD'],
    ['myplasm_cnc', 'MyPlasm CNC'],
    ['hypertherm_eia', 'Hypertherm EDGE Connect EIA'],
    ['starfire_fangling', 'Starfire / Fangling EIA']
  ];

  // Field rows: camel key, snake key, type, default, min, max, unit, choices.
  // Types: bool (checkbox), int, float, choice (select of fixed values; a
  // stored value outside them shows as the default), mcode (an M-code text)
  // and text. Units: len and feed follow the profile's length unit.
  function f(camel, snake, type, dflt, min, max, unit, choices) {
    return { camel: camel, snake: snake, type: type, dflt: dflt, min: min, max: max, unit: unit || null, choices: choices || null };
  }
  var N = null;
  var FIELDS = {
    mach4_ess: [
      f('mach4THCMode', 'mach4_thc_mode', 'choice', 'standard_ess', N, N, N, ['standard_ess', 'warp9_tmc3in1']),
      f('mach4TorchControlMode', 'mach4_torch_control_mode', 'choice', 'm62_m63', N, N, N, ['m62_m63', 'm3_m5']),
      f('mach4TorchOutputPin', 'mach4_torch_output_pin', 'int', 3, 1, 64),
      f('mach4THCInhibitPin', 'mach4_thc_inhibit_pin', 'int', 2, 1, 64),
      f('mach4THCInhibitActiveLow', 'mach4_thc_inhibit_active_low', 'bool', false),
      f('mach4ProbeIndex', 'mach4_probe_index', 'int', 0, 0, 3),
      f('mach4RefDistanceMm', 'mach4_ref_distance_mm', 'float', 0, 0, 5000, 'len'),
      f('mach4EmitM2020WorkZSync', 'mach4_emit_m2020_work_z_sync', 'bool', false),
      f('mach4AD1DelaySec', 'mach4_ad1_delay_sec', 'float', 0.5, 0, 5),
      f('mach4UseESSDelayAfterArcOkay', 'mach4_use_ess_delay_after_arc_okay', 'bool', false),
      f('mach4TargetBandVolts', 'mach4_target_band_volts', 'float', 1.5, 0, 50),
      f('mach4ResponseBandAboveVolts', 'mach4_response_band_above_volts', 'float', 4, 0, 50),
      f('mach4ResponseBandBelowVolts', 'mach4_response_band_below_volts', 'float', 4, 0, 50),
      f('mach4VoltageADEnabled', 'mach4_voltage_ad_enabled', 'bool', true),
      f('mach4ATVBufferMs', 'mach4_atv_buffer_ms', 'int', 40, 0, 500),
      f('mach4HCZMaxMm', 'mach4_hc_z_max_mm', 'float', 0, 0, 500, 'len'),
      f('mach4HCZMinMm', 'mach4_hc_z_min_mm', 'float', 0, -500, 0, 'len'),
      f('mach4AD3VelocityEnabled', 'mach4_ad3_velocity_enabled', 'bool', false),
      f('mach4AD3VelocityPercent', 'mach4_ad3_velocity_percent', 'int', 85, 10, 100)
    ],
    mach3: [
      f('mach3THCMode', 'mach3_thc_mode', 'choice', 'm11_m10_sync', N, N, N,
        ['m11_m10_sync', 'candcnc_dthc_dcc', 'ess_proma150_tmc3in1', 'ess_proma_sd']),
      f('mach3THCPin', 'mach3_thc_pin', 'int', 1, 1, 6),
      f('mach3InvertM11M10Polarity', 'mach3_invert_m11_m10_polarity', 'bool', false),
      f('mach3InvertCandCNCPolarity', 'mach3_invert_candcnc_polarity', 'bool', false),
      f('mach3EmitCandCNCVoltage', 'mach3_emit_candcnc_voltage', 'bool', false),
      f('mach3PromaSDBypassOnMCode', 'mach3_proma_sd_bypass_on_mcode', 'mcode', 'M7'),
      f('mach3PromaSDBypassOffMCode', 'mach3_proma_sd_bypass_off_mcode', 'mcode', 'M9')
    ],
    shopsabre_wincnc: [
      f('winCNCTHCMode', 'wincnc_thc_mode', 'choice', 'v3106d_continuous', N, N, N, ['v3106d_continuous', 'legacy_l36_l37']),
      f('winCNCZControlStrategy', 'wincnc_z_control_strategy', 'choice', 'pattern1_m61_d1_lock', N, N, N,
        ['pattern1_m61_d1_lock', 'pattern2_direct_l38_bypass']),
      f('winCNCEmitL38_1CutParameters', 'wincnc_emit_l38_1_cut_parameters', 'bool', false),
      f('winCNCRotaryAxisLetter', 'wincnc_rotary_axis_letter', 'choice', 'A', N, N, N, ['A', 'W', 'B']),
      f('winCNCEmitG9S10Smoothing', 'wincnc_emit_g9_s10_smoothing', 'bool', false),
      f('winCNCForceExternalG04Dwell', 'wincnc_force_external_g04_dwell', 'bool', false)
    ],
    masso_g3: [
      f('massoTHCMode', 'masso_thc_mode', 'choice', 'masso_dthc_auto_ihs', N, N, N,
        ['masso_dthc_auto_ihs', 'external_up_down_thc', 'fixed_height_no_thc']),
      f('masso3DRampStrategy', 'masso_3d_ramp_strategy', 'choice', 'bare_g200_open_loop', N, N, N,
        ['bare_g200_open_loop', 'hybrid_c_equals_p_dthc']),
      f('massoUseOhmicTouchOff', 'masso_use_ohmic_touch_off', 'bool', false),
      f('massoStopAfterPierceS1', 'masso_stop_after_pierce_s1', 'bool', false),
      f('massoTHCZFeedMmMin', 'masso_thc_z_feed_mm_min', 'float', 500, 10, 5000, 'feed'),
      f('massoBarAdvanceRepeatCount', 'masso_bar_advance_repeat_count', 'int', 0, 0, 9999)
    ],
    uccnc: [
      f('uccncControllerHardware', 'uccnc_controller_hardware', 'choice', 'axbb_uc300_direct_z', N, N, N,
        ['axbb_uc300_direct_z', 'uc100_usb', 'external_z_neuron_lite']),
      f('uccncIHSMode', 'uccnc_ihs_mode', 'choice', 'inline_g31_g92', N, N, N, ['inline_g31_g92', 'legacy_m31_macro']),
      f('uccncDwellUnits', 'uccnc_dwell_units', 'choice', 'seconds', N, N, N, ['seconds', 'milliseconds']),
      f('uccncEmitUnitsCode', 'uccnc_emit_units_code', 'bool', true)
    ],
    centroid_acorn: [
      f('acornUseSmoothedG93_1', 'acorn_use_smoothed_g93_1', 'bool', true),
      f('acornRotaryTouchOffMacro', 'acorn_rotary_touch_off_macro', 'mcode', 'M150'),
      f('acornPostProbeZOffsetMm', 'acorn_post_probe_z_offset_mm', 'float', 0, 0, N, 'len'),
      f('acornUseCenterlineZZero', 'acorn_use_centerline_z_zero', 'bool', true)
    ],
    linuxcnc_qtplasmac: [
      f('qtplasmacEmitHalCutFeed', 'qtplasmac_emit_hal_cut_feed', 'bool', true),
      f('qtplasmacOptimizeLookahead', 'qtplasmac_optimize_lookahead', 'bool', true),
      f('qtplasmacUseCenterlineHSSDatum', 'qtplasmac_use_centerline_hss_datum', 'bool', true)
    ],
    grblhal: [
      f('grblhalUseVirtualPortsP2', 'grblhal_use_virtual_ports_p2', 'bool', true),
      f('grblhalEmitFeedOverrideE3', 'grblhal_emit_feed_override_e3', 'bool', true)
    ],
    generic_g94: [
      f('genericG94DwellFormat', 'generic_g94_dwell_format', 'choice', 'seconds_p', N, N, N,
        ['seconds_p', 'milliseconds_p', 'seconds_x', 'suppress']),
      f('genericG94RotaryFeedUnit', 'generic_g94_rotary_feed_unit', 'choice', 'deg_per_min', N, N, N, ['deg_per_min', 'rad_per_min']),
      f('genericG94DryRun', 'generic_g94_dry_run', 'bool', false),
      f('genericG94EmitTHCLockWarning', 'generic_g94_emit_thc_lock_warning', 'bool', true)
    ],
    planetcnc: [
      f('planetcncUseCenterlineHSSDatum', 'planetcnc_use_centerline_hss_datum', 'bool', true),
      f('planetcncUseM54QR1Lookahead', 'planetcnc_use_m54_q_r1_lookahead', 'bool', true),
      f('planetcncTHCMinSpeedRatio', 'planetcnc_thc_min_speed_ratio', 'float', 0.85, 0.5, 0.98),
      f('planetcncUseTwoStageProbe', 'planetcnc_use_two_stage_probe', 'bool', false),
      f('planetcncTwoStageProbeSlowFeedMmMin', 'planetcnc_two_stage_probe_slow_feed_mm_min', 'float', 100, 20, 500, 'feed'),
      f('planetcncEmitStatusComments', 'planetcnc_emit_status_comments', 'bool', true),
      f('planetcncOptimizeLookahead', 'planetcnc_optimize_lookahead', 'bool', false),
      f('planetcncUseM02ProgramEnd', 'planetcnc_use_m02_program_end', 'bool', false)
    ],
    edingcnc: [
      f('edingcncVoltageMCode', 'edingcnc_voltage_mcode', 'choice', 'm22', N, N, N, ['m22', 'm23', 'off']),
      f('edingcncArcOkWaitMode', 'edingcnc_arc_ok_wait_mode', 'choice', 'm3_macro', N, N, N, ['m3_macro', 'm56_input']),
      f('edingcncArcOkInputPort', 'edingcnc_arc_ok_input_port', 'int', 1, 1, 128),
      f('edingcncArcOkTimeoutSec', 'edingcnc_arc_ok_timeout_sec', 'float', 3, 0.5, 10),
      f('edingcncG64ToleranceMm', 'edingcnc_g64_tolerance_mm', 'float', 0, 0, 2, 'len'),
      f('edingcncEnableTHCOn4DFlatFaces', 'edingcnc_enable_thc_on_4d_flat_faces', 'bool', false),
      f('edingcncUseCenterlineZZero', 'edingcnc_use_centerline_z_zero', 'bool', false),
      f('edingcncEmitZeroUnwindMod360', 'edingcnc_emit_zero_unwind_mod360', 'bool', true),
      f('edingcncPostCutDwellSec', 'edingcnc_post_cut_dwell_sec', 'float', 0.2, 0, 2),
      f('edingcncUseM60ProgramEnd', 'edingcnc_use_m60_program_end', 'bool', false),
      f('edingcncInvertTHCPolarity', 'edingcnc_invert_thc_polarity', 'bool', false)
    ],
    langmuir_firecontrol: [
      f('fireControlArcTransferLatencySec', 'firecontrol_arc_transfer_latency_sec', 'float', 0, 0, 10),
      f('fireControlFirstPierceExtraDelaySec', 'firecontrol_first_pierce_extra_delay_sec', 'float', 0, 0, 10),
      f('fireControlPostCutDwellSec', 'firecontrol_post_cut_dwell_sec', 'float', 0, 0, 10)
    ],
    flashcut: [
      f('flashCutPlasmaHeadId', 'flash_cut_plasma_head_id', 'int', 0, 0, N),
      f('flashCutArcTransferInput', 'flash_cut_arc_transfer_input', 'int', 0, 0, N),
      f('flashCutTorchOnMCode', 'flash_cut_torch_on_mcode', 'int', 50, 0, N),
      f('flashCutTorchOffMCode', 'flash_cut_torch_off_mcode', 'int', 51, 0, N),
      f('flashCutZeroLiftAfterTouchOff', 'flash_cut_zero_lift_after_touch_off', 'bool', false)
    ]
  };

  // The dialects whose fields a new profile carries (FlashCut's come from
  // its importer, FireControl's timings start at zero).
  var NEW_PROFILE_DIALECTS = ['mach4_ess', 'mach3', 'shopsabre_wincnc', 'masso_g3', 'uccnc', 'centroid_acorn',
    'linuxcnc_qtplasmac', 'grblhal', 'generic_g94', 'planetcnc', 'edingcnc', 'langmuir_firecontrol'];

  function dialectKeys() { return DIALECTS.map(function (d) { return d[0]; }); }
  function dialectLabel(key) {
    for (var i = 0; i < DIALECTS.length; i++) { if (DIALECTS[i][0] === key) { return DIALECTS[i][1]; } }
    return String(key || '');
  }
  function fieldsOf(dialect) { return FIELDS[dialect] ? FIELDS[dialect].slice() : []; }
  function allFields() {
    var out = [];
    Object.keys(FIELDS).forEach(function (d) { out = out.concat(FIELDS[d]); });
    return out;
  }

  // The id of a field's input: its snake key with hyphens.
  function inputId(field) { return 'md-' + field.snake.replace(/_/g, '-'); }

  // Default values of the new-profile dialects under their camel keys.
  function newProfileDefaults() {
    var out = {};
    NEW_PROFILE_DIALECTS.forEach(function (d) {
      FIELDS[d].forEach(function (fl) { out[fl.camel] = fl.dflt; });
    });
    return out;
  }

  // ---- panels ---------------------------------------------------------------
  // The value rules and the inputs in display units are the machine
  // helpers' (machines-helpers.js, loaded first).

  function helpers() { return win.SpindrakeMachinesHelpers; }
  function byId(id) { var d = win.document; return d ? d.getElementById(id) : null; }

  function normalizeFieldValue(field, v) { return helpers().normalizeFieldValue(field, v); }

  // A value of the advanced map under either spelling.
  function readAdvanced(adv, field) {
    if (!adv || typeof adv !== 'object') { return undefined; }
    if (adv[field.camel] !== undefined && adv[field.camel] !== null) { return adv[field.camel]; }
    if (adv[field.snake] !== undefined && adv[field.snake] !== null) { return adv[field.snake]; }
    return undefined;
  }

  function eachInput(fn) {
    Object.keys(FIELDS).forEach(function (d) {
      FIELDS[d].forEach(function (fl) {
        var el = byId(inputId(fl));
        if (el) { fn(el, fl, d); }
      });
    });
  }

  // Each panel's inputs from the advanced map, in the units `u`; a stored
  // value a panel cannot show (out of bounds, not a choice) shows made valid.
  function populateDialectPanels(adv, u) {
    var count = 0;
    eachInput(function (el, fl) {
      helpers().writeFieldInput(el, fl, normalizeFieldValue(fl, readAdvanced(adv, fl)), u);
      count += 1;
    });
    return count;
  }

  // Every panel's fields under camel and snake keys, numbers clamped to the
  // panel's bounds; `stored` gives the value kept for an empty number input.
  function collectDialectPanels(u, stored) {
    var out = {};
    eachInput(function (el, fl) {
      var v = helpers().readFieldInput(el, fl, u, readAdvanced(stored, fl));
      out[fl.camel] = v;
      out[fl.snake] = v;
    });
    return out;
  }

  function fieldOfInput(el) {
    var found = null;
    if (!el || !el.id || el.id.indexOf('md-') !== 0) { return null; }
    eachInput(function (e, fl) { if (e === el) { found = fl; } });
    return found;
  }

  // A length or feed typed by the user: its stored value follows.
  function onDialectInputEdited(el, u) {
    var fl = fieldOfInput(el);
    if (fl) { helpers().noteFieldInput(el, fl, u); }
  }

  function settleDialectInput(el, u) {
    var fl = fieldOfInput(el);
    return fl ? helpers().settleFieldInput(el, fl, u) : false;
  }

  function convertDialectPanelUnits(u) {
    eachInput(function (el, fl) { helpers().convertFieldInput(el, fl, u); });
  }

  // Only the chosen dialect's panel shows; the others keep their values, which
  // are still saved.
  function syncDialectPanels(dialect) {
    Object.keys(FIELDS).forEach(function (d) {
      var panel = byId('m-dialect-panel-' + d);
      if (panel) { panel.hidden = d !== dialect; }
    });
  }

  var api = {
    DIALECTS: DIALECTS.map(function (d) { return { key: d[0], label: d[1] }; }),
    FIELDS: FIELDS,
    dialectKeys: dialectKeys,
    dialectLabel: dialectLabel,
    fieldsOf: fieldsOf,
    allFields: allFields,
    inputId: inputId,
    newProfileDefaults: newProfileDefaults,
    normalizeFieldValue: normalizeFieldValue,
    readAdvanced: readAdvanced,
    populateDialectPanels: populateDialectPanels,
    collectDialectPanels: collectDialectPanels,
    convertDialectPanelUnits: convertDialectPanelUnits,
    onDialectInputEdited: onDialectInputEdited,
    settleDialectInput: settleDialectInput,
    syncDialectPanels: syncDialectPanels
  };
  win.SpindrakeMachinesDialectHelpers = api;
  return api;
});
