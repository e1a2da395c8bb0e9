"""Stand-in engine sessions for the example files: what the engine would
report of each model (profile, stock sizes, solids), in the engine's JSON
shape, written to tools/engine_standin/fixtures/example_*.json."""

import json
import math

_OFF = {
    "tabs": {"enabled": False, "count": 0, "width_mm": 0.0},
    "zero_bevel": {"enabled": False, "intensity": 0.0, "fade_angle": 0.0, "side_gap": 0.0,
                   "is_cope_or_fishmouth": False},
    "eccentric_cutting": {"enabled": False, "is_overridden": False, "max_bevel_angle": 0.0,
                          "invert_direction": False},
}


def _feature(fid, ftype, shape, x, a, dims=None, **extra):
    f = {"id": fid, "enabled": True, "type": ftype, "shape": shape, "x_center": x, "a_center_deg": a,
         "confidence": 0.98, "dimensions": dims or {},
         "lead_in": {"strategy": "edgeStart"}, "lead_out": {"strategy": "none"}}
    f.update(json.loads(json.dumps(_OFF)))
    f.update(extra)
    return f


def _ring_preview(fid, x):
    return {"feature_id": fid, "lead_in_points": [], "cut_points": [{"x": x, "a": 0.0}, {"x": x, "a": 360.0}],
            "cut_segments": [], "lead_out_points": [], "tab_gaps": []}


def _hole_preview(fid, x, a, r_deg):
    pts = [{"x": round(x + r_deg * math.cos(t), 3), "a": round(a + r_deg * math.sin(t), 3)}
           for t in (2 * math.pi * i / 8 for i in range(9))]
    return {"feature_id": fid, "lead_in_points": [{"x": x, "a": a}], "cut_points": pts, "cut_segments": [],
            "lead_out_points": [], "tab_gaps": []}


def stick(sid, name, stock, holes=(), end_feature=None):
    """A solid of straight stock with a square start cut, an end cut (or the
    given end feature) and optional holes at (x, angle, diameter)."""
    length = stock["length"]
    stock = dict(stock)
    stock.setdefault("profile_source", "AI")
    stock.update({"axis": [1, 0, 0], "u_axis": [0, 1, 0], "v_axis": [0, 0, 1], "origin": [0, 0, 0]})
    features = [_feature(f"{sid}-start", "startCut", "plane", 0.0, 0.0)]
    preview = [_ring_preview(f"{sid}-start", 0.0)]
    for i, (x, a, dia) in enumerate(holes, 1):
        fid = f"{sid}-hole-{i}"
        features.append(_feature(fid, "hole", "circle", x, a, {"diameter": dia},
                                 lead_in={"strategy": "tangentArc", "arc_radius": 2.0, "arc_angle_deg": 90.0}))
        preview.append(_hole_preview(fid, x, a, dia / 2))
    if end_feature is None:
        features.append(_feature(f"{sid}-end", "endCut", "plane", length, 0.0))
    else:
        f = _feature(f"{sid}-end", end_feature["type"], end_feature["shape"], length, 0.0,
                     end_feature.get("dimensions"))
        f["zero_bevel"]["is_cope_or_fishmouth"] = True
        features.append(f)
    preview.append(_ring_preview(f"{sid}-end", length))
    return {"id": sid, "name": name, "stock": stock, "features": features, "cut_preview": preview}


def plate(sid, name, width, height, thickness, holes=()):
    """A flat part: its outline and round holes at (x, y, diameter)."""
    features = [_feature(f"{sid}-outline", "cutout", "polygon", width / 2, height / 2,
                         {"width": width, "height": height},
                         lead_in={"strategy": "linear", "linear_length": 5.0, "linear_angle_deg": 90.0},
                         lead_out={"strategy": "linear", "extension_mm": 2.0}, kerf_side="outside")]
    preview = [{"feature_id": f"{sid}-outline", "lead_in_points": [{"x": -5.0, "a": 0.0}],
                "cut_points": [{"x": 0.0, "a": 0.0}, {"x": width, "a": 0.0}, {"x": width, "a": height},
                               {"x": 0.0, "a": height}, {"x": 0.0, "a": 0.0}],
                "cut_segments": [], "lead_out_points": [], "tab_gaps": []}]
    for i, (x, y, dia) in enumerate(holes, 1):
        fid = f"{sid}-hole-{i}"
        features.append(_feature(fid, "hole", "circle", x, y, {"diameter": dia},
                                 lead_in={"strategy": "tangentArc", "arc_radius": 1.5, "arc_angle_deg": 90.0},
                                 kerf_side="inside"))
        preview.append(_hole_preview(fid, x, y, dia / 2))
    return {"id": sid, "name": name,
            "stock": {"profile": "Flat", "profile_source": "DXF", "thickness": thickness, "length": width,
                      "u_axis_dimension": height},
            "features": features, "cut_preview": preview}


