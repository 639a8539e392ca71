#!/usr/bin/env python3
"""Refuses a function of tolvane's libraries that no program keeps.

The dead-code build (TOLVANE_DEAD_CODE) compiles at -O0 with a section per
function and links each program with --gc-sections, through cmake/gc_link.sh,
which keeps beside each program the archives and objects its link took
(<program>.gc-inputs) and the sections the linker dropped (<program>.gc-sections).

A function is dead when none of the programs given keeps it: the linker
dropped it, or its object was never taken from its archive. The programs are
the product's (--program: tolvane and plotwick), whose own archives and
objects hold the functions looked at, and the benches and fuzz targets
(--also), which keep what they call but whose test-support libraries are no
product code. The functions looked at are those the product's archives and
objects define out of line
(nm's T and t; inline functions and template instances are the callers
check's), named as the demangler writes them, so that the variants a
compiler emits of one constructor or destructor count as one; constructors,
destructors and operators are left out, as the callers check leaves them. A function
called only by tests is dead to the programs: the tests are no program here.

The allow-list holds the functions that are rightly in no program (one a line,
its qualified name without parameters, `#` starts a comment); a test seam
(`*_for_testing`, `*_test_hooks`) needs no line. A line that allows nothing
dead is refused too, so the list holds only what is true.

  check_dead_code.py --build <folder> --program <path> ... [--also <path> ...] [--allow <file>] [--nm <nm>]

Prints each dead function and exits 1, or exits 0.
"""

import argparse
import os
import re
import subprocess
import sys

SEAM_RE = re.compile(r"(_for_testing|_test_hooks)$")
LLD_RE = re.compile(r"removing unused section (.+):\((\.text\.[^)]+)\)")
BFD_RE = re.compile(r"removing unused section '(\.text\.[^']+)' in file '([^']+)'")


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def demangled(names):
    names = list(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def defined_functions(nm, path):
    """(mangled name, object) of each function defined out of line in an archive or an object."""
    found = []
    member = os.path.basename(path)
    for line in run([nm, "--defined-only", path]).splitlines():
        if line.endswith(":"):
            member = line[:-1]
            continue
        fields = line.split()
        if len(fields) == 3 and fields[1] in ("T", "t"):
            found.append((fields[2], f"{os.path.basename(path)}: {member}" if path.endswith(".a") else member))
    return found


def kept_functions(nm, program):
    return {fields[2] for fields in (line.split() for line in run([nm, "--defined-only", program]).splitlines())
            if len(fields) == 3 and fields[1] in ("T", "t", "W", "w")}


def dropped_sections(program):
    names = set()
    path = program + ".gc-sections"
    if not os.path.isfile(path):
        return None
    for line in open(path, encoding="utf-8", errors="replace"):
        match = LLD_RE.search(line)
        section = match.group(2) if match else (BFD_RE.search(line).group(1) if BFD_RE.search(line) else None)
        if section:
            names.add(section[len(".text."):])
    return names


def reported_name(text):
    """The function a demangled name is, without its parameters: None for what the compiler made inside one
    (a lambda's body, a local type's member) or outside tolvane."""
    if "{lambda" in text or "{unnamed" in text or "::{" in text or not text.startswith("tolvane::"):
        return None
    text = re.sub(r"\[abi:[^\]]*\]", "", text)
    depth = 0
    for i, c in enumerate(text):
        if c in "<(":
            if c == "(" and depth == 0:
                return text[:i]
            depth += 1
        elif c in ">)":
            depth -= 1
    return text


def is_special_member(name):
    """Whether a function is a constructor, a destructor or an operator: the callers check's rule, for they are
    called through their type, and a type keeps the ones it declares (a move it is never asked for among them)."""
    parts = name.split("::")
    short = parts[-1]
    return short.startswith(("operator", "~")) or (len(parts) > 1 and parts[-2] == short)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder the links ran in")
    parser.add_argument("--program", action="append", required=True, help="a program of the product")
    parser.add_argument("--also", action="append", default=[], help="a bench or fuzz program")
    parser.add_argument("--allow", help="the allow-list file")
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()

    inputs, kept, dropped = set(), set(), {}
    programs = args.program + args.also
    for program in programs:
        listed = program + ".gc-inputs"
        if not os.path.isfile(listed):
            print(f"dead-code: {program} was not linked by cmake/gc_link.sh (no {listed})")
            return 1
        for line in open(listed, encoding="utf-8") if program in args.program else ():
            path = line.strip()
            path = path if os.path.isabs(path) else os.path.join(args.build, path)
            if os.path.abspath(path).startswith(os.path.abspath(args.build) + os.sep):
                inputs.add(os.path.normpath(path))  # the build's own archives and objects, not the system's
        kept |= kept_functions(args.nm, program)
        dropped[program] = dropped_sections(program) or set()

    candidates = {}
    for path in sorted(inputs):
        for mangled, where in defined_functions(args.nm, path):
            candidates.setdefault(mangled, where)
    names = demangled(set(candidates) | kept)
    kept_names = {names[m] for m in kept}

    allowed = {}
    if args.allow:
        for line in open(args.allow, encoding="utf-8"):
            entry = line.split("#", 1)[0].strip()
            if entry:
                allowed[entry] = False

    dead = {}
    for mangled, where in candidates.items():
        full = names[mangled]
        if full in kept_names:
            continue
        short = reported_name(full)
        if short is None or SEAM_RE.search(short.split("::")[-1]) or is_special_member(short):
            continue
        if short in allowed:
            allowed[short] = True
            continue
        by = sum(1 for p in programs if mangled in dropped[p])
        dead.setdefault(full, (where, by))

    problems = [f"  {full} ({where}): dropped by the linker from {by} of {len(programs)} program(s), "
                f"in none of the others" for full, (where, by) in sorted(dead.items())]
    stale = [f"  {entry}: allowed, but no dead function has that name" for entry, used in allowed.items() if not used]
    drops = ", ".join(f"{os.path.basename(p)} {len(dropped[p])}" for p in programs)
    if problems:
        print("dead-code: functions of tolvane's libraries that no program keeps:")
        print("\n".join(problems))
    if stale:
        print("dead-code: allow-list lines that allow nothing:")
        print("\n".join(stale))
    print(f"dead-code: {len(dead)} dead function(s): of the {len(candidates)} that the product's "
          f"{len(args.program)} program(s) link, kept by none of the {len(programs)} program(s); "
          f"{sum(allowed.values())} allowed; text sections the linker dropped: {drops}")
    return 1 if problems or stale else 0


if __name__ == "__main__":
    sys.exit(main())
