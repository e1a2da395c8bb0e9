// FrameCatalog: the structural tube catalogue of the frame designer and its
// starter frames. Lengths are millimetres; imperial sizes are converted at
// 25.4 mm per inch and every catalogue value is rounded to 0.001 mm.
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

  var MM_PER_INCH = 25.4;
  var BASE_SKETCH_ID = 'sk1';

  function round3(v) {
    var n = Number(v);
    if (!isFinite(n)) { return 0; }
    return (n < 0 ? -1 : 1) * Math.round(Math.abs(n) * 1000) / 1000 + 0;
  }

  function mm(value, system) {
    return round3(system === 'imperial' ? value * MM_PER_INCH : value);
  }

  // Rows in the label's own unit: round [label, system, OD, wall];
  // boxes [label, system, width, height, wall].
  var ROUND_ROWS = [
    ['1" x .065"', 'imperial', 1, 0.065],
    ['1.25" x .095"', 'imperial', 1.25, 0.095],
    ['1.5" x .120"', 'imperial', 1.5, 0.12],
    ['1.66" Sch 40 (1-1/4" Pipe)', 'imperial', 1.66, 0.14],
    ['1.75" x .120"', 'imperial', 1.75, 0.12],
    ['1.90" Sch 40 (1-1/2" Pipe)', 'imperial', 1.9, 0.145],
    ['2" x .120"', 'imperial', 2, 0.12],
    ['2.375" Sch 40 (2" Pipe)', 'imperial', 2.375, 0.154],
    ['2.5" x .120"', 'imperial', 2.5, 0.12],
    ['3" x .120"', 'imperial', 3, 0.12],
    ['33.7x2.6', 'metric', 33.7, 2.6],
    ['42.4x3.2', 'metric', 42.4, 3.2],
    ['48.3x3.2', 'metric', 48.3, 3.2],
    ['60.3x3.6', 'metric', 60.3, 3.6],
    ['76.1x3.6', 'metric', 76.1, 3.6],
    ['88.9x4.0', 'metric', 88.9, 4.0]
  ];
  var SQUARE_ROWS = [
    ['1"x1"x.120"', 'imperial', 1, 1, 0.12],
    ['1.25"x1.25"x.120"', 'imperial', 1.25, 1.25, 0.12],
    ['1.5"x1.5"x.120"', 'imperial', 1.5, 1.5, 0.12],
    ['2"x2"x.120"', 'imperial', 2, 2, 0.12],
    ['2"x2"x.188"', 'imperial', 2, 2, 0.188],
    ['2"x2"x.250"', 'imperial', 2, 2, 0.25],
    ['2.5"x2.5"x.188"', 'imperial', 2.5, 2.5, 0.188],
    ['3"x3"x.188"', 'imperial', 3, 3, 0.188],
    ['3"x3"x.250"', 'imperial', 3, 3, 0.25],
    ['4"x4"x.250"', 'imperial', 4, 4, 0.25],
    ['30x30x2.5', 'metric', 30, 30, 2.5],
    ['40x40x3', 'metric', 40, 40, 3],
    ['50x50x3', 'metric', 50, 50, 3],
    ['60x60x4', 'metric', 60, 60, 4],
    ['80x80x4', 'metric', 80, 80, 4],
    ['100x100x5', 'metric', 100, 100, 5]
  ];
  var RECT_ROWS = [
    ['2"x1"x.120"', 'imperial', 2, 1, 0.12],
    ['3"x1.5"x.120"', 'imperial', 3, 1.5, 0.12],
    ['3"x2"x.120"', 'imperial', 3, 2, 0.12],
    ['3"x2"x.188"', 'imperial', 3, 2, 0.188],
    ['4"x2"x.120"', 'imperial', 4, 2, 0.12],
    ['4"x2"x.188"', 'imperial', 4, 2, 0.188],
    ['4"x2"x.250"', 'imperial', 4, 2, 0.25],
    ['6"x2"x.188"', 'imperial', 6, 2, 0.188],
    ['50x30x3', 'metric', 50, 30, 3],
    ['60x40x3', 'metric', 60, 40, 3],
    ['80x40x4', 'metric', 80, 40, 4],
    ['100x50x4', 'metric', 100, 50, 4]
  ];

  function roundEntry(row) {
    var od = mm(row[2], row[1]);
    return {
      label: row[0], system: row[1], profile: 'round',
      od_mm: od, width_mm: od, height_mm: od, wall_mm: mm(row[3], row[1]), corner_radius_mm: 0
    };
  }

  function boxEntry(profile) {
    return function (row) {
      var w = mm(row[2], row[1]);
      var h = mm(row[3], row[1]);
      var wall = mm(row[4], row[1]);
      return {
        label: row[0], system: row[1], profile: profile,
        od_mm: Math.max(w, h), width_mm: w, height_mm: h, wall_mm: wall, corner_radius_mm: round3(2 * wall)
      };
    };
  }

  var HSS_CATALOG = {
    round: ROUND_ROWS.map(roundEntry),
    square: SQUARE_ROWS.map(boxEntry('square')),
    rectangular: RECT_ROWS.map(boxEntry('rectangular'))
  };

  function copy(value) {
    return JSON.parse(JSON.stringify(value));
  }

  function findCatalogEntry(family, label) {
    var list = Object.prototype.hasOwnProperty.call(HSS_CATALOG, family) ? HSS_CATALOG[family] : HSS_CATALOG.round;
    for (var i = 0; i < list.length; i++) {
      if (list[i].label === label) { return copy(list[i]); }
    }
    return copy(list[0]);
  }

  function makeMember(id, name, startNode, endNode, family, sizeLabel, overrides) {
    var e = findCatalogEntry(family, sizeLabel);
    var m = {
      id: id, name: name, sketchId: BASE_SKETCH_ID, start_node: startNode, end_node: endNode,
      profile: e.profile, size_label: e.label, od_mm: e.od_mm, width_mm: e.width_mm, height_mm: e.height_mm,
      wall_mm: e.wall_mm, corner_radius_mm: e.profile === 'round' ? 0 : e.corner_radius_mm
    };
    return Object.assign(m, overrides || {});
  }

  function createDefaultBayExtrude(overrides) {
    var bar = findCatalogEntry('square', '2"x2"x.120"');
    var bay = {
      enabled: false, bay_count: 1, bay_depth_mm: 609.6, connect_all_nodes: true, connect_node_ids: [],
      crossbar_profile: bar.profile, crossbar_size_label: bar.label, crossbar_od_mm: bar.od_mm,
      crossbar_width_mm: bar.width_mm, crossbar_height_mm: bar.height_mm, crossbar_wall_mm: bar.wall_mm,
      crossbar_corner_radius_mm: bar.corner_radius_mm
    };
    return Object.assign(bay, overrides || {});
  }

  // ---- starter frames ----

  function node(id, x, y, extra) {
    return Object.assign({ id: id, x: round3(x), y: round3(y), z: 0, pinned: false, sketchId: BASE_SKETCH_ID,
      u: round3(x), v: round3(y) }, extra || {});
  }

  function hosted(id, x, y, hostMemberId, hostT) {
    return node(id, x, y, { hostMemberId: hostMemberId, hostT: hostT });
  }

  function baseSketch() {
    return {
      id: BASE_SKETCH_ID, name: 'Sketch 1 (Base XY)', parentSketchId: null, anchorMemberId: null,
      anchorNodeA: null, anchorNodeB: null, angleDeg: 0,
      origin: { x: 0, y: 0, z: 0 }, axisU: { x: 1, y: 0, z: 0 }, axisV: { x: 0, y: 1, z: 0 }, normal: { x: 0, y: 0, z: 1 }
    };
  }

  // Constraints get ids c1, c2, ... in the order given.
  function numbered(list) {
    return list.map(function (c, i) {
      return Object.assign({ id: 'c' + (i + 1), sketchId: BASE_SKETCH_ID }, c);
    });
  }

  function frame(key, title, subtitle, name, nodes, members, constraints, bay) {
    return {
      key: key, title: title, subtitle: subtitle, name: name, nodes: nodes, members: members, joints: [],
      constraints: numbered(constraints), sketches: [baseSketch()], activeSketchId: BASE_SKETCH_ID,
      bay_extrude: createDefaultBayExtrude(bay)
    };
  }

  function horizontal(a, b) { return { type: 'horizontal', nodeA: a, nodeB: b }; }
  function vertical(a, b) { return { type: 'vertical', nodeA: a, nodeB: b }; }

  function walkwayGuardrail() {
    var pipe = '1.90" Sch 40 (1-1/2" Pipe)';
    var w = 96 * MM_PER_INCH;
    var h = 42 * MM_PER_INCH;
    var mid = 21 * MM_PER_INCH;
    var nodes = [
      node('n1', 0, 0, { pinned: true }), node('n2', 0, h),
      node('n3', w / 2, 0), hosted('n4', w / 2, h, 'Top_Rail', 0.5),
      node('n5', w, 0), node('n6', w, h),
      hosted('n7', 0, mid, 'Post_Left', 0.5), hosted('n8', w / 2, mid, 'Post_Mid', 0.5),
      hosted('n9', w, mid, 'Post_Right', 0.5)
    ];
    var m = function (id, a, b) { return makeMember(id, id, a, b, 'round', pipe); };
    var members = [
      m('Post_Left', 'n1', 'n2'), m('Post_Mid', 'n3', 'n4'), m('Post_Right', 'n5', 'n6'),
      m('Top_Rail', 'n2', 'n6'), m('Mid_Rail_L', 'n7', 'n8'), m('Mid_Rail_R', 'n8', 'n9')
    ];
    var constraints = [
      { type: 'length', memberId: 'Post_Left', value_mm: round3(h), label: 'Height' },
      { type: 'distance', nodeA: 'n1', nodeB: 'n5', axis: 'x', value_mm: round3(w), label: 'Total Width' },
      { type: 'distance', memberA: 'Top_Rail', memberB: 'Mid_Rail_L', value_mm: round3(h - mid), label: 'Rail Spacing' },
      { type: 'distance', nodeA: 'n1', nodeB: 'n3', axis: 'x', value_mm: round3(w / 2) },
      horizontal('n1', 'n3'), horizontal('n3', 'n5'), horizontal('n2', 'n6'),
      horizontal('n7', 'n8'), horizontal('n8', 'n9'),
      vertical('n1', 'n2'), vertical('n3', 'n4'), vertical('n5', 'n6')
    ];
    return frame('walkway_guardrail', 'OSHA Walkway Guardrail',
      '42 in top rail with a mid rail at 21 in over a 96 in span', 'Walkway_Guard_1', nodes, members, constraints);
  }

  function shopLadder() {
    var railSize = '1.5"x1.5"x.120"';
    var rungSize = '1.25" x .095"';
    var len = 72 * MM_PER_INCH;
    var width = 18 * MM_PER_INCH;
    var step = 12 * MM_PER_INCH;
    var nodes = [node('nL0', 0, 0, { pinned: true }), node('nL6', 0, len), node('nR0', width, 0), node('nR6', width, len)];
    var members = [
      makeMember('Rail_L', 'Rail_L', 'nL0', 'nL6', 'square', railSize),
      makeMember('Rail_R', 'Rail_R', 'nR0', 'nR6', 'square', railSize)
    ];
    var constraints = [
      { type: 'length', memberId: 'Rail_L', value_mm: round3(len), label: 'Ladder Height' },
      { type: 'length', memberId: 'Rail_R', value_mm: round3(len), label: 'Ladder Height' },
      { type: 'distance', nodeA: 'nL0', nodeB: 'nR0', axis: 'x', value_mm: round3(width), label: 'Ladder Width' },
      { type: 'distance', memberA: 'Rung_1', memberB: 'Rung_2', value_mm: round3(step), label: 'Rung Spacing' },
      horizontal('nL0', 'nR0'), horizontal('nL6', 'nR6'),
      vertical('nL0', 'nL6'), vertical('nR0', 'nR6')
    ];
    for (var i = 1; i <= 5; i++) {
      nodes.push(hosted('nL' + i, 0, i * step, 'Rail_L', round3(i / 6)));
      nodes.push(hosted('nR' + i, width, i * step, 'Rail_R', round3(i / 6)));
      members.push(makeMember('Rung_' + i, 'Rung_' + i, 'nL' + i, 'nR' + i, 'round', rungSize));
      constraints.push(horizontal('nL' + i, 'nR' + i));
    }
    return frame('shop_ladder', 'Shop Ladder', '72 in box-tube rails with five round rungs at 12 in',
      'Shop_Ladder_1', nodes, members, constraints);
  }

  function storageRack() {
    var size = '2"x2"x.120"';
    var w = 48 * MM_PER_INCH;
    var lvl = 24 * MM_PER_INCH;
    var nodes = [];
    var members = [];
    var constraints = [
      { type: 'distance', nodeA: 'n1', nodeB: 'n5', axis: 'x', value_mm: round3(w), label: 'Rack Width' },
      { type: 'distance', nodeA: 'n1', nodeB: 'n4', axis: 'y', value_mm: round3(3 * lvl), label: 'Rack Height' },
      { type: 'distance', memberA: 'Shelf_1', memberB: 'Shelf_2', value_mm: round3(lvl), label: 'Shelf Spacing' }
    ];
    for (var i = 0; i < 4; i++) {
      nodes.push(node('n' + (i + 1), 0, i * lvl, i === 0 ? { pinned: true } : {}));
    }
    for (var j = 0; j < 4; j++) { nodes.push(node('n' + (j + 5), w, j * lvl)); }
    for (var k = 1; k <= 3; k++) {
      members.push(makeMember('Leg_L_' + k, 'Leg_L_' + k, 'n' + k, 'n' + (k + 1), 'square', size));
      members.push(makeMember('Leg_R_' + k, 'Leg_R_' + k, 'n' + (k + 4), 'n' + (k + 5), 'square', size));
      constraints.push(vertical('n' + k, 'n' + (k + 1)), vertical('n' + (k + 4), 'n' + (k + 5)));
    }
    members.push(makeMember('Shelf_1', 'Shelf_1', 'n2', 'n6', 'square', size));
    members.push(makeMember('Shelf_2', 'Shelf_2', 'n3', 'n7', 'square', size));
    members.push(makeMember('Top_Beam', 'Top_Beam', 'n4', 'n8', 'square', size));
    for (var h = 1; h <= 4; h++) { constraints.push(horizontal('n' + h, 'n' + (h + 4))); }
    return frame('storage_rack', '3D Storage Rack Bay', 'Two shelves and a top beam on 72 in legs, one bay deep',
      'Storage_Rack_1', nodes, members, constraints, { enabled: true, bay_count: 1, bay_depth_mm: 609.6 });
  }

  function trussGate() {
    var w = 48 * MM_PER_INCH;
    var h = 36 * MM_PER_INCH;
    var nodes = [node('n1', 0, 0, { pinned: true }), node('n2', w, 0), node('n3', w, h), node('n4', 0, h)];
    var box = function (id, a, b) { return makeMember(id, id, a, b, 'square', '2"x2"x.120"'); };
    var members = [
      box('Bottom_Rail', 'n1', 'n2'), box('Right_Stile', 'n2', 'n3'), box('Top_Rail', 'n3', 'n4'),
      box('Left_Stile', 'n4', 'n1'),
      makeMember('Diag_Brace', 'Diag_Brace', 'n1', 'n3', 'square', '1.5"x1.5"x.120"')
    ];
    var constraints = [
      { type: 'distance', nodeA: 'n1', nodeB: 'n2', axis: 'x', value_mm: round3(w), label: 'Gate Width' },
      { type: 'distance', nodeA: 'n1', nodeB: 'n4', axis: 'y', value_mm: round3(h), label: 'Gate Height' },
      horizontal('n1', 'n2'), horizontal('n4', 'n3'), vertical('n1', 'n4'), vertical('n2', 'n3')
    ];
    return frame('truss_gate', 'Truss Gate Frame', '48 in by 36 in box frame with a corner-to-corner brace',
      'Truss_Gate_1', nodes, members, constraints);
  }

  function blankCanvas() {
    return frame('empty', 'Blank Canvas', 'Start from an empty base sketch', 'Custom_Frame_1', [], [], []);
  }

  var FRAME_PRESETS = {};
  [walkwayGuardrail(), shopLadder(), storageRack(), trussGate(), blankCanvas()].forEach(function (p) {
    FRAME_PRESETS[p.key] = p;
  });
  var PRESET_ORDER = ['walkway_guardrail', 'shop_ladder', 'storage_rack', 'truss_gate', 'empty'];

  function clonePreset(key) {
    var k = Object.prototype.hasOwnProperty.call(FRAME_PRESETS, key) ? key : PRESET_ORDER[0];
    return copy(FRAME_PRESETS[k]);
  }

  var api = {
    MM_PER_INCH: MM_PER_INCH,
    HSS_CATALOG: HSS_CATALOG,
    FRAME_PRESETS: FRAME_PRESETS,
    PRESET_ORDER: PRESET_ORDER,
    findCatalogEntry: findCatalogEntry,
    makeMember: makeMember,
    createDefaultBayExtrude: createDefaultBayExtrude,
    clonePreset: clonePreset
  };
  win.FrameCatalog = api;
  return api;
});