def _session(slug, solids, flat=False, **extra):
    longest = max(s["stock"]["length"] for s in solids)
    d = {"process_id": f"fx-ex-{slug}", "status": "completed", "file_id": f"file-ex-{slug}", "machine_id": "",
         "machine_name": "", "solids": solids,
         "settings": {"material": "Mild Steel", "thickness_mm": 3.2 if not flat else 4.7625, "amperage": 45,
                      "feed_rate": 2400, "kerf_width": 1.4},
         "diagnostics": [],
         "chuck_jaw_dead_zone_mm": 0.0 if flat else 40.0,
         "min_chuck_grip_length_mm": 0.0 if flat else 60.0,
         "min_required_stock_length_mm": 0.0 if flat else round(longest + 100.0, 2)}
    if flat:
        d["is_2d_vector"] = True
        d["needs_thickness_prompt"] = True
    d.update(extra)
    d["units"] = "mm"
    return d


def _round(od, t, length):
    return {"profile": "Round", "od": od, "thickness": t, "length": length}


def _rect(w, h, t, length):
    return {"profile": "Rectangular", "od_x": w, "od_y": h, "thickness": t, "corner_radius": 2 * t,
            "length": length, "u_axis_dimension": w}


def bent_solid():
    od, t, rb, leg = 48.26, 3.68, 150.0, 300.0
    arc = round(rb * math.pi / 2, 2)
    total = round(2 * leg + arc, 2)
    s = stick("solid-1", "HSS bent 90", _round(od, t, total))
    s["stock"].update({
        "is_bent_tube": True, "bend_mode": "cut_and_bend",
        "bend_segments": [{"id": "bend-1", "bend_index": 0, "bend_radius": rb, "bend_angle_deg": 90.0,
                           "arc_length": arc, "start_x": leg, "end_x": round(leg + arc, 2),
                           "center_x": round(leg + arc / 2, 2), "intrados_angle_deg": 180.0,
                           "extrados_hinge_angle_deg": 0.0, "slot_count": 0, "bridge_width_mm": 0.0,
                           "inner_clearance_mm": 0.0, "include_inner_clearance": False, "feature_ids": []}],
        "spine_segments": [
            {"is_bend": False, "s_start": 0.0, "s_end": leg, "start_point": [0, 0, 0], "end_point": [leg, 0, 0],
             "start_tangent": [1, 0, 0], "end_tangent": [1, 0, 0], "u_start": [0, 1, 0], "v_start": [0, 0, 1],
             "u_end": [0, 1, 0], "v_end": [0, 0, 1]},
            {"is_bend": True, "s_start": leg, "s_end": round(leg + arc, 2), "start_point": [leg, 0, 0],
             "end_point": [leg + rb, rb, 0], "start_tangent": [1, 0, 0], "end_tangent": [0, 1, 0],
             "u_start": [0, 1, 0], "v_start": [0, 0, 1], "u_end": [-1, 0, 0], "v_end": [0, 0, 1],
             "bend_center": [leg, rb, 0], "bend_axis": [0, 0, 1], "bend_radius": rb,
             "bend_angle_rad": round(math.pi / 2, 7)},
            {"is_bend": False, "s_start": round(leg + arc, 2), "s_end": total, "start_point": [leg + rb, rb, 0],
             "end_point": [leg + rb, rb + leg, 0], "start_tangent": [0, 1, 0], "end_tangent": [0, 1, 0],
             "u_start": [-1, 0, 0], "v_start": [0, 0, 1], "u_end": [-1, 0, 0], "v_end": [0, 0, 1]}]})
    return s


