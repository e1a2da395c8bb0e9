"""Flat example parts as DXF (R12 entities, millimetres) and SVG, and ZIP
bundles of them. Every shape is our own, drawn from simple geometry."""

import io
import math
import zipfile


class Drawing:
    """Closed contours of one flat part: polygons and circles, in mm, y up."""

    def __init__(self):
        self.polygons = []  # lists of (x, y)
        self.circles = []  # (x, y, r)

    def polygon(self, pts):
        self.polygons.append([(round(x, 4), round(y, 4)) for x, y in pts])
        return self

    def circle(self, x, y, r):
        self.circles.append((round(x, 4), round(y, 4), round(r, 4)))
        return self

    def rect(self, x, y, w, h):
        return self.polygon([(x, y), (x + w, y), (x + w, y + h), (x, y + h)])

    def bounds(self):
        xs = [p[0] for poly in self.polygons for p in poly] + [c[0] - c[2] for c in self.circles] + [
            c[0] + c[2] for c in self.circles]
        ys = [p[1] for poly in self.polygons for p in poly] + [c[1] - c[2] for c in self.circles] + [
            c[1] + c[2] for c in self.circles]
        return min(xs), min(ys), max(xs), max(ys)

    def moved(self, dx, dy):
        out = Drawing()
        for poly in self.polygons:
            out.polygon([(x + dx, y + dy) for x, y in poly])
        for x, y, r in self.circles:
            out.circle(x + dx, y + dy, r)
        return out

    def add(self, other):
        self.polygons += other.polygons
        self.circles += other.circles
        return self


def _num(v):
    return f"{v:.4f}".rstrip("0").rstrip(".") if v != int(v) else f"{int(v)}.0"


def to_dxf(d):
    out = ["0", "SECTION", "2", "HEADER", "9", "$ACADVER", "1", "AC1009", "9", "$INSUNITS", "70", "4",
           "0", "ENDSEC", "0", "SECTION", "2", "TABLES", "0", "TABLE", "2", "LAYER", "70", "1",
           "0", "LAYER", "2", "CUT", "70", "0", "62", "7", "6", "CONTINUOUS", "0", "ENDTAB", "0", "ENDSEC",
           "0", "SECTION", "2", "ENTITIES"]
    for poly in d.polygons:
        out += ["0", "POLYLINE", "8", "CUT", "66", "1", "10", "0.0", "20", "0.0", "30", "0.0", "70", "1"]
        for x, y in poly:
            out += ["0", "VERTEX", "8", "CUT", "10", _num(x), "20", _num(y), "30", "0.0"]
        out += ["0", "SEQEND", "8", "CUT"]
    for x, y, r in d.circles:
        out += ["0", "CIRCLE", "8", "CUT", "10", _num(x), "20", _num(y), "30", "0.0", "40", _num(r)]
    out += ["0", "ENDSEC", "0", "EOF"]
    return "\n".join(out) + "\n"


def to_svg(d, title):
    x0, y0, x1, y1 = d.bounds()
    m = 5.0
    w, h = x1 - x0 + 2 * m, y1 - y0 + 2 * m

    def px(x):
        return _num(x - x0 + m)

    def py(y):  # SVG's y runs down
        return _num(y1 - y + m)

    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{_num(w)}mm" height="{_num(h)}mm" '
        f'viewBox="0 0 {_num(w)} {_num(h)}">',
        f"  <title>{title}</title>",
        '  <g fill="none" stroke="#000000" stroke-width="0.5">',
    ]
    for poly in d.polygons:
        pts = " ".join(f"{px(x)},{py(y)}" for x, y in poly)
        lines.append(f'    <polygon points="{pts}"/>')
    for x, y, r in d.circles:
        lines.append(f'    <circle cx="{px(x)}" cy="{py(y)}" r="{_num(r)}"/>')
    lines += ["  </g>", "</svg>"]
    return "\n".join(lines) + "\n"


def arc_points(cx, cy, r, a0, a1, n):
    return [(cx + r * math.cos(math.radians(a0 + (a1 - a0) * i / n)),
             cy + r * math.sin(math.radians(a0 + (a1 - a0) * i / n))) for i in range(n + 1)]


def stadium(x, y, length, width, n=12):
    """A slot-shaped outline from (x, y), `length` along x."""
    r = width / 2
    return arc_points(x + length - r, y + r, r, -90, 90, n) + arc_points(x + r, y + r, r, 90, 270, n)


# ---- the flag ----

def leaf(cx, cy, size):
    """A stylised leaf of our own: eleven points of alternating reach about
    the vertical axis, and a short stem."""
    tips = [(0, 1.0), (28, 0.62), (44, 0.86), (62, 0.5), (80, 0.74), (104, 0.42)]
    valley = 0.34
    right = []
    for i, (a, r) in enumerate(tips):
        right.append((a, r))
        if i + 1 < len(tips):
            right.append(((a + tips[i + 1][0]) / 2, valley if i % 2 else valley + 0.12))
    right.append((128, 0.3))
    pts = []
    for a, r in right:  # from the top tip round the right side
        t = math.radians(a)
        pts.append((cx + size * r * math.sin(t), cy + size * r * math.cos(t)))
    stem_w, stem_h = size * 0.05, size * 0.42
    pts += [(cx + stem_w, cy - size * 0.2), (cx + stem_w, cy - stem_h), (cx - stem_w, cy - stem_h),
            (cx - stem_w, cy - size * 0.2)]
    for a, r in reversed(right[1:]):
        t = math.radians(a)
        pts.append((cx - size * r * math.sin(t), cy + size * r * math.cos(t)))
    return pts


