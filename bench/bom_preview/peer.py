"""Peers of the BOM preview benchmark, and the file it reads.

  peer.py make <out.csv> <lines> <solid names file>
      writes a BOM of <lines> lines (a header and rows): part names that
      name the session's solids exactly, in other case, with a revision or
      an extension, misspelt, or not at all; quantities, materials,
      thicknesses in mm, inches, fractions and gauges, costs and notes,
      some quoted with commas and doubled quotes.
  peer.py csv <file.csv> <iterations>
      reads the file with Python's csv module into lists of cells, as
      many times; prints the median time in ms.
"""
import csv
import io
import random
import statistics
import sys
import time


def make(out, lines, names_file):
    with open(names_file, encoding="utf-8") as f:
        names = [n.strip() for n in f if n.strip()] or ["Bracket_A"]
    rng = random.Random(92)
    materials = ["Mild Steel", "Stainless Steel", "Aluminum", "", "A36", "304 SS"]
    thicknesses = ["3mm", "0.125 in", "1/4\"", "11ga", "#14 gauge", "2.5", "", "3/16", "0.25\"", "4 mm"]
    words = ["bracket", "plate", "gusset", "tab", "rail", "arm", "leg", "brace", "flange", "cap"]

    def part():
        kind = rng.randrange(6)
        base = rng.choice(names)
        if kind == 0:
            return base
        if kind == 1:
            return base.upper()
        if kind == 2:
            return base + rng.choice(["_rev B", "-v2", ".STEP", " REV_C.sldprt"])
        if kind == 3 and len(base) > 3:
            i = rng.randrange(len(base))
            return base[:i] + rng.choice("aeioxz") + base[i + 1:]
        return "%s %s %d" % (rng.choice(words), rng.choice(words), rng.randrange(1000))

    with open(out, "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f, lineterminator="\r\n")
        w.writerow(["Part Number", "Qty", "Material", "Thickness", "Unit Cost", "Notes", "Profile"])
        for i in range(lines - 1):
            note = rng.choice(["", "deburr", 'cut "A" side, then bend', "paint, black", "see drawing 12"])
            w.writerow([part(), rng.randrange(1, 40), rng.choice(materials), rng.choice(thicknesses),
                        "%.2f" % (rng.random() * 50), note, rng.choice(["", "round", "rect 2x2", "flat"])])


def read_csv(path, iterations):
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    times = []
    for _ in range(iterations):
        start = time.perf_counter()
        rows = list(csv.reader(io.StringIO(text, newline="")))
        times.append((time.perf_counter() - start) * 1000)
        assert len(rows) > 1
    print("%.3f" % statistics.median(times))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        read_csv(sys.argv[2], int(sys.argv[3]))
