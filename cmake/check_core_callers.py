#!/usr/bin/env python3
"""Refuses a function that a module's header declares or defines and nothing calls.

Every header (.hpp, .h, .inc) under a module's include/ and src/ is read with
the link check's header readers (check_core_links.py): the functions it
declares without a body and those it defines with one (inline functions,
templates, members). A function has a caller when its name occurs in the code
other than at a declaration or a definition of it: a call, a call through
`.` or `->`, a function pointer, a binding in a table. Comments and strings are
removed first, and each file is read once into an index of the names it holds.

Callers are looked for in every module's product code, bench/ and fuzz/
included. A function that only tests/ and testing/ call is refused unless its
name says it is a test seam (`*_for_testing`, `*_test_hooks`).

The names are matched, not the overloads: an overload called, or a function of
the same name in another namespace, counts as a caller of each, so what is
refused surely has no caller, and a few uncalled ones may pass.

  check_core_callers.py --root <folder> [--module <dir> ...] [--list] [--by-module] [--report]

Without --module, each folder below root with a CMakeLists.txt and an include/
or src/ is a module. Prints each function without a caller and exits 1 (0 with
--report, which only counts), or exits 0.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_core_links as links  # noqa: E402

SOURCE_SUFFIXES = (".cpp", ".cc", ".hpp", ".h", ".inc")
TEST_FOLDERS = {"tests", "testing"}
SEAM_RE = re.compile(r"(_for_testing|_test_hooks)$")
IDENT_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
DECL_TAIL = re.compile(r"\s*(const\s*)?(&{1,2}\s*)?(noexcept(\([^)]*\))?\s*)?(override\s*|final\s*)*"
                       r"(->[^{;]*)?(=\s*(0|default|delete)\s*)?;")
DEF_TAIL = re.compile(r"\s*(const\s*)?(&{1,2}\s*)?(noexcept(\([^)]*\))?\s*)?(override\s*|final\s*)*(->[^{;]*)?"
                      r"(:[^{;]*)?\{")
KEYWORDS_BEFORE = re.compile(r"\b(return|co_return|co_await|co_yield|throw|case|else|do|new|delete|not|and|or)\s*$")


def modules_of(root, chosen):
    if chosen:
        return [os.path.normpath(m) for m in chosen]
    found = []
    for entry in sorted(os.listdir(root)):
        path = os.path.join(root, entry)
        if entry.startswith((".", "build")) or not os.path.isfile(os.path.join(path, "CMakeLists.txt")):
            continue
        if os.path.isdir(os.path.join(path, "include")) or os.path.isdir(os.path.join(path, "src")):
            found.append(entry)
    return found


def sources(root, module):
    """(path relative to root, whether it is test code) of every source of a module."""
    base = os.path.join(root, module)
    for dirpath, dirs, files in os.walk(base):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
        inside = os.path.relpath(dirpath, base).split(os.sep)
        is_test = any(part in TEST_FOLDERS for part in inside)
        for file in sorted(files):
            if file.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.relpath(os.path.join(dirpath, file), root)), is_test


def headers(root, module):
    for base in ("include", "src"):
        for dirpath, dirs, files in os.walk(os.path.join(root, module, base)):
            dirs.sort()
            for file in sorted(files):
                if file.endswith(links.HEADER_SUFFIXES):
                    yield os.path.join(dirpath, file)


def balanced_end(text, i):
    depth = 0
    for j in range(i, min(len(text), i + 4000)):
        if text[j] == "(":
            depth += 1
        elif text[j] == ")":
            depth -= 1
            if depth == 0:
                return j + 1
    return None


def follows_a_type(text, start):
    """Whether the name at `start`, with any Qual:: before it, follows a type, as in a declaration."""
    i = start
    while True:  # back over Qual:: parts
        j = i
        while j > 0 and text[j - 1] in " \t\n":
            j -= 1
        if text[j - 2:j] != "::":
            break
        j -= 2
        while j > 0 and text[j - 1] in " \t\n":
            j -= 1
        k = j
        while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "_"):
            k -= 1
        if k == j:
            break  # ::name at global scope
        i = k
    before = text[max(0, i - 120):i].rstrip()
    if not before:
        return False
    last = before[-1]
    if before.endswith(("->", "&&", ">>", "<<")) or last == ".":
        return False
    if KEYWORDS_BEFORE.search(before):
        return False
    if last in ">&*" and len(before) > 1 and before[-2] in " \t\n":
        return False  # a comparison or an operator before a call, not a type
    return last.isalnum() or last in "_>&*"


def is_use(text, start, end):
    """Whether the name at text[start:end] is a use of it: neither its declaration nor its definition."""
    k = end
    while k < len(text) and text[k] in " \t\n":
        k += 1
    if k >= len(text) or text[k] != "(":
        return True
    close = balanced_end(text, k)
    if close is None or not follows_a_type(text, start):
        return True
    tail = text[close:close + 300]
    return not (DEF_TAIL.match(tail) or DECL_TAIL.match(tail))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--module", action="append", default=[], help="a module folder below root (\".\" for root)")
    parser.add_argument("--list", action="store_true", help="with --report, list what it counts")
    parser.add_argument("--by-module", action="store_true", help="print the counts of each module")
    parser.add_argument("--report", action="store_true", help="count and exit 0")
    args = parser.parse_args()

    root = os.path.abspath(args.root)
    modules = modules_of(root, args.module)

    # What the headers declare or define: qualified name -> (header, how, module).
    functions = {}
    for module in modules:
        for path in headers(root, module):
            rel = os.path.relpath(path, root)
            for name in sorted(links.declared_functions(path)):
                functions.setdefault(name, (rel, "declared", module))
            for name in sorted(links.defined_functions(path)):
                functions.setdefault(name, (rel, "defined", module))
    wanted = {}
    for qualified in functions:
        parts = qualified.split("::")
        short = parts[-1]
        if short.startswith(("operator", "~")) or short == "main" or (len(parts) > 1 and parts[-2] == short):
            continue  # operators, destructors and constructors are called by their types' names
        wanted.setdefault(short, []).append(qualified)

    # One pass over every file: the uses of each wanted name, by kind of code.
    used_by_code, used_by_tests = set(), set()
    for module in modules:
        for rel, is_test in sources(root, module):
            text = links.strip_comments(open(os.path.join(root, rel), encoding="utf-8", errors="replace").read())
            into = used_by_tests if is_test else used_by_code
            for match in IDENT_RE.finditer(text):
                name = match.group(0)
                if name in wanted and name not in into and is_use(text, match.start(), match.end()):
                    into.add(name)

    problems, per_module = [], {m: [0, 0, 0] for m in modules}
    seams = 0
    for short, qualifieds in wanted.items():
        for qualified in qualifieds:
            header, how, module = functions[qualified]
            per_module[module][0] += 1
            if short in used_by_code:
                continue
            if short in used_by_tests:
                if SEAM_RE.search(short):
                    seams += 1
                    continue
                per_module[module][1] += 1
                problems.append((header, qualified, f"{qualified}: {how} in {header}, called only by tests"))
            else:
                per_module[module][1] += 1
                per_module[module][2] += 1
                problems.append((header, qualified, f"{qualified}: {how} in {header}, called nowhere"))
    problems.sort()

    total = sum(v[0] for v in per_module.values())
    nowhere = sum(v[2] for v in per_module.values())
    summary = (f"callers: {total} function(s) in the headers of {len(modules)} module(s); {len(problems)} without a "
               f"caller in product, bench or fuzz code, {nowhere} of them called nowhere; {seams} test seam(s)")
    if args.by_module:
        for module, (declared, without, none) in per_module.items():
            print(f"  {module}: {declared} function(s), {without} without a caller, {none} of them called nowhere")
    if problems and (not args.report or args.list):
        print("callers: functions without a caller in product, bench or fuzz code:")
        for _, _, line in problems:
            print("  " + line)
    print(summary)
    return 1 if problems and not args.report else 0


if __name__ == "__main__":
    sys.exit(main())
