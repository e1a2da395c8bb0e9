// The frame designer's canvas maths without a page: the view transform
// between the sketch plane (mm, y up) and the screen, fitting and zooming,
// the order in which snapping tries its targets; and the designer's joint
// override cycle and member delete on its own frame.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow } from './helpers.mjs';

function load() {
  const win = stubWindow();
  loadScript('js/dom-kit.js', win);
  loadScript('js/svg-tree.js', win);
  loadScript('js/frame-catalog.js', win);
  loadScript('js/frame-model.js', win);
  loadScript('js/frame-canvas.js', win);
  const D = loadScript('js/frame-designer.js', win);
  return { win, R: win.FrameSvgRender, C: win.FrameCatalog, D };
}

const { R, C } = load();

const near = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

describe('view transform', () => {
  const camera = { cx: 500, cy: 300, scale: 2 };
  const size = { w: 1000, h: 600 };

  test('plane millimetres map to pixels about the centre, y up, and back', () => {
    assert.deepEqual(R.worldToScreen(camera, size, { x: 500, y: 300 }), { x: 500, y: 300 });
    assert.deepEqual(R.worldToScreen(camera, size, { x: 510, y: 320 }), { x: 520, y: 260 });
    const back = R.screenToWorld(camera, size, { x: 520, y: 260 });
    assert.ok(near(back.x, 510) && near(back.y, 320));
    // A canvas smaller than 240 by 200 is drawn as that size.
    assert.deepEqual(R.worldToScreen(camera, { w: 100, h: 50 }, { x: 500, y: 300 }), { x: 120, y: 100 });
  });

  test('the wheel zooms about the pointer by 1.14 a step within 0.03 to 5', () => {
    const pointer = { x: 800, y: 100 };
    const under = R.screenToWorld(camera, size, pointer);
    const zoomed = R.zoomCamera(camera, size, pointer, 1);
    assert.ok(near(zoomed.scale, 2 * 1.14));
    const still = R.screenToWorld(zoomed, size, pointer);
    assert.ok(near(still.x, under.x) && near(still.y, under.y), 'the point under the pointer stays there');
    assert.equal(R.zoomCamera(camera, size, pointer, 20).scale, 5);
    assert.equal(R.zoomCamera(camera, size, pointer, -80).scale, 0.03);
  });

  test('fit frames the active sketch with 90 px padding, spans at least 200 mm, scale 0.03 to 4', () => {
    const walkway = C.clonePreset('walkway_guardrail');
    R.ensureSketches(walkway);
    const fit = R.fitCamera(walkway, size);
    assert.ok(near(fit.cx, 1219.2) && near(fit.cy, 533.4));
    assert.ok(near(fit.scale, (1000 - 180) / 2438.4), 'the wider span decides');

    const tiny = C.clonePreset('empty');
    tiny.nodes = [{ id: 'a', x: 0, y: 0, z: 0 }, { id: 'b', x: 20, y: 0, z: 0 }];
    R.ensureSketches(tiny);
    assert.equal(R.fitCamera(tiny, { w: 2000, h: 2000 }).scale, 4);
    assert.ok(near(R.fitCamera(tiny, size).scale, (600 - 180) / 200), 'a 20 mm frame spans 200 mm');
    assert.deepEqual(R.fitCamera(C.clonePreset('empty'), size), { cx: 600, cy: 400, scale: 0.35 });
  });
});

