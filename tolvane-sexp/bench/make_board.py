#!/usr/bin/env python3
"""Writes a large synthetic .kicad_pcb in the current format for sexp-bench.

usage: make_board.py OUT [--megabytes N] [--named-nets]

The mix follows real boards: footprints with properties and pads, many
track segments and vias, and zones whose filled polygons hold most of the
coordinate pairs.
"""
import argparse
import random
import uuid


def u(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def f(v):
    s = f"{v:.6f}".rstrip("0").rstrip(".")
    return s if s not in ("-0", "") else "0"


def net_clause(named, nets, i):
    return f'(net "{nets[i]}")' if named else f"(net {i})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--megabytes", type=float, default=7.0)
    ap.add_argument("--named-nets", action="store_true")
    args = ap.parse_args()
    rng = random.Random(20260101)
    named = args.named_nets
    nets = [""] + [f"N{i}" for i in range(1, 400)] + ["GND", "+3V3"]
    out = []
    out.append(f'(kicad_pcb\n\t(version {20260101 if named else 20241229})\n\t(generator "pcbnew")\n'
               '\t(generator_version "9.0")\n\t(general\n\t\t(thickness 1.6)\n\t\t(legacy_teardrops no)\n\t)\n'
               '\t(paper "A4")\n\t(layers\n\t\t(0 "F.Cu" signal)\n\t\t(2 "B.Cu" signal)\n'
               '\t\t(9 "F.Adhes" user "F.Adhesive")\n\t\t(25 "Edge.Cuts" user)\n\t)\n')
    if not named:
        for i, n in enumerate(nets):
            out.append(f'\t(net {i} "{n}")\n')
    size = sum(len(s) for s in out)
    target = int(args.megabytes * 1024 * 1024)
    ref = 0
    while size < target:
        chunk = []
        for _ in range(20):
            ref += 1
            x, y = rng.uniform(10, 290), rng.uniform(10, 190)
            chunk.append(
                f'\t(footprint "Resistor_SMD:R_0603_1608Metric"\n\t\t(layer "F.Cu")\n\t\t(uuid "{u(rng)}")\n'
                f'\t\t(at {f(x)} {f(y)} 90)\n'
                f'\t\t(property "Reference" "R{ref}"\n\t\t\t(at 0 -1.43 90)\n\t\t\t(layer "F.SilkS")\n'
                f'\t\t\t(uuid "{u(rng)}")\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1 1)\n'
                f'\t\t\t\t\t(thickness 0.15)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n'
                f'\t\t(fp_line\n\t\t\t(start -1.48 -0.73)\n\t\t\t(end 1.48 -0.73)\n\t\t\t(stroke\n'
                f'\t\t\t\t(width 0.05)\n\t\t\t\t(type solid)\n\t\t\t)\n\t\t\t(layer "F.CrtYd")\n'
                f'\t\t\t(uuid "{u(rng)}")\n\t\t)\n')
            for p in (1, 2):
                n = rng.randrange(1, len(nets))
                chunk.append(
                    f'\t\t(pad "{p}" smd roundrect\n\t\t\t(at {"-" if p == 1 else ""}0.825 0 90)\n'
                    f'\t\t\t(size 0.8 0.95)\n\t\t\t(layers "F.Cu" "F.Mask" "F.Paste")\n'
                    f'\t\t\t(roundrect_rratio 0.25)\n\t\t\t{net_clause(named, nets, n)}\n'
                    f'\t\t\t(uuid "{u(rng)}")\n\t\t)\n')
            chunk.append("\t)\n")
        for _ in range(300):
            x, y = rng.uniform(0, 300), rng.uniform(0, 200)
            n = rng.randrange(1, len(nets))
            chunk.append(
                f'\t(segment\n\t\t(start {f(x)} {f(y)})\n\t\t(end {f(x + rng.uniform(-5, 5))} '
                f'{f(y + rng.uniform(-5, 5))})\n\t\t(width 0.25)\n\t\t(layer "F.Cu")\n'
                f'\t\t{net_clause(named, nets, n)}\n\t\t(uuid "{u(rng)}")\n\t)\n')
        for _ in range(40):
            n = rng.randrange(1, len(nets))
            chunk.append(
                f'\t(via\n\t\t(at {f(rng.uniform(0, 300))} {f(rng.uniform(0, 200))})\n\t\t(size 0.6)\n'
                f'\t\t(drill 0.3)\n\t\t(layers "F.Cu" "B.Cu")\n\t\t{net_clause(named, nets, n)}\n'
                f'\t\t(uuid "{u(rng)}")\n\t)\n')
        pts = " ".join(f"(xy {f(rng.uniform(0, 300))} {f(rng.uniform(0, 200))})" for _ in range(600))
        n = len(nets) - 2
        chunk.append(
            f'\t(zone\n\t\t{net_clause(named, nets, n)}\n' + ("" if named else f'\t\t(net_name "GND")\n') +
            f'\t\t(layer "B.Cu")\n\t\t(uuid "{u(rng)}")\n\t\t(hatch edge 0.5)\n'
            f'\t\t(polygon\n\t\t\t(pts\n\t\t\t\t(xy 0 0) (xy 300 0) (xy 300 200) (xy 0 200)\n\t\t\t)\n\t\t)\n'
            f'\t\t(filled_polygon\n\t\t\t(layer "B.Cu")\n\t\t\t(pts\n\t\t\t\t{pts}\n\t\t\t)\n\t\t)\n\t)\n')
        text = "".join(chunk)
        out.append(text)
        size += len(text)
    out.append('\t(gr_rect\n\t\t(start 0 0)\n\t\t(end 300 200)\n\t\t(stroke\n\t\t\t(width 0.05)\n'
               '\t\t\t(type default)\n\t\t)\n\t\t(fill no)\n\t\t(layer "Edge.Cuts")\n'
               f'\t\t(uuid "{u(rng)}")\n\t)\n)\n')
    with open(args.out, "w", encoding="utf-8") as fh:
        fh.write("".join(out))


if __name__ == "__main__":
    main()
