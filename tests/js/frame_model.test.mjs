// The frame designer's model: tube catalogue and starter frames, sketch
// planes, constraint admission and solving, joint rules, the request
// document and the cut list from the geometry module's tube resolution.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { loadScript, stubWindow, recordingErrors, repoRoot } from './helpers.mjs';

function load(extra = {}) {
  const win = stubWindow(extra);
  const cat = loadScript('js/frame-catalog.js', win);
  const fr = loadScript('js/frame-model.js', win);
  return { win, cat, fr };
}

const { cat, fr } = load();
const near = (got, want, eps, what) => assert.ok(Math.abs(got - want) <= eps, `${what}: ${got} != ${want}`);
const byId = (list, id) => list.find((x) => x.id === id);
const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y, (a.z || 0) - (b.z || 0));
const angleAt = (c, a, b) => {
  const u = [a.x - c.x, a.y - c.y, (a.z || 0) - (c.z || 0)];
  const v = [b.x - c.x, b.y - c.y, (b.z || 0) - (c.z || 0)];
  const d = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
  return Math.acos(Math.max(-1, Math.min(1, d / (Math.hypot(...u) * Math.hypot(...v))))) * 180 / Math.PI;
};

// A frame in the base sketch from [id, x, y, extra] nodes and
// [id, start, end, family, label] members.
function frameOf(nodes, members, more = {}) {
  return {
    name: 'T', nodes: nodes.map(([id, x, y, extra]) => ({ id, x, y, z: 0, ...(extra || {}) })),
    members: members.map(([id, a, b, family = 'round', label = '1.5" x .120"']) => cat.makeMember(id, id, a, b, family, label)),
    joints: [], constraints: [], ...more,
  };
}

// Two members from node c, the second at `deg` from the first.
function corner(deg, joints = [], sizes = {}) {
  const r = deg * Math.PI / 180;
  const f = frameOf([['c', 0, 0], ['a', 1000, 0], ['b', 1000 * Math.cos(r), 1000 * Math.sin(r)]],
    [['m1', 'c', 'a', ...(sizes.m1 || [])], ['m2', 'c', 'b', ...(sizes.m2 || [])]], { joints });
  return f;
}

describe('catalogue', () => {
  test('families, sample sizes and the entry rules', () => {
    const { HSS_CATALOG } = cat;
    assert.deepEqual(Object.keys(HSS_CATALOG).map((k) => [k, HSS_CATALOG[k].length]),
      [['round', 16], ['square', 16], ['rectangular', 12]]);
    const pick = (e) => [e.od_mm, e.width_mm, e.height_mm, e.wall_mm, e.corner_radius_mm, e.system];
    const cases = [
      ['round', '1.90" Sch 40 (1-1/2" Pipe)', [48.26, 48.26, 48.26, 3.683, 0, 'imperial']],
      ['round', '2.375" Sch 40 (2" Pipe)', [60.325, 60.325, 60.325, 3.912, 0, 'imperial']],
      ['round', '88.9x4.0', [88.9, 88.9, 88.9, 4, 0, 'metric']],
      ['square', '2"x2"x.120"', [50.8, 50.8, 50.8, 3.048, 6.096, 'imperial']],
      ['rectangular', '6"x2"x.188"', [152.4, 152.4, 50.8, 4.775, 9.55, 'imperial']],
      ['rectangular', '100x50x4', [100, 100, 50, 4, 8, 'metric']],
    ];
    for (const [family, label, want] of cases) {
      assert.deepEqual(pick(cat.findCatalogEntry(family, label)), want, label);
    }
    for (const [family, list] of Object.entries(HSS_CATALOG)) {
      for (const e of list) {
        assert.equal(e.profile, family, e.label);
        for (const k of ['od_mm', 'width_mm', 'height_mm', 'wall_mm', 'corner_radius_mm']) {
          assert.equal(Math.round(e[k] * 1000) / 1000, e[k], `${e.label} ${k} rounded to 0.001`);
        }
        if (family === 'round') {
          assert.deepEqual([e.width_mm, e.height_mm, e.corner_radius_mm], [e.od_mm, e.od_mm, 0], e.label);
        } else {
          assert.equal(e.od_mm, Math.max(e.width_mm, e.height_mm), e.label);
          near(e.corner_radius_mm, 2 * e.wall_mm, 0.0011, e.label);
        }
      }
    }
  });

  test('unknown labels and families fall back to a first entry, as a copy', () => {
    assert.equal(cat.findCatalogEntry('square', 'nope').label, '1"x1"x.120"');
    assert.equal(cat.findCatalogEntry('hexagon', '2"x2"x.120"').label, '1" x .065"');
    const e = cat.findCatalogEntry('round', '1" x .065"');
    e.od_mm = 1;
    assert.equal(cat.HSS_CATALOG.round[0].od_mm, 25.4);
    const m = cat.makeMember('m9', 'Rail', 'a', 'b', 'square', '40x40x3', { sketchId: 'sk2' });
    assert.deepEqual([m.profile, m.size_label, m.od_mm, m.corner_radius_mm, m.sketchId], ['square', '40x40x3', 40, 6, 'sk2']);
    assert.equal(cat.makeMember('m', 'm', 'a', 'b', 'round', '42.4x3.2').corner_radius_mm, 0);
  });

  test('presets: order, names, pinned origin node, deep copies', () => {
    assert.deepEqual(cat.PRESET_ORDER, ['walkway_guardrail', 'shop_ladder', 'storage_rack', 'truss_gate', 'empty']);
    const names = cat.PRESET_ORDER.map((k) => [cat.clonePreset(k).title, cat.clonePreset(k).name]);
    assert.deepEqual(names, [
      ['OSHA Walkway Guardrail', 'Walkway_Guard_1'], ['Shop Ladder', 'Shop_Ladder_1'],
      ['3D Storage Rack Bay', 'Storage_Rack_1'], ['Truss Gate Frame', 'Truss_Gate_1'], ['Blank Canvas', 'Custom_Frame_1'],
    ]);
    for (const key of cat.PRESET_ORDER.slice(0, 4)) {
      const p = cat.clonePreset(key);
      const origin = p.nodes.find((n) => n.id === 'n1' || n.id === 'nL0');
      assert.deepEqual([origin.x, origin.y, origin.z, origin.pinned], [0, 0, 0, true], key);
      assert.equal(p.nodes.filter((n) => n.pinned).length, 1, key);
    }
    assert.equal(cat.clonePreset('nope').key, 'walkway_guardrail');
    const a = cat.clonePreset('shop_ladder');
    a.nodes[1].y = -1;
    a.bay_extrude.bay_count = 7;
    const b = cat.clonePreset('shop_ladder');
    assert.equal(b.nodes[1].y, 1828.8);
    assert.equal(b.bay_extrude.bay_count, 1);
    const rack = cat.clonePreset('storage_rack').bay_extrude;
    assert.deepEqual([rack.enabled, rack.bay_count, rack.bay_depth_mm], [true, 1, 609.6]);
  });
});

