#!/usr/bin/env python3
"""KiCad 6 placements killed part way: how often a kill leaves the two files torn.

add_schematic_component on a sheet of a KiCad 6 design (20211123) writes the
sheet and its root's (symbol_instances ...) table. This runs tolvane over
stdio on a copy of the small KiCad 6 hierarchy used twice (tolvane-sexp's
fixture), asks for one placement, kills the process with SIGKILL at a random
moment of the call, lets `tolvane transaction recover` finish what a journal
holds, and sorts what the disk then shows:

  old   both files as they were
  new   the part on the sheet and an entry for each of its two uses in the table
  torn  one file changed without the other, or the table not what the sheet needs

Kills that land after the answer came back are counted apart (not cut short).

  python3 tolvane-core/bench/kicad6_add_kills.py [--tolvane build/bin/tolvane] [--runs 60] [--from-fraction 0.8]
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
HIERARCHY = SOURCE / "tolvane-sexp/tests/fixtures/kicad6-sch-20211123/hierarchy"
LIBRARIES = SOURCE / "tolvane-core/tests/fixtures/templates"
USES = ("/e4425e35-9392-4da4-93b7-dfb360d17d9e/", "/3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b/")


def prepare(project: Path) -> None:
    if project.exists():
        shutil.rmtree(project)
    project.mkdir(parents=True)
    for f in HIERARCHY.iterdir():
        shutil.copy(f, project / f.name)
    for f in LIBRARIES.iterdir():
        shutil.copy(f, project / f.name)


def start(tolvane: str, home: Path) -> subprocess.Popen:
    env = dict(os.environ, APPDATA=str(home / "appdata"), HOME=str(home), TOLVANE_LOG="error")
    return subprocess.Popen([tolvane, "--config", str(home / "tolvane.toml")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def send(child: subprocess.Popen, ident: int, method: str, params: dict) -> None:
    child.stdin.write((json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params}) + "\n").encode())
    child.stdin.flush()


def answer(child: subprocess.Popen, ident: int) -> dict:
    for line in child.stdout:
        message = json.loads(line)
        if message.get("id") == ident:
            return message
    raise RuntimeError("tolvane ended before answering")


def add_args(project: Path) -> dict:
    return {"name": "add_schematic_component",
            "arguments": {"schematic": str(project / "amp.kicad_sch"), "lib_id": "Device:C", "x": 50.8, "y": 50.8}}


def ready(tolvane: str, home: Path) -> subprocess.Popen:
    child = start(tolvane, home)
    send(child, 1, "tools/call", {"name": "load_toolset", "arguments": {"name": "sch_components"}})
    answer(child, 1)
    return child


def outcome(project: Path, sheet_before: str, root_before: str) -> str:
    sheet = (project / "amp.kicad_sch").read_text()
    root = (project / "kicad6_hier.kicad_sch").read_text()
    if sheet == sheet_before and root == root_before:
        return "old"
    placed = re.findall(r'\(symbol\s+\(lib_id "Device:C"\).*?\(uuid "?([0-9a-f-]+)"?\)', sheet, re.S)
    if len(placed) == 1 and sheet != sheet_before:
        entries = sum(root.count('(path "' + use + placed[0] + '"') for use in USES)
        if entries == 2 and root.count("(path ") == root_before.count("(path ") + 2:
            return "new"
    return "torn"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolvane", default=str(SOURCE / "build/bin/tolvane"))
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--seed", type=int, default=1)
    # The writes come last, after the library is read and the placement
    # planned: the kills fall from this fraction of the call's time on.
    parser.add_argument("--from-fraction", type=float, default=0.0)
    options = parser.parse_args()
    random.seed(options.seed)
    home = Path(tempfile.mkdtemp(prefix="kicad6-add-kills-"))
    (home / "tolvane.toml").write_text("")
    project = home / "project"
    try:
        prepare(project)
        sheet_before = (project / "amp.kicad_sch").read_text()
        root_before = (project / "kicad6_hier.kicad_sch").read_text()
        # The call's own time, from the request to its answer: the kills
        # fall anywhere within it.
        spans = []
        for _ in range(5):
            prepare(project)
            child = ready(options.tolvane, home)
            began = time.monotonic()
            send(child, 2, "tools/call", add_args(project))
            reply = answer(child, 2)
            spans.append(time.monotonic() - began)
            child.kill()
            child.wait()
            if reply.get("result", {}).get("isError") or outcome(project, sheet_before, root_before) != "new":
                print("the placement itself does not succeed:", json.dumps(reply)[:400], file=sys.stderr)
                return 1
        span = sorted(spans)[len(spans) // 2]
        counts = {"old": 0, "new": 0, "torn": 0, "answered": 0}
        for run in range(options.runs):
            prepare(project)
            child = ready(options.tolvane, home)
            send(child, 2, "tools/call", add_args(project))
            time.sleep(random.uniform(options.from_fraction * span, 1.05 * span))
            child.send_signal(signal.SIGKILL)
            child.wait()
            rest = child.stdout.read()
            if b'"id":2' in rest:
                counts["answered"] += 1
                continue
            subprocess.run([options.tolvane, "transaction", "recover", str(project)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=str(home)), check=False)
            counts[outcome(project, sheet_before, root_before)] += 1
        cut = counts["old"] + counts["new"] + counts["torn"]
        print(f"call {span * 1000:.1f} ms; {options.runs} kills, {cut} during the call: "
              f"{counts['old']} both old, {counts['new']} both new, {counts['torn']} torn; "
              f"{counts['answered']} after the answer")
        return 1 if counts["torn"] else 0
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
