#!/usr/bin/python3
"""Writes the example models of the start page's quick-sample buttons into
examples/ and their stand-in engine sessions into
tools/engine_standin/fixtures/example_*.json.

Run by hand after changing a model (Debian's python3-gmsh is needed for the
STEP solids; scripts/setup installs it):

    /usr/bin/python3 tools/examples_gen/generate.py [--examples DIR] [--fixtures DIR]

The output is deterministic: the same models give the same bytes.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import fixtures  # noqa: E402
import flat  # noqa: E402


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode, **({} if isinstance(data, bytes) else {"encoding": "utf-8", "newline": "\n"})) as f:
        f.write(data)
    print(f"{os.path.relpath(path, ROOT)}: {os.path.getsize(path)} bytes")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--examples", default=os.path.join(ROOT, "examples"))
    ap.add_argument("--fixtures", default=os.path.join(ROOT, "tools", "engine_standin", "fixtures"))
    args = ap.parse_args()

    import gmsh  # only the solids need it

    import solids

    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    try:
        for name, build in solids.MODELS.items():
            path = os.path.join(args.examples, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            n = solids.write_step(path, build)
            print(f"{os.path.relpath(path, ROOT)}: {os.path.getsize(path)} bytes, {n} solid(s)")
    finally:
        gmsh.finalize()

    for name, make in flat.FLAT_FILES.items():
        write(os.path.join(args.examples, name), make())
    for name, entries in flat.ZIP_FILES.items():
        write(os.path.join(args.examples, name), flat.zip_bytes(entries))

    for name, detail in fixtures.fixtures().items():
        write(os.path.join(args.fixtures, name + ".json"), fixtures.dump(detail))


if __name__ == "__main__":
    main()