describe('joints', () => {
  test('two members: bisector miter, through when nearly in line, cope by override', () => {
    const big = ['round', '3" x .120"'];
    const box = ['square', '2"x2"x.120"'];
    const cases = [
      // angle, overrides, sizes, [m1 end label, m2 end label], badge, miter angle, through ids
      [90, [], {}, ['Miter 45 deg', 'Miter 45 deg'], 'M', 45, []],
      [120, [], {}, ['Miter 30 deg', 'Miter 30 deg'], 'M', 30, []],
      [100, [], {}, ['Miter 40 deg', 'Miter 40 deg'], 'M', 40, []],
      [160, [], {}, ['Miter 10 deg', 'Miter 10 deg'], 'M', 10, []],
      [90, [{ node_id: 'c', style: 'miter' }], {}, ['Miter 45 deg', 'Miter 45 deg'], 'M', 45, []],
      [170, [{ node_id: 'c', style: 'cope', through_member_id: 'm2' }], {}, ['Through', 'Through'], 'T', null, ['m1', 'm2']],
      [166, [{ node_id: 'c', style: 'cope', through_member_id: null }], {}, ['Through', 'Through'], 'T', null, ['m1', 'm2']],
      [90, [{ node_id: 'c', style: 'cope', through_member_id: 'm2' }], {}, ['Saddle Cope', 'Through'], 'C', null, ['m2']],
      [90, [{ node_id: 'c', style: 'cope', through_member_id: null }], { m2: big }, ['Saddle Cope', 'Through'], 'C', null, ['m2']],
      [90, [{ node_id: 'c', style: 'cope', through_member_id: null }], {}, ['Through', 'Saddle Cope'], 'C', null, ['m1']],
      [90, [{ node_id: 'c', style: 'cope', through_member_id: 'elsewhere' }], { m2: big }, ['Through', 'Saddle Cope'], 'C', null, ['m1']],
      [90, [{ node_id: 'c', style: 'cope', through_member_id: 'm1' }], { m1: box }, ['Through', 'HSS Cope'], 'C', null, ['m1']],
    ];
    for (const [deg, joints, sizes, labels, badge, miter, through] of cases) {
      const what = `${deg} deg ${JSON.stringify(joints)} ${JSON.stringify(sizes)}`;
      const { joints: recs, memberEnds } = fr.computeJointBadges(corner(deg, joints, sizes));
      const j = recs.find((r) => r.node_id === 'c');
      assert.deepEqual([memberEnds.m1.start, memberEnds.m2.start], labels, what);
      assert.equal(j.badge, badge, what);
      assert.equal(j.miterAngleDeg, miter, what);
      assert.deepEqual(j.throughMemberIds, through, what);
      assert.equal(j.degree, 2, what);
      assert.deepEqual(j.override, joints[0] || { node_id: 'c', style: 'auto', through_member_id: null }, what);
      assert.deepEqual([memberEnds.m1.end, memberEnds.m2.end], ['Straight', 'Straight'], what);
    }
    const byNode = Object.fromEntries(fr.computeJointBadges(corner(90)).joints.map((r) => [r.node_id, [r.resolvedStyle, r.badge]]));
    assert.deepEqual(byNode, { c: ['miter', 'M'], a: ['straight', null], b: ['straight', null] });
  });

  test('three or more members: the most opposed pair runs through, else the override or the largest', () => {
    const star = (extraMembers, joints = []) => frameOf(
      [['c', 0, 0], ['l', -1000, 0], ['r', 1000, 5], ['u', 0, 1000], ['d', 300, -1000]],
      [['left', 'c', 'l'], ['right', 'c', 'r'], ['up', 'c', 'u', 'square', '2"x2"x.120"'], ...extraMembers], { joints });
    const cases = [
      // The cut follows the tube it meets: a saddle on round, a flat cope on box.
      [star([]), ['Through', 'Through', 'Saddle Cope'], ['left', 'right']],
      [star([], [{ node_id: 'c', style: 'auto', through_member_id: 'up' }]), ['HSS Cope', 'HSS Cope', 'Through'], ['up']],
      [star([['down', 'c', 'd']], [{ node_id: 'c', style: 'cope', through_member_id: 'right' }]),
        ['Through', 'Through', 'Saddle Cope', 'Saddle Cope'], ['left', 'right']],
    ];
    for (const [f, labels, through] of cases) {
      const { joints, memberEnds } = fr.computeJointBadges(f);
      const c = joints.find((r) => r.node_id === 'c');
      assert.deepEqual(f.members.map((m) => memberEnds[m.id].start), labels, JSON.stringify(f.joints));
      assert.deepEqual(c.throughMemberIds, through);
      assert.deepEqual([c.resolvedStyle, c.badge, c.degree], ['cope', 'C', f.members.length]);
    }
    // No pair in line: the member with the largest section runs through.
    const fan = frameOf([['c', 0, 0], ['a', 1000, 0], ['b', 0, 1000], ['d', -700, 700]],
      [['a1', 'c', 'a'], ['b1', 'c', 'b', 'rectangular', '6"x2"x.188"'], ['d1', 'c', 'd', 'square', '4"x4"x.250"']]);
    const { joints, memberEnds } = fr.computeJointBadges(fan);
    assert.deepEqual(joints.find((r) => r.node_id === 'c').throughMemberIds, ['b1']);
    assert.deepEqual(['a1', 'b1', 'd1'].map((id) => memberEnds[id].start), ['HSS Cope', 'Through', 'HSS Cope']);
  });

  test('a rung hosted on two rails is coped at both ends and the rails stay single tubes', () => {
    for (const [railFamily, railLabel, want] of [['square', '1.5"x1.5"x.120"', 'HSS Cope'], ['round', '1.90" Sch 40 (1-1/2" Pipe)', 'Saddle Cope']]) {
      const ladder = cat.clonePreset('shop_ladder');
      for (const id of ['Rail_L', 'Rail_R']) {
        Object.assign(byId(ladder.members, id), cat.makeMember(id, id, byId(ladder.members, id).start_node,
          byId(ladder.members, id).end_node, railFamily, railLabel));
      }
      const { joints, memberEnds } = fr.computeJointBadges(ladder);
      for (let i = 1; i <= 5; i++) {
        assert.deepEqual(memberEnds['Rung_' + i], { start: want, end: want }, `Rung_${i} on ${railFamily} rails`);
        const j = joints.find((r) => r.node_id === 'nL' + i);
        assert.deepEqual([j.badge, j.isInteriorTJoint, j.degree, j.throughMemberIds, j.copedMemberIds],
          ['C', true, 3, ['Rail_L'], ['Rung_' + i]]);
      }
      assert.deepEqual([memberEnds.Rail_L, memberEnds.Rail_R], [{ start: 'Straight', end: 'Straight' }, { start: 'Straight', end: 'Straight' }]);
      const sent = fr.buildFramePayload(ladder).frame.members.filter((m) => m.name.startsWith('Rail'));
      assert.deepEqual(sent.map((m) => [m.start_node, m.end_node]), [['nL0', 'nL6'], ['nR0', 'nR6']]);
    }
  });

  test('a node on another member without a host link is a T within 1 mm only', () => {
    const cases = [[0.9, 'cope', 'C'], [1.5, 'straight', null]];
    for (const [off, style, badge] of cases) {
      const f = frameOf([['a', 0, 0], ['b', 1000, 0], ['t', 400, off], ['tip', 400, 800], ['lonely', 5, 5]],
        [['rail', 'a', 'b', 'square', '2"x2"x.120"'], ['post', 't', 'tip']]);
      const { joints, memberEnds } = fr.computeJointBadges(f);
      const t = joints.find((r) => r.node_id === 't');
      assert.deepEqual([t.resolvedStyle, t.badge], [style, badge], `offset ${off}`);
      assert.equal(memberEnds.post.start, badge ? 'HSS Cope' : 'Straight');
      assert.deepEqual(joints.find((r) => r.node_id === 'lonely').resolvedStyle, 'isolated');
    }
  });
});