describe('snapping', () => {
  // Screen x = plane x and screen y = 600 - plane y.
  const camera = { cx: 500, cy: 300, scale: 1 };
  const size = { w: 1000, h: 600 };
  const frame = C.clonePreset('empty');
  frame.nodes = [
    { id: 'a', x: 100, y: 100, z: 0 }, { id: 'b', x: 900, y: 100, z: 0 }, { id: 'c', x: 100, y: 500, z: 0 },
    { id: 'd', x: 600, y: 300, z: 0 }, { id: 'e', x: 620, y: 300, z: 0 },
  ];
  frame.members = [
    { id: 'm1', start_node: 'a', end_node: 'b' }, { id: 'm2', start_node: 'a', end_node: 'c' },
    { id: 'm3', start_node: 'd', end_node: 'e' },
  ];
  R.ensureSketches(frame);
  const at = (x, y, extra = {}) => R.computeSnapPoint(frame, {
    screen: { x, y: 600 - y }, camera, size, snapGrid: true, snapOrtho: true, ...extra,
  });

  test('targets are tried in order: endpoint, midpoint, segment, ortho, grid, free', () => {
    const cases = [
      ['an endpoint beats a nearer midpoint', at(606, 300), { type: 'endpoint', nodeId: 'd', x: 600, y: 300 }],
      ['a midpoint beats the segment under it', at(503, 105), { type: 'midpoint', memberId: 'm1', t: 0.5, x: 500, y: 100 }],
      ['a point inside a member', at(300, 105), { type: 'segment', memberId: 'm1', t: 0.25, x: 300, y: 100 }],
      ['too near a member\'s end for a segment snap', at(120, 104), { type: 'grid', x: 100, y: 100 }],
      ['the drawn direction snaps to 45 degree steps within 8', at(400, 140, { drawStart: { x: 100, y: 100 } }),
        { type: 'free', ortho: true, angleDeg: 0, x: 400, y: 100 }],
      ['no ortho without Ortho', at(400, 140, { drawStart: { x: 100, y: 100 }, snapOrtho: false }), { type: 'grid', x: 400, y: 150 }],
      ['grid in millimetres', at(737, 262), { type: 'grid', x: 750, y: 250 }],
      ['grid in inches', at(737, 262, { units: 'in' }), { type: 'grid', x: 736.6, y: 254 }],
      ['free without Grid', at(737, 262, { snapGrid: false }), { type: 'free', x: 737, y: 262 }],
    ];
    for (const [name, got, want] of cases) {
      for (const [k, v] of Object.entries(want)) {
        if (typeof v === 'number') {
          assert.ok(near(got[k], v, 1e-6), `${name}: ${k} ${got[k]} != ${v}`);
        } else {
          assert.equal(got[k], v, `${name}: ${k}`);
        }
      }
    }
  });

  test('a child sketch snaps to its anchor axis but not to the parent\'s other lines', () => {
    const f = JSON.parse(JSON.stringify(frame));
    R.ensureSketches(f);
    // Turned by 0 the child plane lies on the parent's: u along m1 from a, v up.
    assert.equal(R.addSketch(f, 'm1', 0).ok, true);
    const view = { camera: { cx: 400, cy: 100, scale: 1 }, size, snapGrid: false };
    const axis = R.computeSnapPoint(f, { ...view, screen: { x: 502, y: 401 } });
    assert.deepEqual([axis.type, axis.memberId], ['midpoint', 'm1']);
    const parentLine = R.computeSnapPoint(f, { ...view, screen: { x: 610, y: 201 } });
    assert.equal(parentLine.type, 'free', 'm3 belongs to the parent only');
  });
});

describe('designer edits', () => {
  test('a two-member joint cycles miter, cope through the first, cope through the second, auto', () => {
    const { D, R: model } = load();
    const f = D.getState().frame;
    const style = () => {
      const j = model.computeJointBadges(f).joints.find((x) => x.node_id === 'n2');
      return [j.resolvedStyle, j.throughMemberIds.join(',')];
    };
    assert.deepEqual(style(), ['miter', '']);
    const seen = [];
    for (let i = 0; i < 4; i++) {
      D.cycleJointOverride('n2');
      seen.push(f.joints.find((j) => j.node_id === 'n2') || null);
    }
    assert.deepEqual(seen.map((j) => j && [j.style, j.through_member_id]), [
      ['miter', null], ['cope', 'Post_Left'], ['cope', 'Top_Rail'], null,
    ]);
    assert.equal(D.cycleJointOverride('n7'), false, 'a node with one member has nothing to cycle');
  });

  test('deleting the member a child sketch rotates about deletes the sketch and the nodes it leaves', () => {
    const { D, R: model } = load();
    const f = D.getState().frame;
    assert.equal(model.addSketch(f, 'Top_Rail', 90).ok, true);
    f.activeSketchId = 'sk1';
    D.deleteMember('Top_Rail');
    assert.deepEqual(f.sketches.map((s) => s.id), ['sk1']);
    assert.equal(f.activeSketchId, 'sk1');
    assert.equal(f.members.some((m) => m.id === 'Top_Rail'), false);
    assert.equal(f.nodes.find((n) => n.id === 'n4').hostMemberId, undefined, 'the host link to it goes');
    assert.equal(f.constraints.some((c) => c.memberA === 'Top_Rail' || c.memberB === 'Top_Rail'), false);
    assert.deepEqual(f.nodes.map((n) => n.id).sort(), ['n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7', 'n8', 'n9'],
      'the rail\'s end nodes stay while the posts use them');
  });
});
