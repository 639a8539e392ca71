#!/usr/bin/env python3
"""Refuses links in tolvane-core that run against its layers (see ARCHITECTURE.md).

The include check (CheckCoreLayers.cmake) sees what a file includes; this one
sees what each folder's library needs and defines, read with nm:

  1. a library needs a symbol that only a folder it may not use defines (a
     folder above it, or another toolset);
  2. a function declared in one folder's headers is defined in another
     folder's library: whoever opens the folder a header names must find its
     code there;
  3. a library holds a weak definition (an inline function or a template
     instance it compiled from a header) of a function that only the headers
     of a folder it may not use define with a body: the code came upward by
     an include, and nm shows no need of it. Only what the compiler emitted
     can be seen: an inline use it folded away leaves no symbol at all (the
     usual case in a Release build), and there the include check is the guard.

  check_core_links.py --libs <dir> --root <tolvane-core folder> --layers <file>
      [--nm nm] [--prefix libtolvane-core-]

The layers file (tolvane-core/layers.txt) holds one line per folder, "folder:
what it may include"; a library may link what those folders' libraries may, in
turn. Prints each problem and exits 1, or exits 0.
"""

import argparse
import os
import re
import subprocess
import sys

STRONG = set("TDBRGSui")  # defined here, not weak


def read_layers(path):
    """Each folder of the layers file with the folders it uses directly."""
    rules = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or ":" not in line:
                continue
            folder, _, uses = line.partition(":")
            rules[folder.strip()] = uses.split()
    return rules


def library_folders(libs, prefix, rules):
    """Each folder that has a library, with the library's path; "tools/*" stands for every toolset found."""
    found = {}
    for folder in rules:
        if folder.endswith("/*"):
            head = prefix + folder[:-1].replace("/", "-")
            for file in sorted(os.listdir(libs)):
                if file.startswith(head) and file.endswith(".a"):
                    found[folder[:-1] + file[len(head):-2]] = os.path.join(libs, file)
            continue
        path = os.path.join(libs, prefix + folder.replace("/", "-") + ".a")
        if os.path.exists(path):
            found[folder] = path
    return found


def rule_of(rules, folder):
    if folder in rules:
        return rules[folder]
    head = folder.split("/")[0]
    return rules.get(head + "/*", [])


def reachable(rules, folders, start):
    """What a folder's library may link against: its own uses and, through them, theirs."""
    seen, todo = {start}, [start]
    while todo:
        for use in rule_of(rules, todo.pop()):
            targets = [f for f in folders if f.startswith(use[:-1])] if use.endswith("/*") else [use]
            for target in targets:
                if target not in seen:
                    seen.add(target)
                    todo.append(target)
    return seen


def symbols(nm, path):
    """(strong definitions, weak definitions, needs) of one static library."""
    out = subprocess.run([nm, "-P", "-g", path], check=True, capture_output=True, text=True).stdout
    strong, weak, undefined = set(), set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(":"):
            continue  # an archive member's heading
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined.add(name)
        elif kind in STRONG:
            strong.add(name)
        elif kind in "WVvw":
            weak.add(name)
    return strong, weak, undefined - strong - weak


def demangle(nm_tool, names):
    if not names:
        return {}
    cxxfilt = os.path.join(os.path.dirname(nm_tool), "c++filt") if os.path.dirname(nm_tool) else "c++filt"
    result = subprocess.run([cxxfilt], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, result.splitlines()))


def readable(demangled):
    """A demangled name with the standard library's long spellings shortened."""
    demangled = demangled.replace("std::__cxx11::", "std::")
    demangled = demangled.replace("std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string")
    return re.sub(r"std::basic_string_view<char, std::char_traits<char> >", "std::string_view", demangled)


def qualified_function(demangled):
    """tolvane::core::Foo::bar for 'tolvane::core::Foo::bar(int) const', or None."""
    depth = 0
    for i, c in enumerate(demangled):
        if c in "<":
            depth += 1
        elif c in ">":
            depth -= 1
        elif c == "(" and depth == 0:
            name = re.sub(r"\[abi:[^\]]*\]", "", demangled[:i])
            if "operator" in name:
                return None
            if "<" in name:
                # A template instance: its arguments go, and the return type that
                # the demangler writes before an instance's name.
                name = strip_template_arguments(name).split(" ")[-1]
            if " " in name or not name.startswith("tolvane::"):
                return None
            return name
    return None


def strip_template_arguments(name):
    """tolvane::core::pick for 'tolvane::core::pick<int, std::vector<int> >'."""
    out, depth = [], 0
    for c in name:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out).strip()


