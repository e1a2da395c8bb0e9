"""Solid example models built with gmsh's OpenCASCADE kernel and written as STEP.

Every model is our own: straight stock with simple cuts, built from
cylinders, boxes and extruded cross-sections. Sizes are millimetres.
"""

import math
import re

import gmsh

occ = gmsh.model.occ


def _vec_len(v):
    return math.sqrt(sum(c * c for c in v))


def round_tube(p0, p1, od, wall):
    """A round tube from p0 to p1; returns the volume tag."""
    d = [b - a for a, b in zip(p0, p1)]
    outer = occ.addCylinder(*p0, *d, od / 2)
    inner = occ.addCylinder(*p0, *d, od / 2 - wall)
    out, _ = occ.cut([(3, outer)], [(3, inner)])
    return out[0][1]


def rect_tube_z(x, y, z0, z1, w, h, wall):
    """A rectangular tube standing along z, centred on (x, y)."""
    outer = occ.addBox(x - w / 2, y - h / 2, z0, w, h, z1 - z0)
    inner = occ.addBox(x - w / 2 + wall, y - h / 2 + wall, z0, w - 2 * wall, h - 2 * wall, z1 - z0)
    out, _ = occ.cut([(3, outer)], [(3, inner)])
    return out[0][1]


def rect_tube_x(x0, x1, y, z, w, h, wall):
    """A rectangular tube lying along x, centred on (y, z)."""
    outer = occ.addBox(x0, y - w / 2, z - h / 2, x1 - x0, w, h)
    inner = occ.addBox(x0, y - w / 2 + wall, z - h / 2 + wall, x1 - x0, w - 2 * wall, h - 2 * wall)
    out, _ = occ.cut([(3, outer)], [(3, inner)])
    return out[0][1]


def prism_x(section, length):
    """A cross-section given as (y, z) corner points, extruded along x."""
    pts = [occ.addPoint(0, y, z) for y, z in section]
    lines = [occ.addLine(pts[i], pts[(i + 1) % len(pts)]) for i in range(len(pts))]
    loop = occ.addCurveLoop(lines)
    face = occ.addPlaneSurface([loop])
    out = occ.extrude([(2, face)], length, 0, 0)
    return [t for d, t in out if d == 3][0]


def drill(volume, centre, direction, diameter, depth):
    """Cuts a through hole of `diameter` into the volume."""
    n = _vec_len(direction)
    d = [c / n * depth for c in direction]
    start = [c - dc / 2 for c, dc in zip(centre, d)]
    cutter = occ.addCylinder(*start, *d, diameter / 2)
    out, _ = occ.cut([(3, volume)], [(3, cutter)])
    return out[0][1]


def fishmouth():
    """A 1.6 in round tube (40.64 mm OD) coped at one end to sit on a 2 in
    (50.8 mm) header tube at right angles."""
    length = 300.0
    tube = round_tube((0, 0, 0), (length, 0, 0), 40.64, 3.4)
    header = occ.addCylinder(length, 0, -60, 0, 0, 120, 25.4)
    out, _ = occ.cut([(3, tube)], [(3, header)])
    return [out[0][1]]


def i_beam():
    """A 150 x 75 mm I-beam, 600 mm long, with two web holes."""
    d, b, tw, tf = 150.0, 75.0, 5.0, 7.0
    section = [
        (-b / 2, 0), (b / 2, 0), (b / 2, tf), (tw / 2, tf), (tw / 2, d - tf), (b / 2, d - tf),
        (b / 2, d), (-b / 2, d), (-b / 2, d - tf), (-tw / 2, d - tf), (-tw / 2, tf), (-b / 2, tf),
    ]
    v = prism_x(section, 600.0)
    for x in (150.0, 450.0):
        v = drill(v, (x, 0, d / 2), (0, 1, 0), 22.0, 20.0)
    return [v]


def angle():
    """A 50 x 50 x 5 mm equal angle, 500 mm long, with two holes in one leg."""
    a, t = 50.0, 5.0
    section = [(0, 0), (a, 0), (a, t), (t, t), (t, a), (0, a)]
    v = prism_x(section, 500.0)
    for x in (60.0, 440.0):
        v = drill(v, (x, a * 0.55, t / 2), (0, 0, 1), 11.0, 3 * t)
    return [v]


def c_channel():
    """A 100 x 50 x 5 mm channel, 600 mm long, with a slot in the web."""
    h, b, t = 100.0, 50.0, 5.0
    section = [(0, 0), (b, 0), (b, t), (t, t), (t, h - t), (b, h - t), (b, h), (0, h)]
    v = prism_x(section, 600.0)
    slot = occ.addBox(270.0, -t, h / 2 - 9.0, 60.0, 3 * t, 18.0)
    out, _ = occ.cut([(3, v)], [(3, slot)])
    return [out[0][1]]