describe('solver', () => {
  // Moves every unpinned node off its place, deterministically.
  function shaken(key) {
    const f = cat.clonePreset(key);
    f.nodes.forEach((n, i) => {
      if (!n.pinned) { n.x += 37 * Math.sin(i + 1); n.y += 53 * Math.cos(1.7 * (i + 1)); }
    });
    return f;
  }

  test('every preset converges within 120 iterations, as given and shaken, with the pinned node held', () => {
    for (const key of cat.PRESET_ORDER) {
      for (const [what, f] of [['as given', cat.clonePreset(key)], ['shaken', shaken(key)]]) {
        const r = fr.solveFrameConstraints(f);
        assert.equal(r.converged, true, `${key} ${what}: ${JSON.stringify({ ...r, nodes: undefined })}`);
        assert.ok(r.iterations <= 120, `${key} ${what}: ${r.iterations}`);
        assert.ok(r.maxErrorMm <= 0.001 && r.maxAngleErrorDeg <= 0.05, `${key} ${what}`);
        for (const n of r.nodes.filter((x) => x.pinned)) { assert.deepEqual([n.x, n.y, n.z], [0, 0, 0], `${key} ${n.id}`); }
      }
    }
    // What the labelled dimensions say holds in the solved shaken frames.
    const at = (r, id) => byId(r.nodes, id);
    const walk = fr.solveFrameConstraints(shaken('walkway_guardrail'));
    near(dist(at(walk, 'n1'), at(walk, 'n2')), 1066.8, 0.002, 'Height');
    near(at(walk, 'n5').x - at(walk, 'n1').x, 2438.4, 0.002, 'Total Width');
    near(at(walk, 'n2').y - at(walk, 'n7').y, 533.4, 0.002, 'Rail Spacing');
    near(at(walk, 'n7').x, at(walk, 'n1').x, 0.002, 'mid rail node stays on its post');
    near(at(walk, 'n4').x, at(walk, 'n3').x, 0.002, 'mid post stands vertical');
    const ladder = fr.solveFrameConstraints(shaken('shop_ladder'));
    near(at(ladder, 'nL2').y - at(ladder, 'nL1').y, 304.8, 0.002, 'Rung Spacing');
    near(at(ladder, 'nR3').y, at(ladder, 'nL3').y, 0.002, 'rung level');
  });

  test('angle targets are clamped to 1..179 and default to 90', () => {
    const cases = [[180, 179], [undefined, 90], [0, 1], [45, 45], [135, 135]];
    for (const [value, want] of cases) {
      const f = frameOf([['c', 0, 0, { pinned: true }], ['a', 1000, 0, { pinned: true }], ['b', 0, 800]],
        [['m1', 'c', 'a'], ['m2', 'c', 'b']]);
      f.constraints.push({ id: 'k', type: 'angle', memberA: 'm1', memberB: 'm2', value_deg: value, nodeId: 'c' });
      const r = fr.solveFrameConstraints(f);
      assert.equal(r.converged, true, `value ${value}`);
      const n = Object.fromEntries(r.nodes.map((x) => [x.id, x]));
      near(angleAt(n.c, n.a, n.b), want, 0.01, `value ${value}`);
      near(dist(n.c, n.b), 800, 1e-6, 'the arm turns, it does not stretch');
    }
  });

  test('T joints, disjoint lines and parallel pairs turn into place', () => {
    // A branch hosted on a pinned rail tilts to 60 degrees from the rail's direction.
    const t = frameOf([['a', 0, 0, { pinned: true }], ['b', 1000, 0, { pinned: true }], ['j', 500, 0, { hostMemberId: 'rail', hostT: 0.5 }], ['tip', 500, 600]],
      [['rail', 'a', 'b'], ['branch', 'j', 'tip']]);
    t.constraints.push({ id: 'k', type: 'angle', memberA: 'rail', memberB: 'branch', value_deg: 60 });
    let r = fr.solveFrameConstraints(t);
    let n = Object.fromEntries(r.nodes.map((x) => [x.id, x]));
    assert.equal(r.converged, true);
    near(angleAt(n.j, { x: n.j.x + 1, y: n.j.y }, n.tip), 60, 0.05, 'branch angle');
    near(n.j.y, 0, 0.001, 'joint stays on the rail');
    assert.equal(fr.analyzeMemberPair2D({ ...t, nodes: r.nodes }, 'rail', 'branch').tNodeId, 'j');

    // Two free lines: an angle and then a parallel constraint.
    for (const [type, value, want] of [['angle', 30, 30], ['parallel', undefined, 0]]) {
      const f = frameOf([['p', 0, 0, { pinned: true }], ['q', 1000, 0, { pinned: true }], ['s', 200, 500], ['e', 900, 800]],
        [['A', 'p', 'q'], ['B', 's', 'e']]);
      f.constraints.push({ id: 'k', type, memberA: 'A', memberB: 'B', value_deg: value });
      r = fr.solveFrameConstraints(f);
      n = Object.fromEntries(r.nodes.map((x) => [x.id, x]));
      assert.equal(r.converged, true, type);
      const got = Math.abs(Math.atan2(n.e.y - n.s.y, n.e.x - n.s.x) * 180 / Math.PI);
      near(Math.min(got, 180 - got), want, 0.05, type);
      near(dist(n.s, n.e), Math.hypot(700, 300), 1e-6, `${type}: B keeps its length`);
      near((n.s.x + n.e.x) / 2, 550, 1e-6, `${type}: B turns about its midpoint`);
    }
  });

  test('no pinned node holds the first; a dragged node stays where it is put', () => {
    const f = frameOf([['p', 100, 100], ['q', 600, 100]], [['m', 'p', 'q']]);
    f.constraints.push({ id: 'len', type: 'length', memberId: 'm', value_mm: 1000 });
    let r = fr.solveFrameConstraints(f);
    assert.deepEqual([byId(r.nodes, 'p').x, byId(r.nodes, 'p').y], [100, 100]);
    near(byId(r.nodes, 'q').x, 1100, 0.001, 'the free end moves out');
    assert.equal(f.nodes[1].x, 600, 'without mutate the input frame is untouched');

    f.nodes[1].x = 100;
    f.nodes[1].y = 900;
    r = fr.solveFrameConstraints(f, { pinnedNodeId: 'q', mutate: true });
    assert.deepEqual([f.nodes[1].x, f.nodes[1].y], [100, 900], 'dragged node held');
    near(f.nodes[0].y, -100, 0.001, 'the other end follows');
    assert.equal(r.nodes, f.nodes);
  });

  test('a hosted node keeps its place along the host unless something constrains it', () => {
    const f = frameOf([['a', 0, 0, { pinned: true }], ['b', 0, 1000], ['h', 0, 250, { hostMemberId: 'post', hostT: 0.25 }], ['tip', 600, 250],
      ['ghost', 0, 10, { hostMemberId: 'gone', hostT: 0.5 }]],
    [['post', 'a', 'b'], ['arm', 'h', 'tip']]);
    f.constraints.push({ id: 'len', type: 'length', memberId: 'post', value_mm: 2000 });
    let r = fr.solveFrameConstraints(f);
    assert.equal(r.converged, true);
    near(byId(r.nodes, 'h').y, 500, 0.001, 'follows at a quarter of the post');
    assert.equal(byId(r.nodes, 'ghost').hostMemberId, undefined, 'link to a missing member dropped');

    f.constraints.push({ id: 'lvl', type: 'horizontal', nodeA: 'h', nodeB: 'tip' });
    r = fr.solveFrameConstraints(f);
    near(byId(r.nodes, 'h').y, 250, 0.001, 'a constrained node slides to where it is held');
    near(byId(r.nodes, 'h').hostT, 0.125, 1e-6, 'and its fraction is stored');
  });

  test('a child sketch solves in its own plane with the anchor line held', () => {
    const f = frameOf([['n1', 0, 0, { pinned: true }], ['n2', 1000, 0]], [['base', 'n1', 'n2']]);
    fr.ensureSketches(f);
    const made = fr.addSketch(f, 'base', 90);
    assert.equal(made.ok, true);
    f.nodes.push({ id: 'n3', sketchId: 'sk2', u: 300, v: 400 });
    f.members.push(cat.makeMember('leg', 'leg', 'n1', 'n3', 'round', '1" x .065"', { sketchId: 'sk2' }));
    for (const c of [
      { type: 'length', memberId: 'leg', value_mm: 500 },
      { type: 'angle', memberA: 'base', memberB: 'leg', value_deg: 90, nodeId: 'n1' },
    ]) { assert.equal(fr.addFrameConstraint(f, c).ok, true, c.type); }
    const r = fr.solveFrameConstraints(f);
    assert.equal(r.converged, true);
    const n3 = byId(r.nodes, 'n3');
    near(n3.u, 0, 0.001, 'u');
    near(n3.v, 500, 0.001, 'v');
    assert.deepEqual([n3.x, n3.y, n3.z], [0, 0, 500], 'upright from the base, in world space');
    assert.deepEqual([byId(r.nodes, 'n2').x, byId(r.nodes, 'n2').y], [1000, 0], 'anchor node held');
  });
});