DECL_RE = re.compile(r"([A-Za-z_~][A-Za-z0-9_]*)\s*\(")
SCOPE_RE = re.compile(r"\b(namespace|struct|class)\s+([A-Za-z_][A-Za-z0-9_:]*)[^;{(]*$")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "noexcept",
                 "static_assert", "operator", "requires", "explicit", "alignas", "defined", "throw"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)


def scoped_statements(path):
    """Each statement of a header with the scopes around it, as (kind, statement, scopes, name): kind "{" for a
    statement a brace opens after (name: the namespace, struct or class it opens, "" an unnamed namespace, None any
    other brace, a body among them), ";" for one a semicolon ends. scopes: the (name, brace depth) of each open one."""
    text = strip_comments(open(path, encoding="utf-8", errors="replace").read())
    scopes = []
    statement = ""
    depth = 0
    for c in text:
        if c == "{":
            match = SCOPE_RE.search(statement)
            name = match.group(2) if match and not statement.rstrip().endswith(")") else None
            if name is None and re.search(r"\bnamespace\s*$", statement):
                name = ""
            yield "{", statement, scopes, name
            scopes.append((name, depth))
            depth += 1
            statement = ""
        elif c == "}":
            depth -= 1
            while scopes and scopes[-1][1] >= depth:
                scopes.pop()
            statement = ""
        elif c == ";":
            yield ";", statement, scopes, None
            statement = ""
        else:
            statement += c


def declared_functions(path):
    """Qualified names of the functions a header declares without a body."""
    names = set()
    for kind, statement, scopes, _ in scoped_statements(path):
        if kind != ";" or not all(s[0] for s in scopes):
            continue
        stmt = re.sub(r"^((public|protected|private)\s*:\s*)+", "", re.sub(r"\s+", " ", statement).strip())
        if "(" in stmt and not re.match(r"^(using|typedef|friend|return)\b", stmt) and "=" not in stmt.split("(")[0]:
            match = DECL_RE.search(stmt)
            if match and match.group(1) not in NOT_FUNCTIONS:
                before = stmt[: match.start()]
                prefix = before.split()
                # A return type (a declaration, not a call or an initialiser), and not a function type inside
                # template arguments (`std::function<std::error_code(int)> on_error;`).
                if prefix and before.count("<") <= before.count(">"):
                    scope = "::".join(s[0] for s in scopes)
                    names.add(scope + "::" + match.group(1) if scope else match.group(1))
    return names


BODY_TAIL_RE = re.compile(r"\)\s*(const\s*)?(&{1,2}\s*)?(noexcept(\([^)]*\))?\s*)?(override\s*|final\s*)*(->[^{;]*)?$")


def defined_functions(path):
    """Qualified names of the functions a header defines with a body (inline functions, templates, members)."""
    names = set()
    for kind, statement, scopes, name in scoped_statements(path):
        if kind != "{" or name is not None or not all(s[0] for s in scopes):
            continue
        stmt = re.sub(r"\s+", " ", statement).strip()
        if not BODY_TAIL_RE.search(stmt) or re.search(r"=\s*\[|\]\s*\(", stmt):
            continue
        head = stmt[: stmt.find("(")]
        found = re.search(r"([A-Za-z_~][A-Za-z0-9_]*)\s*$", head)
        prefix = head[: found.start()].split() if found else []
        if found and found.group(1) not in NOT_FUNCTIONS and "=" not in head and "operator" not in head \
                and (prefix or scopes and SCOPE_RE.search(statement) is None):
            scope = "::".join(s[0] for s in scopes)
            names.add(scope + "::" + found.group(1) if scope else found.group(1))
    return names


def folder_of_header(rel, rules):
    """The folder a file below tolvane-core belongs to, or None."""
    parts = rel.split("/")
    if parts[0] == "include" and len(parts) > 2 and parts[1] == "tolvane_core":
        parts = parts[2:]
    elif parts[0] == "src":
        parts = parts[1:]
    else:
        return None
    if len(parts) < 2:
        return None
    if parts[0] == "tools" and len(parts) > 2:
        return "tools/" + parts[1] if "tools/*" in rules else None
    return parts[0] if parts[0] in rules else None


HEADER_SUFFIXES = (".hpp", ".h", ".inc")