def fixtures():
    """Fixture name -> session detail, one per example file."""
    fishmouth_end = {"type": "notch", "shape": "saddle", "dimensions": {"cope_diameter": 50.8}}
    rack = [stick("solid-1", "Post left", _rect(50, 50, 3, 900.0)),
            stick("solid-2", "Post right", _rect(50, 50, 3, 900.0)),
            stick("solid-3", "Top rail", _rect(50, 50, 3, 1450.0)),
            stick("solid-4", "Bottom rail", _rect(50, 50, 3, 1450.0))]
    rack += [stick(f"solid-{5 + i}", f"Bar {i + 1}", _round(25.4, 2.1, 625.0)) for i in range(5)]
    hoop = round(2 * math.pi * 1000.0 * 359 / 360, 2)
    feeder = [stick("solid-1", "Bottom hoop", _round(42.2, 3.2, hoop)),
              stick("solid-2", "Top hoop", _round(42.2, 3.2, hoop))]
    feeder += [stick(f"solid-{3 + i}", f"Post {i + 1}", _round(42.2, 3.2, 1078.9)) for i in range(8)]
    gate = [stick("solid-1", "Hinge stile", _round(33.7, 2.6, 1000.0)),
            stick("solid-2", "Latch stile", _round(33.7, 2.6, 1000.0))]
    gate += [stick(f"solid-{3 + i}", f"Rail {i + 1}", _round(33.7, 2.6, 1766.3)) for i in range(4)]
    gate.append(stick("solid-7", "Brace", _round(33.7, 2.6, round(math.hypot(1680.0, 866.3), 2))))
    return {
        "example_fishmouth": _session("fishmouth", [stick("solid-1", "1.6in fishmouth", _round(40.64, 3.4, 300.0),
                                                          end_feature=fishmouth_end)]),
        "example_i_beam": _session("i-beam", [stick("solid-1", "I-beam 150x75",
                                                    {"profile": "I-Beam", "od_x": 75.0, "od_y": 150.0,
                                                     "thickness": 5.0, "flange_thickness": 7.0, "length": 600.0},
                                                    holes=[(150.0, 90.0, 22.0), (450.0, 90.0, 22.0)])]),
        "example_angle": _session("angle", [stick("solid-1", "Angle 50x50x5",
                                                  {"profile": "Angle", "od_x": 50.0, "od_y": 50.0, "thickness": 5.0,
                                                   "length": 500.0},
                                                  holes=[(60.0, 0.0, 11.0), (440.0, 0.0, 11.0)])]),
        "example_c_channel": _session("c-channel", [stick("solid-1", "Channel 100x50x5",
                                                          {"profile": "Channel", "od_x": 50.0, "od_y": 100.0,
                                                           "thickness": 5.0, "length": 600.0})]),
        "example_bent_tube": _session("bent-tube", [bent_solid()]),
        "example_headache_rack": _session("headache-rack", rack),
        "example_round_bale_feeder": _session("round-bale-feeder", feeder),
        "example_sheep_gate": _session("sheep-gate", gate),
        "example_flag": _session("flag", [plate("solid-1", "Flag sign", 609.6, 304.8, 4.7625,
                                                holes=[(12, 12, 7), (597.6, 12, 7), (597.6, 292.8, 7),
                                                       (12, 292.8, 7)])], flat=True),
        "example_chain_bridge_kit": _session(
            "chain-bridge-kit",
            [plate(f"solid-{i + 1}", f"Link plate {i + 1}", 120, 30, 4.7625, holes=[(15, 15, 11), (105, 15, 11)])
             for i in range(6)] +
            [plate(f"solid-{7 + i}", f"Anchor plate {i + 1}", 80, 110, 4.7625, holes=[(40, 85, 16)])
             for i in range(2)] +
            [plate(f"solid-{9 + i}", f"Deck cleat {i + 1}", 35, 100, 4.7625, holes=[(17.5, 20, 9), (17.5, 80, 9)])
             for i in range(4)], flat=True),
        "example_flat_showcase": _session(
            "flat-showcase",
            [plate("solid-1", "base-plate", 200, 150, 4.7625,
                   holes=[(20, 20, 14), (180, 20, 14), (180, 130, 14), (20, 130, 14)]),
             plate("solid-2", "gusset", 160, 160, 4.7625, holes=[(40, 40, 18)]),
             plate("solid-3", "round-flange", 180, 180, 4.7625, holes=[(90, 90, 60)]),
             plate("solid-4", "sign-blank", 250, 100, 4.7625, holes=[(20, 50, 8), (230, 50, 8)])], flat=True),
        "example_torture_nest": _session(
            "torture-nest",
            [plate("solid-1", "star", 209.2, 200.9, 4.7625),
             plate("solid-2", "thin-ring", 300, 300, 4.7625, holes=[(150, 150, 276)]),
             plate("solid-3", "comb", 300, 120, 4.7625),
             plate("solid-4", "l-bracket", 180, 240, 4.7625, holes=[(15, 220, 10), (160, 15, 10)])] +
            [plate(f"solid-{5 + i}", f"washer {i + 1}", 24, 24, 4.7625, holes=[(12, 12, 10.5)]) for i in range(12)] +
            [plate("solid-17", "long-strip", 1400, 25, 4.7625)], flat=True),
    }


def dump(detail):
    """One line per top-level key and per solid, so diffs stay readable."""
    lines = []
    for key, value in detail.items():
        if key == "solids":
            body = ",\n".join("    " + json.dumps(s) for s in value)
            lines.append(f'  "solids": [\n{body}\n  ]')
        else:
            lines.append(f"  {json.dumps(key)}: {json.dumps(value)}")
    return "{\n" + ",\n".join(lines) + "\n}\n"