describe('sketches', () => {
  function walkway() {
    const f = cat.clonePreset('walkway_guardrail');
    fr.ensureSketches(f);
    return f;
  }

  test('ensureSketches supplies the base sketch and owners', () => {
    const f = { nodes: [{ id: 'a', x: 3, y: 4 }, { id: 'b', x: 5, y: 6, sketchId: 'skX' }], members: [{ id: 'm', start_node: 'a', end_node: 'b' }],
      constraints: [{ type: 'length', memberId: 'm' }, { type: 'horizontal', nodeA: 'a', nodeB: 'b' }], activeSketchId: 'sk9' };
    fr.ensureSketches(f);
    assert.deepEqual(f.sketches.map((s) => [s.id, s.name, s.parentSketchId]), [['sk1', 'Sketch 1 (Base XY)', null]]);
    assert.equal(f.activeSketchId, 'sk1');
    assert.deepEqual(f.nodes.map((n) => [n.sketchId, n.u, n.v]), [['sk1', 3, 4], ['sk1', 5, 6]]);
    assert.deepEqual([f.members[0].sketchId, f.constraints[0].sketchId, f.constraints[1].sketchId], ['sk1', 'sk1', 'sk1']);
    assert.deepEqual(f.joints, []);
  });

  test('addSketch: errors, ids, names, angle and plane', () => {
    const f = walkway();
    assert.deepEqual(fr.addSketch(f, 'nope', 90), { ok: false, error: 'Select an existing line to anchor the new sketch.' });
    const a = fr.addSketch(f, 'Post_Left', 'x');
    assert.deepEqual([a.sketch.id, a.sketch.name, a.sketch.angleDeg, f.activeSketchId], ['sk2', 'Sketch 2 (90 deg on Post_Left)', 90, 'sk2']);
    const b = fr.addSketch(f, 'Top_Rail', 400, '  Return  ');
    assert.deepEqual([b.sketch.id, b.sketch.name, b.sketch.angleDeg], ['sk3', 'Return', 180]);
    const c = fr.addSketch(f, 'Top_Rail', -45.4);
    assert.equal(c.sketch.name, 'Sketch 4 (-45 deg on Top_Rail)');
    // On a line along X at 90 degrees the plane stands up: v is world Z.
    const s = fr.getSketchById(f, 'sk3');
    fr.updateSketchAngle(f, 'sk3', 90);
    const round = (p) => [p.x, p.y, p.z].map((x) => Math.round(x * 1e9) / 1e9 + 0);
    assert.deepEqual([round(s.origin), round(s.axisU), round(s.axisV), round(s.normal)],
      [[0, 1066.8, 0], [1, 0, 0], [0, 0, 1], [0, -1, 0]]);
    assert.deepEqual(fr.projectSketch2DToWorld(s, 10, 20), { x: 10, y: 1066.8, z: 20 });
    const back = fr.projectWorldToSketch2D(s, { x: 10, y: 1066.8, z: 20 });
    near(back.u, 10, 1e-9, 'u');
    near(back.v, 20, 1e-9, 'v');
    // Anchor nodes: the ends plus the hosted mid-post top on the line.
    assert.deepEqual(fr.getSketchAnchorNodes(f, 'sk3').map((n) => n.id), ['n2', 'n6', 'n4']);
    assert.deepEqual(fr.getSketchAnchorSegments(f, 'sk3').map((m) => m.id), ['Top_Rail']);
    assert.deepEqual(fr.getSketchAnchorNodes(f, 'sk1'), []);
  });

  test('updateSketchAngle refuses the base and bad values and moves child nodes', () => {
    const f = walkway();
    fr.addSketch(f, 'Top_Rail', 0);
    f.nodes.push({ id: 'k', sketchId: 'sk2', u: 100, v: 200 });
    fr.recomputeSketchTransforms(f);
    assert.deepEqual([byId(f.nodes, 'k').x, byId(f.nodes, 'k').y, byId(f.nodes, 'k').z], [100, 1266.8, 0]);
    const cases = [
      ['sk1', 10, 'Base sketch angle cannot be changed.'],
      ['sk2', 'abc', 'Invalid rotation angle.'],
      ['sk2', '', 'Invalid rotation angle.'],
    ];
    for (const [id, value, error] of cases) { assert.deepEqual(fr.updateSketchAngle(f, id, value), { ok: false, error }); }
    assert.equal(fr.updateSketchAngle(f, 'sk2', -270).ok, true);
    assert.equal(fr.getSketchById(f, 'sk2').angleDeg, -180);
    assert.deepEqual([byId(f.nodes, 'k').x, byId(f.nodes, 'k').y, byId(f.nodes, 'k').z], [100, 866.8, 0]);
  });

  test('deleteSketch refuses the base and removes a child with its descendants', () => {
    const f = walkway();
    assert.deepEqual(fr.deleteSketch(f, 'sk1'), { ok: false, error: 'Base sketch cannot be deleted.' });
    fr.addSketch(f, 'Top_Rail', 90);
    f.nodes.push({ id: 'c1', sketchId: 'sk2', u: 500, v: 400 }, { id: 'c2', sketchId: 'sk2', u: 900, v: 400 });
    f.members.push(cat.makeMember('up', 'up', 'n4', 'c1', 'round', '1" x .065"', { sketchId: 'sk2' }),
      cat.makeMember('over', 'over', 'c1', 'c2', 'round', '1" x .065"', { sketchId: 'sk2' }));
    fr.addSketch(f, 'over', 45);
    f.nodes.push({ id: 'g1', sketchId: 'sk3', u: 100, v: 100, hostMemberId: 'over', hostT: 0.5 });
    f.members.push(cat.makeMember('twig', 'twig', 'c2', 'g1', 'round', '1" x .065"', { sketchId: 'sk3' }));
    f.nodes.push({ id: 'hosted', x: 1500, y: 1066.8, hostMemberId: 'up', hostT: 0.5, pinned: true });
    // A base node on the anchor line that only a child member used.
    f.nodes.push({ id: 'onAxis', x: 600, y: 1066.8, sketchId: 'sk1' });
    f.members.push(cat.makeMember('up2', 'up2', 'onAxis', 'c2', 'round', '1" x .065"', { sketchId: 'sk2' }));
    f.joints.push({ node_id: 'c1', style: 'cope', through_member_id: 'up' }, { node_id: 'n2', style: 'miter', through_member_id: null });
    f.constraints.push({ id: 'k1', sketchId: 'sk2', type: 'length', memberId: 'up', value_mm: 400 },
      { id: 'k2', sketchId: 'sk3', type: 'length', memberId: 'twig', value_mm: 100 },
      { id: 'k3', sketchId: 'sk1', type: 'horizontal', nodeA: 'onAxis', nodeB: 'n2' });
    f.activeSketchId = 'sk3';
    const before = f.constraints.length;
    const r = fr.deleteSketch(f, 'sk2');
    assert.deepEqual(r, { ok: true, removedSketchIds: ['sk2', 'sk3'] });
    assert.deepEqual(f.sketches.map((s) => s.id), ['sk1']);
    assert.equal(f.activeSketchId, 'sk1');
    assert.deepEqual(f.members.map((m) => m.id), ['Post_Left', 'Post_Mid', 'Post_Right', 'Top_Rail', 'Mid_Rail_L', 'Mid_Rail_R']);
    assert.equal(f.nodes.some((n) => ['c1', 'c2', 'g1', 'onAxis'].includes(n.id)), false);
    const kept = byId(f.nodes, 'hosted');
    assert.ok(kept, 'an unused pinned node stays');
    assert.equal(kept.hostMemberId, undefined, 'its link to a removed member is gone');
    assert.deepEqual(f.joints.map((j) => j.node_id), ['n2']);
    assert.deepEqual(f.constraints.filter((c) => c.id.startsWith('k')), [], 'constraints of removed sketches and nodes go');
    assert.equal(f.constraints.length, before - 3);
  });

  test('constraint admission: per sketch, anchors allowed, distinct lines, no duplicate parallels', () => {
    const f = walkway();
    fr.addSketch(f, 'Top_Rail', 90);
    f.nodes.push({ id: 'c1', sketchId: 'sk2', u: 300, v: 300 }, { id: 'c2', sketchId: 'sk2', u: 900, v: 500 });
    f.members.push(cat.makeMember('up', 'up', 'n4', 'c1', 'round', '1" x .065"', { sketchId: 'sk2' }),
      cat.makeMember('over', 'over', 'c1', 'c2', 'round', '1" x .065"', { sketchId: 'sk2' }));
    const X = fr.INTER_SKETCH_ERR;
    const cases = [
      [{ type: 'length', memberId: 'Post_Left', value_mm: 5 }, X],
      [{ type: 'length', memberId: 'Top_Rail', value_mm: 5 }, X],
      [{ type: 'angle', memberA: 'Top_Rail', memberB: 'up', value_deg: 70 }, null],
      [{ type: 'distance', nodeA: 'n6', nodeB: 'c2', value_mm: 5 }, null],
      [{ type: 'distance', nodeA: 'n6', nodeB: 'n1', value_mm: 5 }, X],
      [{ type: 'horizontal', nodeA: 'c1', nodeB: 'n1' }, X],
      [{ type: 'parallel', memberA: 'up', memberB: 'up' }, 'Select two distinct lines on the same sketch.'],
      [{ type: 'angle', memberA: 'up' }, 'Select two distinct lines on the same sketch.'],
      [{ type: 'length', memberId: 'Post_Left', value_mm: 5, sketchId: 'sk1' }, null],
      [null, 'Missing constraint.'],
    ];
    for (const [c, error] of cases) {
      const r = fr.validateConstraintSketch(f, c);
      assert.deepEqual(r.ok ? null : r.error, error, JSON.stringify(c));
    }
    const first = fr.addFrameConstraint(f, { type: 'parallel', memberA: 'up', memberB: 'over' });
    const again = fr.addFrameConstraint(f, { type: 'parallel', memberA: 'over', memberB: 'up' });
    assert.equal(first.ok && again.ok, true);
    assert.equal(again.constraint, first.constraint);
    assert.equal(f.constraints.filter((c) => c.type === 'parallel').length, 1);
    assert.equal(first.constraint.sketchId, 'sk2');
    const angle = fr.addFrameConstraint(f, { type: 'angle', memberA: 'Top_Rail', memberB: 'up', value_deg: 200 });
    assert.equal(angle.constraint.value_deg, 179);
    assert.equal(new Set(f.constraints.map((c) => c.id)).size, f.constraints.length, 'ids stay unique');
    assert.equal(fr.addFrameConstraint(f, { type: 'length', memberId: 'Post_Left' }).error, X);
  });
});

