#!/usr/bin/env python3
"""Refuses a function that a module's header declares or defines and nothing calls.

Every header (.hpp, .h, .inc) under a module's include/ and src/ is read with
the link check's header readers (check_core_links.py): the functions it
declares without a body and those it defines with one (inline functions,
templates, members). A function has a caller when its name occurs in the code
other than at a declaration or a definition of it: a call, a function pointer,
a binding in a table. Comments and strings are removed first, and each file is
read once into an index of the names it holds.

A use is read by its form. `x.name` and `x->name` are uses of a member: of the
members of x's class where the file declares x with a class a header defines
(any member of that name where it does not, or where that class has none of
that name), never of a free function. `Q::name` is a use of Q's member where Q
is such a class, else of the free functions of that name (`std::name` of none).
A bare `name` is a use of the free functions of that name and, inside a class's
body or the body of one of its members, of the members of that class and its
bases. A bare use of a name the code binds to a lambda
(`auto name = [`) is the lambda's, up to the end of the braces it was bound in.
A member declared virtual or override anywhere is called by any member call of
its name, since a call through the base class reaches it.

Callers are looked for in every module's product code, bench/ and fuzz/
included. A function that only tests/ and testing/ call is refused unless its
name says it is a test seam (`*_for_testing`, `*_test_hooks`).

Overloads are matched by name, not by their parameters: an overload called
counts as a caller of each of that name and kind (free or member of the class),
so a few uncalled overloads may pass.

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


def closes_template(text, end):
    """Whether the `>`s just before `end` close template arguments opened in the same statement, rather than
    shift a value (`a >> name(`)."""
    depth = 0
    for j in range(end - 1, max(-1, end - 2000), -1):
        c = text[j]
        if c == ">":
            depth += 1
        elif c == "<":
            depth -= 1
            if depth == 0:
                return True
        elif c in ";{}" and depth > 0:
            return False
        elif depth == 0 and not c.isspace():
            return False
    return False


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
    if before.endswith(">>") and closes_template(text, i):
        return True  # a return type whose template arguments nest: `std::vector<std::pair<A, B>> name(`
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


CLASS_RE = re.compile(r"\b(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_][A-Za-z0-9_]*)([^;{}()]*)\{")
VIRTUAL_RE = re.compile(r"\bvirtual\b[^;{}]*?([A-Za-z_][A-Za-z0-9_]*)\s*\(")
OVERRIDE_RE = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\([^;{}]*\)[^;{}()]*\b(?:override|final)\b")
MEMBER_HEAD_RE = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^;{}()]*>)?\s*::\s*~?[A-Za-z_][A-Za-z0-9_]*\s*\([^{};]*$")
LAMBDA_RE = re.compile(r"\bauto\b[\s&*]*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*\[")


def header_classes(root, modules):
    """The classes the headers define, the classes each derives from, and the names of members declared virtual
    or override (which a call through another class of the hierarchy reaches)."""
    classes, bases, virtual = set(), {}, set()
    for module in modules:
        for path in headers(root, module):
            text = links.strip_comments(open(path, encoding="utf-8", errors="replace").read())
            for match in CLASS_RE.finditer(text):
                classes.add(match.group(1))
                if ":" in match.group(2):
                    bases.setdefault(match.group(1), set()).update(IDENT_RE.findall(match.group(2).split(":", 1)[1]))
            virtual.update(m.group(1) for m in VIRTUAL_RE.finditer(text))
            virtual.update(m.group(1) for m in OVERRIDE_RE.finditer(text))
    return classes, bases, virtual


class FileUses:
    """What the uses of a name in one file reach: the file's classes, its lambdas and its declared variables."""

    def __init__(self, text, wanted, classes, bases):
        self.text = text
        self.classes = classes
        self.bases = bases
        self.members_scopes = self.class_scopes()
        self.lambdas = {}
        for match in LAMBDA_RE.finditer(text):
            if match.group(1) in wanted:
                self.lambdas.setdefault(match.group(1), []).append((match.start(), self.scope_end(match.start())))
        self.declared = {}

    def class_scopes(self):
        """(open, close, class) of each brace that opens a class's body or the body of one of its members."""
        found, stack, head_start = [], [], 0
        text = self.text
        for j, c in enumerate(text):
            if c == "{":
                head = text[head_start:j]
                cls = None
                match = CLASS_RE.search(head + "{")
                if match and match.end() == len(head) + 1:
                    cls = match.group(1)
                else:
                    member = MEMBER_HEAD_RE.search(head)
                    if member:
                        cls = member.group(1)
                stack.append((j, cls if cls in self.classes else None))
                head_start = j + 1
            elif c == "}":
                if stack:
                    opened, cls = stack.pop()
                    if cls:
                        found.append((opened, j, cls))
                head_start = j + 1
            elif c == ";":
                head_start = j + 1
        return found

    def scope_at(self, at):
        """The classes whose members a bare name at `at` reaches: the classes whose body or member's body holds
        it, and their bases."""
        scope = {cls for opened, closed, cls in self.members_scopes if opened < at < closed}
        todo = list(scope)
        while todo:
            for base in self.bases.get(todo.pop(), ()):
                if base in self.classes and base not in scope:
                    scope.add(base)
                    todo.append(base)
        return scope

    def scope_end(self, start):
        depth = 0
        for j in range(start, len(self.text)):
            if self.text[j] == "{":
                depth += 1
            elif self.text[j] == "}":
                depth -= 1
                if depth < 0:
                    return j
        return len(self.text)

    def receiver_class(self, receiver, before):
        """The class the file declares `receiver` with, last before `before`, if a header defines it."""
        if receiver not in self.declared:
            pattern = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^;{}()]*>)?\s*(?:const\b\s*)?[&*]*\s*"
                                 r"(?:const\b\s*)?\b" + re.escape(receiver) + r"\s*[;,)=({\[:]")
            self.declared[receiver] = [(m.start(), m.group(1)) for m in pattern.finditer(self.text)
                                       if m.group(1) in self.classes]
        found = None
        for at, name in self.declared[receiver]:
            if at >= before:
                break
            found = name
        return found

    def resolve(self, name, start, wanted, members, virtual):
        """The qualified names of `wanted[name]` that the use of name at start reaches."""
        text = self.text
        j = start
        while j > 0 and text[j - 1] in " \t\n":
            j -= 1
        candidates = wanted[name]
        free = [q for q in candidates if q not in members]
        member = [q for q in candidates if q in members]

        def of_class(cls):
            mine = [q for q in member if q.split("::")[-2] == cls]
            return mine or member

        if text[j - 1:j] == "." or text[j - 2:j] == "->":
            k = j - (1 if text[j - 1] == "." else 2)
            while k > 0 and text[k - 1] in " \t\n":
                k -= 1
            receiver = re.search(r"([A-Za-z_][A-Za-z0-9_]*)$", text[max(0, k - 80):k])
            cls = self.receiver_class(receiver.group(1), start) if receiver else None
            reached = of_class(cls) if cls else member
        elif text[j - 2:j] == "::":
            qualifier = re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^;{}()]*>)?\s*$", text[max(0, j - 200):j - 2])
            if qualifier is None:
                reached = free  # ::name, at global scope
            elif qualifier.group(1) in self.classes:
                reached = of_class(qualifier.group(1))
            elif qualifier.group(1) == "std":
                reached = []
            else:
                reached = free
        else:
            if any(at <= start < end for at, end in self.lambdas.get(name, ())):
                return []  # the lambda's call, not the function's
            scope = self.scope_at(start) if member else ()
            reached = free + [q for q in member if q.split("::")[-2] in scope]
        if name in virtual and any(q in members for q in reached):
            reached = reached + member
        return reached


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

    classes, bases, virtual = header_classes(root, modules)
    members = {q for q in functions if len(q.split("::")) > 1 and q.split("::")[-2] in classes}

    # One pass over every file: the uses of each wanted function, by kind of code.
    used_by_code, used_by_tests = set(), set()
    for module in modules:
        for rel, is_test in sources(root, module):
            text = links.strip_comments(open(os.path.join(root, rel), encoding="utf-8", errors="replace").read())
            into = used_by_tests if is_test else used_by_code
            uses = FileUses(text, wanted, classes, bases)
            for match in IDENT_RE.finditer(text):
                name = match.group(0)
                if name not in wanted or all(q in into for q in wanted[name]):
                    continue
                if not is_use(text, match.start(), match.end()):
                    continue
                into.update(uses.resolve(name, match.start(), wanted, members, virtual))

    problems, per_module = [], {m: [0, 0, 0] for m in modules}
    seams = 0
    for short, qualifieds in wanted.items():
        for qualified in qualifieds:
            header, how, module = functions[qualified]
            per_module[module][0] += 1
            if qualified in used_by_code:
                continue
            if qualified in used_by_tests:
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