def flag():
    """The flag sign: 1:2 like a 3 x 6 ft flag, drawn 609.6 x 304.8 mm so it
    fits a 2 ft square sheet; the leaf is cut out of the middle square and the
    two bands are marked by slots; four mounting holes."""
    w, h = 609.6, 304.8
    d = Drawing().rect(0, 0, w, h)
    d.polygon(leaf(w / 2, h / 2 + 8, 118))
    for x in (w / 4, 3 * w / 4):
        d.rect(x - 3, 30, 6, h - 60)
    for x, y in ((12, 12), (w - 12, 12), (w - 12, h - 12), (12, h - 12)):
        d.circle(x, y, 3.5)
    return d


# ---- the chain bridge kit ----

def chain_bridge_kit():
    """Parts of a small chain bridge laid out for cutting in one chain: six
    link plates, two anchor plates and four deck cleats."""
    d = Drawing()
    for i in range(6):
        y = i * 40.0
        d.polygon(stadium(0, y, 120, 30))
        d.circle(15, y + 15, 5.5).circle(105, y + 15, 5.5)
    for i in range(2):
        x = 140 + i * 90.0
        d.polygon([(x, 0), (x + 80, 0), (x + 80, 60), (x + 55, 110), (x + 25, 110), (x, 60)])
        d.circle(x + 40, 85, 8).circle(x + 20, 20, 5.5).circle(x + 60, 20, 5.5)
    for i in range(4):
        x = 140 + i * 45.0
        d.rect(x, 130, 35, 100)
        d.circle(x + 17.5, 150, 4.5).circle(x + 17.5, 210, 4.5)
    return d


# ---- the flat sheet showcase ----

def base_plate():
    d = Drawing().rect(0, 0, 200, 150)
    for x, y in ((20, 20), (180, 20), (180, 130), (20, 130)):
        d.circle(x, y, 7)
    d.polygon(stadium(60, 65, 80, 20))
    return d


def gusset():
    d = Drawing().polygon([(0, 0), (160, 0), (160, 20), (20, 160), (0, 160)])
    d.circle(40, 40, 9)
    return d


def round_flange():
    d = Drawing().polygon(arc_points(0, 0, 90, 0, 360, 72)[:-1])
    d.circle(0, 0, 30)
    for i in range(6):
        a = math.radians(60 * i)
        d.circle(65 * math.cos(a), 65 * math.sin(a), 6.5)
    return d


def sign_blank():
    r = 12.0
    pts = (arc_points(250 - r, r, r, -90, 0, 6) + arc_points(250 - r, 100 - r, r, 0, 90, 6) +
           arc_points(r, 100 - r, r, 90, 180, 6) + arc_points(r, r, r, 180, 270, 6))
    d = Drawing().polygon(pts)
    d.circle(20, 50, 4).circle(230, 50, 4)
    return d


# ---- the torture nest: awkward shapes for the nester ----

def star():
    pts = []
    for i in range(10):
        r = 110 if i % 2 == 0 else 45
        a = math.radians(90 + 36 * i)
        pts.append((r * math.cos(a), r * math.sin(a)))
    return Drawing().polygon(pts)


def thin_ring():
    return Drawing().polygon(arc_points(0, 0, 150, 0, 360, 90)[:-1]).circle(0, 0, 138)


def comb():
    pts = [(0, 0), (300, 0), (300, 40)]
    for i in range(15):
        x = 300 - i * 20
        pts += [(x, 40), (x, 120), (x - 8, 120), (x - 8, 40)]
    pts += [(0, 40)]
    return Drawing().polygon(pts)


def l_bracket():
    d = Drawing().polygon([(0, 0), (180, 0), (180, 30), (30, 30), (30, 240), (0, 240)])
    d.circle(15, 220, 5).circle(160, 15, 5)
    return d


def washers():
    d = Drawing()
    for i in range(12):
        x, y = (i % 6) * 30.0, (i // 6) * 30.0
        d.polygon(arc_points(x, y, 12, 0, 360, 24)[:-1]).circle(x, y, 5.25)
    return d


def long_strip():
    d = Drawing().rect(0, 0, 1400, 25)
    for i in range(7):
        d.circle(100 + i * 200, 12.5, 4.5)
    return d


FLAT_FILES = {
    "canada-flag-3x6ft.dxf": lambda: to_dxf(flag()),
    "flat-chain-bridge-kit.svg": lambda: to_svg(chain_bridge_kit(), "Chain bridge kit"),
}

ZIP_FILES = {
    "flat-sheet-showcase.zip": [
        ("base-plate.dxf", lambda: to_dxf(base_plate())),
        ("gusset.dxf", lambda: to_dxf(gusset())),
        ("round-flange.svg", lambda: to_svg(round_flange(), "Round flange")),
        ("sign-blank.svg", lambda: to_svg(sign_blank(), "Sign blank")),
    ],
    "flat-sheet-torture-nest.zip": [
        ("star.dxf", lambda: to_dxf(star())),
        ("thin-ring.dxf", lambda: to_dxf(thin_ring())),
        ("comb.dxf", lambda: to_dxf(comb())),
        ("l-bracket.svg", lambda: to_svg(l_bracket(), "L bracket")),
        ("washers.svg", lambda: to_svg(washers(), "Washers")),
        ("long-strip.dxf", lambda: to_dxf(long_strip())),
    ],
}


def zip_bytes(entries):
    """A deflated archive with fixed time stamps, so the same parts always
    give the same bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, make in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, make())
    return buf.getvalue()