describe('request document', () => {
  test('the walkway preset sends its world geometry only', () => {
    const p = fr.buildFramePayload(cat.clonePreset('walkway_guardrail'));
    assert.deepEqual([p.mode, p.name, p.open_in_pack, p.export_only], ['frame', 'Walkway_Guard_1', true, false]);
    assert.deepEqual(Object.keys(p.frame), ['nodes', 'members', 'joints', 'bay_extrude']);
    assert.equal(p.frame.nodes.length, 9);
    assert.equal(p.frame.members.length, 6);
    assert.deepEqual(p.frame.joints, []);
    assert.deepEqual(p.frame.bay_extrude, {
      enabled: false, bay_count: 1, bay_depth_mm: 609.6, connect_all_nodes: true, connect_node_ids: [],
      crossbar_profile: 'square', crossbar_size_label: '2"x2"x.120"', crossbar_od_mm: 50.8, crossbar_width_mm: 50.8,
      crossbar_height_mm: 50.8, crossbar_wall_mm: 3.048, crossbar_corner_radius_mm: 6.096,
    });
    assert.deepEqual(p.frame.nodes[5], { id: 'n6', x: 2438.4, y: 1066.8, z: 0 });
    assert.deepEqual(p.frame.members[3], {
      id: 'Top_Rail', name: 'Top_Rail', start_node: 'n2', end_node: 'n6', profile: 'round',
      size_label: '1.90" Sch 40 (1-1/2" Pipe)', od_mm: 48.26, width_mm: 48.26, height_mm: 48.26, wall_mm: 3.683, corner_radius_mm: 0,
    });
  });

  test('defaults, rounding and the caller\'s choices', () => {
    const f = {
      name: '   ', nodes: [{ id: 'a', x: 1.23456, y: -0.0004, z: 0 }, { id: 'b', x: 10, y: 0 }],
      members: [{ id: 'm', start_node: 'a', end_node: 'b', od_mm: 25.40049, corner_radius_mm: 3 }],
      joints: [{ node_id: 'a' }, { node_id: 'b', style: 'cope', through_member_id: 'm' }],
      bay_extrude: { enabled: 1, bay_count: 2.6, bay_depth_mm: 5, crossbar_profile: 'round', crossbar_corner_radius_mm: 4 },
    };
    const p = fr.buildFramePayload(f, { openInPack: false, exportOnly: true });
    assert.deepEqual([p.name, p.open_in_pack, p.export_only], ['Tube_Frame_1', false, true]);
    assert.deepEqual(p.frame.nodes[0], { id: 'a', x: 1.235, y: 0, z: 0 });
    assert.deepEqual([p.frame.members[0].name, p.frame.members[0].profile, p.frame.members[0].od_mm, p.frame.members[0].corner_radius_mm],
      ['m', 'round', 25.4, 0]);
    assert.deepEqual(p.frame.joints, [{ node_id: 'a', style: 'auto', through_member_id: null }, { node_id: 'b', style: 'cope', through_member_id: 'm' }]);
    const bay = p.frame.bay_extrude;
    assert.deepEqual([bay.enabled, bay.bay_count, bay.bay_depth_mm, bay.crossbar_corner_radius_mm], [true, 3, 10, 0]);
    assert.equal(fr.buildFramePayload({ ...f, bay_extrude: { bay_count: -4, bay_depth_mm: 'x' } }).frame.bay_extrude.bay_depth_mm, 609.6);
    assert.equal(f.nodes[0].x, 1.23456, 'the frame itself is left as it is');
  });

  test('child sketch nodes are sent at their place in the world', () => {
    const f = { name: 'Gate', nodes: [{ id: 'a', x: 0, y: 0 }, { id: 'b', x: 0, y: 1000 }], members: [{ id: 'm', start_node: 'a', end_node: 'b' }] };
    fr.ensureSketches(f);
    fr.addSketch(f, 'm', 90);
    f.nodes.push({ id: 'c', sketchId: 'sk2', u: 500, v: 250 });
    f.members.push({ id: 'n', sketchId: 'sk2', start_node: 'b', end_node: 'c' });
    const c = fr.buildFramePayload(f).frame.nodes[2];
    // Plane about the Y axis line at 90 degrees: U = +Y, V = +Z.
    assert.deepEqual(c, { id: 'c', x: 0, y: 500, z: 250 });
  });
});