def folder_headers(root, rules):
    """(folder, path) of every header below root that belongs to a folder of the layers file."""
    for base in ("include", "src"):
        for dirpath, _, files in os.walk(os.path.join(root, base)):
            for file in sorted(files):
                if not file.endswith(HEADER_SUFFIXES):
                    continue
                path = os.path.join(dirpath, file)
                folder = folder_of_header(os.path.relpath(path, root).replace(os.sep, "/"), rules)
                if folder is not None:
                    yield folder, path


def header_declarations(root, rules):
    """Qualified function name -> the folders whose headers declare it."""
    declared = {}
    for folder, path in folder_headers(root, rules):
        for name in declared_functions(path):
            declared.setdefault(name, set()).add(folder)
    return declared


def header_definitions(root, rules):
    """Qualified function name -> the folders whose headers define it with a body."""
    defined = {}
    for folder, path in folder_headers(root, rules):
        for name in defined_functions(path):
            defined.setdefault(name, set()).add(folder)
    return defined


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--libs", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--layers", required=True)
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--prefix", default="libtolvane-core-")
    parser.add_argument("--summary", action="store_true", help="print the counts as well")
    args = parser.parse_args()

    rules = read_layers(args.layers)
    libraries = library_folders(args.libs, args.prefix, rules)
    allowed = {folder: reachable(rules, libraries, folder) for folder in libraries}
    if not libraries:
        print(f"tolvane-core links: no library of the layers file found in {args.libs}")
        return 1
    strong, weak, needs = {}, {}, {}
    for folder, path in libraries.items():
        strong[folder], weak[folder], needs[folder] = symbols(args.nm, path)
    definers = {}
    for folder in libraries:
        for name in strong[folder] | weak[folder]:
            definers.setdefault(name, set()).add(folder)

    problems = []
    # 1. What a library needs from a folder it may not use.
    edges = {}
    for folder in sorted(libraries):
        for name in needs[folder]:
            where = definers.get(name)
            if not where or where & allowed[folder]:
                continue
            for w in where:
                if name in strong[w]:
                    edges.setdefault((folder, w), []).append(name)
    names = {k: readable(v) for k, v in demangle(args.nm, sorted({n for found in edges.values() for n in found})).items()}
    for (folder, target), found in sorted(edges.items()):
        shown = sorted(names.get(n, n) for n in found)
        problems.append(f"{folder} needs {len(found)} symbol(s) that only {target} defines, which {folder} may "
                        f"not use: " + "; ".join(shown[:5]) + (" ..." if len(shown) > 5 else ""))

    # 2. A function declared in one folder's headers and defined in another's library.
    declared = header_declarations(args.root, rules)
    every_strong = sorted({n for folder in libraries for n in strong[folder]})
    plain = demangle(args.nm, every_strong)
    elsewhere = []
    for folder in sorted(libraries):
        for name in strong[folder]:
            qualified = qualified_function(plain.get(name, name))
            if qualified is None:
                continue
            headers = declared.get(qualified)
            if not headers or folder in headers or ("tools" in headers and folder.startswith("tools/")):
                continue  # the toolset builders are declared together in tools/ and defined each in its toolset
            elsewhere.append(f"{qualified} is declared in {', '.join(sorted(headers))} and defined in {folder}")
    for line in sorted(set(elsewhere)):
        problems.append(line)

    # 3. An inline function or template instance compiled from the header of a folder it may not use.
    bodies = header_definitions(args.root, rules)
    every_weak = sorted({n for folder in libraries for n in weak[folder]})
    plain.update(demangle(args.nm, [n for n in every_weak if n not in plain]))
    inlined = {}
    for folder in sorted(libraries):
        for name in weak[folder]:
            qualified = qualified_function(plain.get(name, name))
            where = bodies.get(qualified) if qualified else None
            if not where or where & allowed[folder]:
                continue
            for target in where:
                inlined.setdefault((folder, target), set()).add(qualified)
    for (folder, target), found in sorted(inlined.items()):
        shown = sorted(found)
        problems.append(f"{folder} instantiates {len(found)} inline function(s) that only {target}'s headers define, "
                        f"which {folder} may not use: " + ", ".join(shown[:5]) + (" ..." if len(shown) > 5 else ""))

    if args.summary:
        print(f"tolvane-core links: {len(edges)} upward edge(s) carrying "
              f"{sum(len(v) for v in edges.values())} symbol(s); {len(set(elsewhere))} function(s) declared in "
              f"one folder and defined in another; {len(inlined)} inline use(s) against the layers")
    if problems:
        print("tolvane-core: links against the layers (see ARCHITECTURE.md):")
        for p in problems:
            print("  " + p)
        return 1
    print(f"tolvane-core links: {len(libraries)} libraries keep their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