def bent_tube():
    """A 48.26 mm round tube: 300 mm straight, a 90 degree bend of 150 mm
    centre-line radius, 300 mm straight; no cuts."""
    od, wall, rb, leg = 48.26, 3.68, 150.0, 300.0
    p0 = occ.addPoint(0, 0, 0)
    p1 = occ.addPoint(leg, 0, 0)
    c = occ.addPoint(leg, rb, 0)
    p2 = occ.addPoint(leg + rb, rb, 0)
    p3 = occ.addPoint(leg + rb, rb + leg, 0)
    wire = occ.addWire([occ.addLine(p0, p1), occ.addCircleArc(p1, c, p2), occ.addLine(p2, p3)])
    outer = occ.addDisk(0, 0, 0, od / 2, od / 2)
    inner = occ.addDisk(0, 0, 0, od / 2 - wall, od / 2 - wall)
    ring, _ = occ.cut([(2, outer)], [(2, inner)])
    occ.rotate(ring, 0, 0, 0, 0, 1, 0, math.pi / 2)
    out = occ.addPipe(ring, wire)
    vols = [t for d, t in out if d == 3]
    occ.remove(ring)
    return vols


def headache_rack():
    """A truck headache rack: two 50 x 50 posts, top and bottom rails and
    five round bars between the rails."""
    w, post, wall, height = 1500.0, 50.0, 3.0, 900.0
    solids = [
        rect_tube_z(0, 0, 0, height, post, post, wall),
        rect_tube_z(w, 0, 0, height, post, post, wall),
        rect_tube_x(post / 2, w - post / 2, 0, height - post / 2, post, post, wall),
        rect_tube_x(post / 2, w - post / 2, 0, 200.0, post, post, wall),
    ]
    for i in range(5):
        x = w * (i + 1) / 6
        solids.append(round_tube((x, 0, 200.0 + post / 2), (x, 0, height - post), 25.4, 2.1))
    return solids


def round_bale_feeder():
    """A round bale feeder ring: top and bottom hoops of rolled tube and
    eight posts between them."""
    r, od, wall = 1000.0, 42.2, 3.2
    solids = []
    # Each hoop is rolled short of a full turn: the gap is its weld seam, so
    # the tube has two ends like any stick.
    sweep = 2 * math.pi * 359 / 360
    for z in (250.0, 1100.0):
        outer = occ.addTorus(0, 0, z, r, od / 2, angle=sweep)
        inner = occ.addTorus(0, 0, z, r, od / 2 - wall, angle=sweep)
        out, _ = occ.cut([(3, outer)], [(3, inner)])
        solids.append(out[0][1])
    for i in range(8):
        a = 2 * math.pi * i / 8
        x, y = r * math.cos(a), r * math.sin(a)
        solids.append(round_tube((x, y, 0), (x, y, 1100.0 - od / 2), od, wall))
    return solids


def sheep_gate():
    """A 1800 x 1000 mm gate: two stiles, four rails and a diagonal brace,
    all 33.7 mm round tube."""
    w, h, od, wall = 1800.0, 1000.0, 33.7, 2.6
    solids = [
        round_tube((0, 0, 0), (0, 0, h), od, wall),
        round_tube((w, 0, 0), (w, 0, h), od, wall),
    ]
    for z in (60.0, 360.0, 660.0, 960.0):
        solids.append(round_tube((od / 2, 0, z), (w - od / 2, 0, z), od, wall))
    solids.append(round_tube((60.0, 0, 60.0 + od / 2), (w - 60.0, 0, 960.0 - od / 2), od, wall))
    return solids


MODELS = {
    "hss-o/1.6in-fishmouth.step": fishmouth,
    "I-Beam1.step": i_beam,
    "angle-simple.step": angle,
    "c-channel1.step": c_channel,
    "hss-bent-clean.step": bent_tube,
    "headache-rack.step": headache_rack,
    "round-bale-feeder.step": round_bale_feeder,
    "sheep-gate-v2.step": sheep_gate,
}

_STAMP = re.compile(r"'\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}'")


def write_step(path, build):
    """Builds one model alone in a fresh gmsh model and writes it to `path`;
    returns the number of solids. The time stamp in the STEP header is fixed
    so that the same model always gives the same bytes."""
    gmsh.model.add(path)
    solids = build()
    occ.synchronize()
    count = len(gmsh.model.getEntities(3))
    if count != len(solids):
        raise RuntimeError(f"{path}: built {len(solids)} solids, model holds {count}")
    gmsh.write(path)
    gmsh.model.remove()
    with open(path, encoding="ascii") as f:
        text = f.read()
    text = _STAMP.sub("'2026-01-01T00:00:00'", text, count=1)
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    return count