describe('cut list', () => {
  const tube = (name, length, extra = {}) => ({
    name, profile: 'round', od_mm: 48.26, width_mm: 48.26, height_mm: 48.26, wall_mm: 3.683, corner_radius_mm: 0,
    length_mm: length, quantity: 1, placement: { origin: { x: 0, y: 0, z: 0 }, x_dir: { x: 0, y: 1, z: 0 }, y_dir: { x: 1, y: 0, z: 0 } },
    left_end: { type: 'straight' }, right_end: { type: 'straight' }, ...extra,
  });

  function doubleWasm(answer) {
    const calls = [];
    return { calls, isReady: () => true, resolveFrame: (req) => { calls.push(req); return typeof answer === 'function' ? answer(req) : answer; } };
  }

  test('tubes from the geometry module become expanded members and the cut list', () => {
    const f = cat.clonePreset('storage_rack');
    const wasm = doubleWasm({
      ok: true, builder_payload: { parts: 3 },
      tubes: [
        tube('Leg_L_1', 609.64, { left_end: { type: 'miter', angle_deg: 44.6 }, right_end: { type: 'saddle_cope' } }),
        tube('Leg_L_2', 609.61, { left_end: { type: 'miter', angle_deg: 44.6 }, right_end: { type: 'saddle_cope' }, quantity: 2 }),
        tube('Shelf_1', 1168.4, { profile: 'square', left_end: { type: 'box_cope' }, right_end: { type: 'miter' } }),
        tube('CROSSBAR_3', 558.8, { profile: 'square', quantity: 0 }),
        tube('Mystery', 100, { profile: 'rectangular', width_mm: 76.2, height_mm: 50.8, left_end: { type: 'laser_notch' }, right_end: null }),
      ],
    });
    const r = fr.analyzeFrameJoints(f, { wasm });
    assert.equal(wasm.calls.length, 1);
    assert.deepEqual(wasm.calls[0], fr.buildFramePayload(f).frame, 'the module gets the frame of the request document');
    assert.deepEqual([r.pending, r.error, r.builderPayload, r.tubes.length], [false, null, { parts: 3 }, 5]);
    assert.deepEqual(r.expanded3DMembers.map((t) => [t.id, t.sourceMemberId, t.size_label, t.start_cut, t.end_cut]), [
      ['tube_0', 'Leg_L_1', '2"x2"x.120"', 'Miter 45 deg', 'Saddle Cope'],
      ['tube_1', 'Leg_L_2', '2"x2"x.120"', 'Miter 45 deg', 'Saddle Cope'],
      ['tube_2', 'Shelf_1', '2"x2"x.120"', 'HSS Cope', 'Miter 45 deg'],
      ['tube_3', null, '2"x2"x.120"', 'Straight', 'Straight'],
      ['tube_4', null, '76.2x50.8mm', 'laser_notch', 'Straight'],
    ]);
    assert.deepEqual(r.expanded3DMembers[0].end, { x: 0, y: 609.64, z: 0 });
    assert.equal(r.expanded3DMembers[3].isCrossbar, true);
    assert.deepEqual(r.cutList, {
      totalMembers: 5,
      uniqueCuts: [
        { profile: 'round', size_label: '2"x2"x.120"', length_mm: 609.6, start_cut: 'Miter 45 deg', end_cut: 'Saddle Cope', qty: 3 },
        { profile: 'square', size_label: '2"x2"x.120"', length_mm: 1168.4, start_cut: 'HSS Cope', end_cut: 'Miter 45 deg', qty: 1 },
        { profile: 'square', size_label: '2"x2"x.120"', length_mm: 558.8, start_cut: 'Straight', end_cut: 'Straight', qty: 1 },
        { profile: 'rectangular', size_label: '76.2x50.8mm', length_mm: 100, start_cut: 'laser_notch', end_cut: 'Straight', qty: 1 },
      ],
      byProfile: [
        { profile: 'round', size_label: '2"x2"x.120"', count: 3, totalLengthMm: 1219.25 },
        { profile: 'square', size_label: '2"x2"x.120"', count: 2, totalLengthMm: 1727.2 },
        { profile: 'rectangular', size_label: '76.2x50.8mm', count: 1, totalLengthMm: 100 },
      ],
      totalLengthMm: 3046.45,
    });
    assert.equal(r.joints.length, f.nodes.length);
  });

  test('not ready, failed or throwing resolutions keep the badges and empty the lists', async () => {
    const errors = recordingErrors();
    const { fr: model } = load({ SpindrakeErrors: errors });
    const f = cat.clonePreset('truss_gate');
    const cases = [
      ['no module', undefined, true, null],
      ['not ready', { isReady: () => false, resolveFrame: () => assert.fail('called before ready') }, true, null],
      ['refused', doubleWasm({ ok: false, error: { message: 'frame has a loop' } }), false, 'frame has a loop'],
      ['refused without message', doubleWasm({ ok: false }), false, 'WASM frame resolution failed'],
      ['no answer', doubleWasm(null), false, 'WASM frame resolution failed'],
      ['throws', doubleWasm(() => { throw new Error('boom'); }), false, 'boom'],
    ];
    for (const [what, wasm, pending, error] of cases) {
      const r = model.analyzeFrameJoints(f, wasm ? { wasm } : {});
      assert.deepEqual([r.pending, r.error], [pending, error], what);
      assert.deepEqual([r.tubes, r.expanded3DMembers, r.cutList.totalMembers, r.cutList.uniqueCuts], [[], [], 0, []], what);
      assert.equal(r.joints.find((j) => j.node_id === 'n2').badge, 'M', what);
    }
    assert.deepEqual(errors.records.map((x) => [x.err.message, x.ctx.kind, x.ctx.module]), [['boom', 'caught_error', 'frame-svg-render']]);
    const empty = model.analyzeFrameJoints(cat.clonePreset('empty'), { wasm: doubleWasm(() => assert.fail('no members, no call')) });
    assert.deepEqual([empty.pending, empty.error, empty.joints], [false, null, []]);
  });

  test('through the geometry bridge and the stand-in module', async () => {
    const wasmPath = process.env.SPINDRAKE_WASM_STANDIN || path.join(repoRoot, 'static', 'vendor', 'spin_drake.wasm');
    assert.ok(fs.existsSync(wasmPath), `${wasmPath} is missing: build the project first (target spindrake_wasm_standin)`);
    const win = stubWindow({ SpindrakeErrors: recordingErrors() });
    loadScript('js/frame-catalog.js', win);
    const model = loadScript('js/frame-model.js', win);
    const bridge = loadScript('spin-drake-wasm.js', win);
    const f = cat.clonePreset('walkway_guardrail');
    assert.equal(model.analyzeFrameJoints(f).pending, true, 'pending until the module is loaded');
    assert.equal(await bridge.loadFromBytes(fs.readFileSync(wasmPath)), true);
    const answers = [];
    const resolve = bridge.resolveFrame;
    bridge.resolveFrame = (req) => { const a = resolve(req); answers.push(a); return a; };
    const r = model.analyzeFrameJoints(f);
    // The stand-in makes one tube per member.
    assert.deepEqual([r.pending, r.error, r.cutList.totalMembers], [false, null, 6]);
    assert.deepEqual(answers[0].request, fr.buildFramePayload(f).frame, 'the module received the frame as JSON');
  });
});

