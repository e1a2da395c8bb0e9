"""The peer of the shop-document benchmark: Python reportlab drawing the
quote and the shop traveler from the data our documents are drawn from
(quote.json and traveler.json, written by shop_documents_bench), with the
same pages, tables, boxes, rules and drawing, in the same faces embedded
(Liberation Sans and Mono, subset), or in the core fonts with --core-fonts.
Prints the median milliseconds of ITERATIONS drawings of each document,
timed inside this process (the interpreter's start is not counted).
Usage: peer.py <dir-with-json> <iterations> [--core-fonts]
Runs with Debian's /usr/bin/python3 and python3-reportlab.
"""

import io
import json
import os
import statistics
import sys
import time

from reportlab.lib.pagesizes import letter, landscape
from reportlab.lib.units import mm
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.pdfgen import canvas

FONT_DIR = "/usr/share/fonts/truetype/liberation2"
CORE = "--core-fonts" in sys.argv
if CORE:
    SANS, BOLD, ITALIC, MONO = "Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Courier"
else:
    SANS, BOLD, ITALIC, MONO = "LS", "LS-B", "LS-I", "LM"
    for name, file in ((SANS, "LiberationSans-Regular"), (BOLD, "LiberationSans-Bold"),
                       (ITALIC, "LiberationSans-Italic"), (MONO, "LiberationMono-Regular")):
        pdfmetrics.registerFont(TTFont(name, os.path.join(FONT_DIR, file + ".ttf")))


class Page:
    """Millimetres from the top-left corner, as our documents are drawn."""

    def __init__(self, c, height):
        self.c = c
        self.h = height

    def rgb(self, r, g, b):
        return (r / 255, g / 255, b / 255)

    def cell(self, x, y, w, h, text, font, size, colour=(30, 41, 59), align="L", fill=None, bottom=None):
        c = self.c
        if fill:
            c.setFillColorRGB(*self.rgb(*fill))
            c.rect(x * mm, (self.h - y - h) * mm, w * mm, h * mm, stroke=0, fill=1)
        if bottom:
            c.setStrokeColorRGB(*self.rgb(*bottom))
            c.line(x * mm, (self.h - y - h) * mm, (x + w) * mm, (self.h - y - h) * mm)
        if text:
            c.setFont(font, size)
            c.setFillColorRGB(*self.rgb(*colour))
            base = (self.h - y - 0.5 * h - 0.3 * size / 72 * 25.4) * mm
            if align == "R":
                c.drawRightString((x + w - 1) * mm, base, text)
            elif align == "C":
                c.drawCentredString((x + w / 2) * mm, base, text)
            else:
                c.drawString((x + 1) * mm, base, text)

    def line(self, x1, y1, x2, y2, colour, width):
        self.c.setStrokeColorRGB(*self.rgb(*colour))
        self.c.setLineWidth(width * mm)
        self.c.line(x1 * mm, (self.h - y1) * mm, x2 * mm, (self.h - y2) * mm)

    def rect(self, x, y, w, h, fill=None, stroke=None, width=0.25, dash=None):
        c = self.c
        if fill:
            c.setFillColorRGB(*self.rgb(*fill))
        if stroke:
            c.setStrokeColorRGB(*self.rgb(*stroke))
            c.setLineWidth(width * mm)
        c.setDash(*(dash or ([], 0)))
        c.rect(x * mm, (self.h - y - h) * mm, w * mm, h * mm, stroke=1 if stroke else 0, fill=1 if fill else 0)
        c.setDash([], 0)


def table(p, x, y, cols, header, rows, hh, rh, size, fill=(30, 41, 59)):
    cx = x
    for (title, w, align) in cols:
        p.cell(cx, y, w, hh, title, BOLD, size, (255, 255, 255), align, fill)
        cx += w
    y += hh
    for i, row in enumerate(rows):
        cx = x
        shade = (248, 250, 252) if i % 2 else (255, 255, 255)
        for (title, w, align), text in zip(cols, row):
            p.cell(cx, y, w, rh, text, SANS, size, (30, 41, 59), align, shade, (226, 232, 240))
            cx += w
        y += rh
    return y


def footer(p, width, left_text, number, total):
    p.line(14, p.h - 13, width - 14, p.h - 13, (203, 213, 225), 0.25)
    p.cell(14, p.h - 11.2, 0.65 * (width - 28), 4.5, left_text, SANS, 7.5, (100, 116, 139))
    p.cell(14 + 0.65 * (width - 28), p.h - 11.2, 0.35 * (width - 28), 4.5,
           "Page %d of %d" % (number, total), SANS, 7.5, (100, 116, 139), "R")


