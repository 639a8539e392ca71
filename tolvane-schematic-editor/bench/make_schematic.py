#!/usr/bin/env python3
"""Writes a large synthetic .kicad_sch in the current format for sch-bench.

usage: make_schematic.py OUT [--megabytes N] [--project NAME]

The mix follows real sheets: placed resistors and capacitors with their five
fields, pins and an instance entry each, two wires and one local label per
symbol, and the embedded library symbols. About 1.8 KB per symbol, so 16 MB
holds about 9,500 symbols.
"""
import argparse
import random
import uuid


def u(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def f(v):
    s = f"{v:.4f}".rstrip("0").rstrip(".")
    return s if s not in ("-0", "") else "0"


def lib_symbol(name, ref, value):
    return (
        f'\t\t(symbol "Device:{name}"\n\t\t\t(pin_numbers\n\t\t\t\t(hide yes)\n\t\t\t)\n'
        f'\t\t\t(pin_names\n\t\t\t\t(offset 0)\n\t\t\t)\n\t\t\t(exclude_from_sim no)\n'
        f'\t\t\t(in_bom yes)\n\t\t\t(on_board yes)\n'
        f'\t\t\t(property "Reference" "{ref}"\n\t\t\t\t(at 2.032 0 90)\n\t\t\t\t(effects\n'
        f'\t\t\t\t\t(font\n\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t)\n'
        f'\t\t\t(property "Value" "{value}"\n\t\t\t\t(at 0 0 90)\n\t\t\t\t(effects\n'
        f'\t\t\t\t\t(font\n\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t)\n'
        f'\t\t\t(symbol "{name}_0_1"\n\t\t\t\t(rectangle\n\t\t\t\t\t(start -1.016 -2.54)\n'
        f'\t\t\t\t\t(end 1.016 2.54)\n\t\t\t\t\t(stroke\n\t\t\t\t\t\t(width 0.254)\n'
        f'\t\t\t\t\t\t(type default)\n\t\t\t\t\t)\n\t\t\t\t\t(fill\n\t\t\t\t\t\t(type none)\n'
        f'\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t)\n'
        f'\t\t\t(symbol "{name}_1_1"\n'
        + "".join(
            f'\t\t\t\t(pin passive line\n\t\t\t\t\t(at 0 {y} {a})\n\t\t\t\t\t(length 1.27)\n'
            f'\t\t\t\t\t(name "~"\n\t\t\t\t\t\t(effects\n\t\t\t\t\t\t\t(font\n'
            f'\t\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n\t\t\t\t\t)\n'
            f'\t\t\t\t\t(number "{n}"\n\t\t\t\t\t\t(effects\n\t\t\t\t\t\t\t(font\n'
            f'\t\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n\t\t\t\t\t)\n\t\t\t\t)\n'
            for n, y, a in (("1", "3.81", "270"), ("2", "-3.81", "90"))
        )
        + "\t\t\t)\n\t\t\t(embedded_fonts no)\n\t\t)\n"
    )


def field(name, value, x, y, hide=False):
    hidden = "\t\t\t\t(hide yes)\n" if hide else ""
    return (
        f'\t\t(property "{name}" "{value}"\n\t\t\t(at {f(x)} {f(y)} 0)\n\t\t\t(effects\n'
        f'\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n{hidden}\t\t\t)\n\t\t)\n'
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--megabytes", type=float, default=4.0)
    ap.add_argument("--project", default="bench")
    args = ap.parse_args()
    rng = random.Random(20260417)
    root = u(rng)
    out = [
        f'(kicad_sch\n\t(version 20250114)\n\t(generator "eeschema")\n\t(generator_version "9.0")\n'
        f'\t(uuid "{root}")\n\t(paper "A2")\n\t(lib_symbols\n'
        + lib_symbol("R", "R", "R") + lib_symbol("C", "C", "C") + "\t)\n"
    ]
    size = len(out[0])
    target = int(args.megabytes * 1024 * 1024)
    n = 0
    while size < target:
        n += 1
        kind = "R" if n % 3 else "C"
        ref = f"{kind}{n}"
        value = "10k" if kind == "R" else "100n"
        x = 25.4 + 12.7 * (n % 80)
        y = 25.4 + 12.7 * (n // 80)
        chunk = (
            f'\t(symbol\n\t\t(lib_id "Device:{kind}")\n\t\t(at {f(x)} {f(y)} 0)\n\t\t(unit 1)\n'
            f'\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n\t\t(dnp no)\n'
            f'\t\t(fields_autoplaced yes)\n\t\t(uuid "{u(rng)}")\n'
            + field("Reference", ref, x + 2.54, y - 1.27)
            + field("Value", value, x + 2.54, y + 1.27)
            + field("Footprint", f"Resistor_SMD:{kind}_0603_1608Metric", x, y, True)
            + field("Datasheet", "~", x, y, True)
            + field("Description", "Resistor" if kind == "R" else "Unpolarized capacitor", x, y, True)
            + field("MPN", f"RC0603FR-07{n:05d}L", x, y, True)
            + f'\t\t(pin "1"\n\t\t\t(uuid "{u(rng)}")\n\t\t)\n\t\t(pin "2"\n\t\t\t(uuid "{u(rng)}")\n\t\t)\n'
            f'\t\t(instances\n\t\t\t(project "{args.project}"\n\t\t\t\t(path "/{root}"\n'
            f'\t\t\t\t\t(reference "{ref}")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n'
            f'\t(wire\n\t\t(pts\n\t\t\t(xy {f(x)} {f(y - 3.81)}) (xy {f(x)} {f(y - 7.62)})\n\t\t)\n'
            f'\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n\t\t(uuid "{u(rng)}")\n\t)\n'
            f'\t(wire\n\t\t(pts\n\t\t\t(xy {f(x)} {f(y + 3.81)}) (xy {f(x)} {f(y + 6.35)})\n\t\t)\n'
            f'\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n\t\t(uuid "{u(rng)}")\n\t)\n'
            f'\t(label "N{n}"\n\t\t(at {f(x)} {f(y - 7.62)} 0)\n\t\t(fields_autoplaced yes)\n'
            f'\t\t(effects\n\t\t\t(font\n\t\t\t\t(size 1.27 1.27)\n\t\t\t)\n\t\t\t(justify left bottom)\n'
            f'\t\t)\n\t\t(uuid "{u(rng)}")\n\t)\n'
        )
        out.append(chunk)
        size += len(chunk)
    out.append('\t(sheet_instances\n\t\t(path "/"\n\t\t\t(page "1")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n')
    with open(args.out, "w", newline="\n") as fh:
        fh.write("".join(out))


if __name__ == "__main__":
    main()