describe('member pair analysis', () => {
  test('parallel below 5 degrees, angles at shared nodes or between the lines, spacing', () => {
    const pair = (deg, shared) => {
      const r = deg * Math.PI / 180;
      const f = shared
        ? corner(deg)
        : frameOf([['a0', 0, 0], ['a1', 1000, 0], ['b0', 0, 300], ['b1', 1000 * Math.cos(r), 300 + 1000 * Math.sin(r)]],
          [['m1', 'a0', 'a1'], ['m2', 'b0', 'b1']]);
      return fr.analyzeMemberPair2D(f, 'm1', 'm2');
    };
    const cases = [
      [3, false, true, 3, 326.2, null],
      [10, false, false, 10, 386.8, null],
      [170, false, false, 10, 386.8, null],
      [0, false, true, 1, 300, null],
      [120, true, false, 120, 433, 'c'],
    ];
    for (const [deg, shared, parallel, angle, spacing, node] of cases) {
      const r = pair(deg, shared);
      assert.deepEqual([r.ok, r.parallel, r.angleDeg, r.spacingMm, r.sharedNodeId], [true, parallel, angle, spacing, node], `${deg} ${shared}`);
    }
    assert.deepEqual(fr.analyzeMemberPair2D(corner(90), 'm1', 'm1'), { ok: false, error: 'Select two distinct lines on the same sketch.' });
    assert.ok(Math.abs(fr.PARALLEL_SIN_THRESHOLD - Math.sin(Math.PI / 36)) < 1e-15);
  });
});