def money(v, prefix):
    return "%s%.2f" % (prefix, v)


def draw_quote(q):
    out = io.BytesIO()
    c = canvas.Canvas(out, pagesize=letter)
    p = Page(c, 279.4)
    lh = q["letterhead"]
    p.cell(14, 14, 95, 6, lh["company_name"] or "Spindrake Shop", BOLD, 13)
    y = 20
    for line in lh["address_lines"]:
        p.cell(14, y, 95, 4.2, line, SANS, 8.5, (71, 85, 105))
        y += 4.2
    p.cell(123.9, 14, 78, 6, "INTERNAL COST BREAKDOWN" if q["internal"] else "CUSTOMER QUOTE", BOLD, 13,
           (15, 23, 42), "R")
    ry = 20
    for label, value in (("Quote #:", q["quote_number"]), ("Date:", q["created_at"][:10]),
                         ("Valid Until:", q["valid_until"][:10])):
        p.cell(123.9, ry, 32, 4.5, label, SANS, 9, (71, 85, 105), "R")
        p.cell(155.9, ry, 46, 4.5, value, BOLD, 9, (30, 41, 59), "R")
        ry += 4.5
    bottom = max(y, ry)
    p.line(14, bottom + 2, 201.9, bottom + 2, (203, 213, 225), 0.4)
    top = bottom + 8
    p.rect(14, top, 187.9, 24 if q["internal"] else 18, (248, 250, 252), (226, 232, 240))
    p.cell(18, top + 3, 28, 4.5, "PREPARED FOR", BOLD, 8.5, (100, 116, 139))
    p.cell(46, top + 3, 75, 4.5, q["customer_name"] or "Walk-in / Unspecified", BOLD, 9.5, (15, 23, 42))
    p.cell(121, top + 3, 24, 4.5, "REFERENCE", BOLD, 8.5, (100, 116, 139))
    p.cell(145, top + 3, 50, 4.5, q["customer_reference"] or "-", SANS, 9.5)
    p.cell(18, top + 9.5, 28, 4.5, "TOTAL PARTS", BOLD, 8.5, (100, 116, 139))
    p.cell(46, top + 9.5, 75, 4.5, "%d" % sum(li["quantity"] for li in q["line_items"]), SANS, 9)
    runtime = "%dm %ds" % (q["runtime_sec"] // 60, q["runtime_sec"] % 60)
    if q["internal"]:
        p.cell(18, top + 15.5, 28, 4.5, "RATE CARD", BOLD, 8.5, (100, 116, 139))
        p.cell(46, top + 15.5, 75, 4.5, q["rate_card_name"], SANS, 9)
        p.cell(121, top + 15.5, 24, 4.5, "JOB METRICS", BOLD, 8.5, (100, 116, 139))
        p.cell(145, top + 15.5, 52, 4.5, "%d pierces | %s est." % (q["total_pierces"], runtime), SANS, 9)
        top += 6
    prefix = q["currency"] or "$"
    cols = (("Part / Item", 64, "L"), ("Material & Profile", 58, "L"), ("Qty", 16, "R"),
            ("Unit Price", 24.9, "R"), ("Line Total", 25, "R"))
    rows = [(li["part_name"][:36], li["material_profile_label"][:33], "%d" % li["quantity"],
             money(li["unit_price"], prefix), money(li["line_total"], prefix)) for li in q["line_items"]]
    y = table(p, 14, top + 23, cols, True, rows, 7, 6.5, 8.5) + 4
    p.cell(136.9, y, 35, 6.5, "Subtotal", SANS, 9.5)
    p.cell(171.9, y, 30, 6.5, money(q["subtotal"], prefix), SANS, 9.5, align="R")
    y += 6.5
    if q["tax"] > 0:
        p.cell(136.9, y, 35, 6.5, "Tax", SANS, 9.5)
        p.cell(171.9, y, 30, 6.5, money(q["tax"], prefix), SANS, 9.5, align="R")
        y += 6.5
    p.cell(136.9, y, 35, 6.5, "Grand Total", BOLD, 10.5, (255, 255, 255), fill=(30, 41, 59))
    p.cell(171.9, y, 30, 6.5, money(q["grand_total"], prefix), BOLD, 10.5, (255, 255, 255), "R", (30, 41, 59))
    if q["internal"]:
        y += 12.5
        p.cell(14, y, 187.9, 6, "Internal Cost Breakdown", BOLD, 10.5, bottom=(226, 232, 240))
        y += 8
        k = q["costs"]
        arc = "%dm %ds" % (q["arc_on_sec"] // 60, q["arc_on_sec"] % 60)
        rows = (("Gross / Net / Remnant Weight (kg)", "%.2f / %.2f / %.2f kg" % tuple(q["weights_kg"])),
                ("Material Cost", money(k[0], prefix)), ("Remnant Credit", "-" + money(abs(k[1]), prefix)),
                ("Pierce Wear (%d pierces)" % q["total_pierces"], money(k[2], prefix)),
                ("Machine Time (%s)" % runtime, money(k[3], prefix)), ("Setup", money(k[4], prefix)),
                ("Assist Gas (%s arc-on)" % arc, money(k[5], prefix)), ("Manual Items", money(k[6], prefix)),
                ("Direct Cost Subtotal", money(k[7], prefix)), ("Overhead", money(k[8], prefix)),
                ("Markup", money(k[9], prefix)))
        for i, (label, value) in enumerate(rows):
            shade = (248, 250, 252) if i % 2 == 0 else (255, 255, 255)
            font = BOLD if label == "Direct Cost Subtotal" else SANS
            p.cell(14, y, 149.9, 5.5, label, font, 8.5, (51, 65, 85), "L", shade, (226, 232, 240))
            p.cell(163.9, y, 38, 5.5, value, font, 8.5, (51, 65, 85), "R", shade, (226, 232, 240))
            y += 5.5
    p.line(14, 259.4, 201.9, 259.4, (203, 213, 225), 0.25)
    p.cell(14, 261.4, 155.9, 3.5, lh["default_terms"], SANS, 7.5, (100, 116, 139))
    p.cell(14, 269.4, 187.9, 5, "Page 1 of 1", SANS, 8, (100, 116, 139), "R")
    c.showPage()
    c.save()
    return out.getvalue()


def dim(v):
    return "%.0f mm" % v


def draw_traveler(t):
    out = io.BytesIO()
    c = canvas.Canvas(out, pagesize=letter)
    total = 2 + len(t["sticks"])
    title = t["title"] or "Untitled Job"
    p = Page(c, 279.4)
    lh = t["letterhead"]
    p.cell(14, 14, 92, 5.5, lh["company_name"] or "Spindrake Shop", BOLD, 12.5, (15, 23, 42))
    p.cell(117.9, 14, 84, 5.5, "SHOP TRAVELER & SETUP SHEET", BOLD, 11.5, (15, 23, 42), "R")
    ry = 19.5
    for label, value in (("Job:", title[:32]), ("Process ID:", t["process_id"]), ("Machine:", t["machine"]),
                         ("Generated:", t["generated_at"][:10])):
        if value:
            p.cell(117.9, ry, 24, 4, label, BOLD, 8, (100, 116, 139), "R")
            p.cell(141.9, ry, 60, 4, value, SANS, 8, (30, 41, 59), "R")
            ry += 4
    p.line(14, ry + 2, 201.9, ry + 2, (203, 213, 225), 0.35)
    top = ry + 6
    tot = t["totals"]
    figures = (("TOTAL PARTS", "%d" % tot["parts"]), ("TOTAL QTY", "%d" % tot["quantity"]),
               ("TOTAL PIERCES", "%d" % tot["pierces"]),
               ("EST. RUNTIME", "%dm %ds" % (tot["runtime_sec"] // 60, tot["runtime_sec"] % 60)),
               ("GROSS / NET WT", "%.1f / %.1f kg" % (tot["gross_kg"], tot["net_kg"])))
    for i, (label, value) in enumerate(figures):
        x = 14 + 37.98 * i
        p.rect(x, top, 35.98, 13, (248, 250, 252), (203, 213, 225))
        p.cell(x + 2, top + 1.8, 31.98, 3.5, label, BOLD, 6.5, (100, 116, 139))
        p.cell(x + 2, top + 6, 31.98, 5, value, BOLD, 9.5, (15, 23, 42))
    y = top + 17
    p.cell(14, y, 187.9, 5.5, "RAW MATERIAL BUY LIST", BOLD, 9.5, (15, 23, 42))
    p.line(14, y + 5.5, 201.9, y + 5.5, (30, 41, 59), 0.35)
    cols = (("Profile / Label", 68, "L"), ("Material", 24, "L"), ("Thick", 17, "R"), ("Stock Dims", 26, "L"),
            ("Qty", 13, "R"), ("Gross (kg)", 21, "R"), ("Util %", 18.9, "R"))
    rows = [(b["label"][:40], b["material"], "%.1f mm" % b["thickness_mm"], dim(b["stock_length_mm"]),
             "%d" % b["stock_count"], "%.1f" % b["gross_weight_kg"], "%.1f%%" % b["utilization_percent"])
            for b in t["batches"]]
    y = table(p, 14, y + 7.5, cols, True, rows, 6, 5.6, 7.5) + 4
    p.cell(14, y, 187.9, 5.5, "CONSUMABLES & PLASMA SETUP", BOLD, 9.5, (15, 23, 42))
    p.line(14, y + 5.5, 201.9, y + 5.5, (30, 41, 59), 0.35)
    cols = (("Profile", 45, "L"), ("Mat / Thick", 25, "L"), ("Preset", 30, "L"), ("Amps", 11, "R"),
            ("Cut Speed", 17, "R"), ("Kerf", 14, "R"), ("Pierce / Cut Ht", 22, "R"), ("Notes", 23.9, "L"))
    rows = [(r["profile"][:26], "%s %.1f mm" % (r["material"], r["thickness_mm"]), r["preset"][:18],
             "%.0fA" % r["amps"], "%.0f mm/m" % r["speed"], "%.2f mm" % r["kerf"],
             "%.2f / %.2f mm" % (r["pierce_height"], r["cut_height"]), r["notes"][:14]) for r in t["consumables"]]
    table(p, 14, y + 7.5, cols, True, rows, 5.8, 5.4, 7)
    footer(p, 215.9, "Shop Traveler - " + title, 1, total)
    c.showPage()

    for j, s in enumerate(t["sticks"]):
        c.setPageSize(landscape(letter))
        p = Page(c, 215.9)
        u = 251.4
        p.rect(14, 14, u, 13.5, (15, 23, 42))
        p.cell(17, 15.8, 0.52 * u, 5, s["label"][:52], BOLD, 10.5, (255, 255, 255))
        p.cell(17 + 0.52 * u, 15.8, 0.48 * u - 6, 5, "Stick %d of %d" % (j + 1, len(t["sticks"])), BOLD, 10,
               (147, 197, 253), "R")
        p.cell(17, 21.3, 0.42 * u, 4.5, s["material"], SANS, 8, (203, 213, 225))
        p.cell(17 + 0.42 * u, 21.3, 0.58 * u - 6, 4.5, "Stock: %s   |   Util: %.1f%%   |   Remnant: %s" % (
            dim(s["tube_length"]), s["efficiency"], dim(s["remnant_length"])), SANS, 8, (203, 213, 225), "R")
        length = s["tube_length"] or 6000
        chuck = max(0, s["chuck"])
        top, w = 43.5, u - 8
        scale = w / length
        p.line(18, top - 4.5, 18 + w, top - 4.5, (100, 116, 139), 0.25)
        p.line(18, top - 6.2, 18, top - 2.8, (100, 116, 139), 0.25)
        p.line(18 + w, top - 6.2, 18 + w, top - 2.8, (100, 116, 139), 0.25)
        p.cell(18, top - 9.5, w, 4.2, "Stock Length: " + dim(length), BOLD, 7.5, (51, 65, 85), "C")
        p.rect(18, top, w, 28, (248, 250, 252), (51, 65, 85), 0.45)
        z = min(chuck, length) * scale
        p.rect(18, top, z, 28, (226, 232, 240), (100, 116, 139), 0.3)
        d = -28
        while d < z:
            e = min(z, 28 + d)
            if e > max(0, d):
                p.line(18 + max(0, d), top + 28 - max(0, -d), 18 + e, top + 28 - (e - d), (148, 163, 184), 0.2)
            d += 3.5
        for e in s["entries"]:
            a = max(0, e["start"])
            b = e["end"] if e["end"] > a else a + e["length"]
            x0 = min(a + chuck, length)
            x1 = max(b + chuck, x0)
            pw = max(0.5, (min(x1, length) - x0) * scale)
            x = 18 + x0 * scale
            p.rect(x, top, pw, 28, (219, 234, 254), (30, 58, 138), 0.35)
            size = max(5.5, min(8.5, 0.22 * pw))
            p.cell(x, top + 9.8, pw, 4.2, e["code"], BOLD, size, (15, 23, 42), "C")
            if pw >= 12:
                p.cell(x, top + 14.6, pw, 3.8, dim(e["length"]), SANS, max(5.2, size - 1.2), (51, 65, 85), "C")
        if s["remnant_length"] > 0:
            r = min(s["remnant_length"], length)
            p.rect(18 + (length - r) * scale, top, r * scale, 28, (220, 252, 231), (22, 163, 74), 0.35,
                   ([2 * mm, 1.5 * mm], 0))
        cols = (("Seq", 14, "R"), ("Part-ID", 22, "L"), ("Part Name", 84, "L"), ("Start - End", 52, "L"),
                ("Length", 30, "R"), ("Roll deg", 25.4, "R"), ("[ ] Cut", 24, "C"))
        rows = [("%d" % (i + 1), e["code"], e["name"][:46], "%s - %s" % (dim(e["start"]), dim(e["end"])),
                 dim(e["length"]), "%.1f" % e["roll"], "[   ]") for i, e in enumerate(s["entries"])]
        table(p, 14, top + 38, cols, True, rows, 5.6, 5.2, 7.4)
        footer(p, 279.4, "Shop Traveler - " + title, 2 + j, total)
        c.showPage()

    c.setPageSize(letter)
    p = Page(c, 279.4)
    p.cell(14, 14, 187.9, 5.5, "G-CODE FILE INDEX & INTEGRITY CHECKSUMS", BOLD, 9.5, (15, 23, 42))
    p.line(14, 19.5, 201.9, 19.5, (30, 41, 59), 0.35)
    y = 21.5
    if t["files"]:
        cols = (("Archive Path", 43, "L"), ("Profile", 27, "L"), ("Size", 14, "R"), ("SHA-256", 76.9, "L"),
                ("Load", 9, "C"), ("Cut", 9, "C"), ("QC", 9, "C"))
        rows = [(f["path"][:29], f["profile"][:17], "%.1f KB" % (f["bytes"] / 1024), f["sha256"], "", "", "")
                for f in t["files"]]
        y = table(p, 14, y, cols, True, rows, 5.8, 5.6, 7)
    else:
        p.rect(14, y, 187.9, 11, (241, 245, 249), (148, 163, 184), 0.3)
        p.cell(14, y, 187.9, 5.5, "Standalone Shop Traveler preview - run Whole-BOM (.zip) export to generate",
               ITALIC, 8.5, (51, 65, 85))
        p.cell(14, y + 5.5, 187.9, 5.5, "G-code files and SHA-256 checksums.", ITALIC, 8.5, (51, 65, 85))
        y += 11
    y += 8
    p.cell(14, y, 187.9, 5.5, "SHOP-FLOOR SIGN-OFF CHECKLIST", BOLD, 9.5, (15, 23, 42))
    p.line(14, y + 5.5, 201.9, y + 5.5, (30, 41, 59), 0.35)
    y += 7.5
    for item in ("Material grade & thickness verified against buy list",
                 "Plasma consumables & amperage verified on power supply",
                 "Dry-run / kerf & pierce height verified before first pierce",
                 "All parts stenciled with Part-ID, counted & deburred",
                 "Usable remnants labeled with dimensions & returned to rack"):
        p.rect(15, y + 1.2, 3.2, 3.2, None, (30, 41, 59), 0.3)
        p.cell(21, y, 180.9, 5.8, item, SANS, 8.5)
        y += 5.8
    y += 10
    for caption, x, length in (("Operator Signature", 14, 66), ("QC / Inspector Signature", 88, 66),
                               ("Date", 162, 39.9)):
        p.line(x, y + 7, x + length, y + 7, (71, 85, 105), 0.3)
        p.cell(x, y + 8, length, 4, caption, SANS, 7.5, (100, 116, 139))
    footer(p, 215.9, "Shop Traveler - " + title, total, total)
    c.showPage()
    c.save()
    return out.getvalue()


def median_ms(n, draw):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        draw()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def main():
    folder, n = sys.argv[1], int(sys.argv[2])
    with open(os.path.join(folder, "quote.json")) as f:
        quote = json.load(f)
    with open(os.path.join(folder, "traveler.json")) as f:
        traveler = json.load(f)
    suffix = "-core" if CORE else ""
    with open(os.path.join(folder, "peer-quote%s.pdf" % suffix), "wb") as f:
        f.write(draw_quote(quote))
    with open(os.path.join(folder, "peer-traveler%s.pdf" % suffix), "wb") as f:
        f.write(draw_traveler(traveler))
    print("%.3f %.3f" % (median_ms(n, lambda: draw_quote(quote)), median_ms(n, lambda: draw_traveler(traveler))))


if __name__ == "__main__":
    main()
