"""The map of which module uses which, made from each module's table of ties.

Every system module (a .cpp under src/orbisk) declares what it takes from other
modules in one block of namespace-scope declarations at its top:

    const Export environment("Environment", "pellix.environment:Environment");
    const Imported abc_meta("abc", "ABCMeta");
    const ModuleGlobal timestamp("orbisk.mod.stock.tick", "Timestamp");

This tool reads those tables, checks that each module keeps its ties there and
nowhere else (no import calls in function bodies, one contiguous block), and
writes the map to src/pybridge/MODULES.md.

    python tools/module_map.py            # writes the map
    python tools/module_map.py --check    # fails when the map or a table is off
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
MAP = os.path.join(SRC, "pybridge", "MODULES.md")

TIE = re.compile(r'^(?P<indent>[ \t]*)(?:static\s+)?const\s+(?P<kind>Export|Imported|ModuleGlobal)\s+(?P<id>\w+)'
                 r'\s*\(\s*"(?P<a>[^"]+)"\s*(?:,\s*"(?P<b>[^"]*)"\s*)?\)\s*;', re.M)
# Import calls outside the table (importing a name a caller gives is a module's
# job only where it says so with this mark on the line).
LOOSE = re.compile(r'py::module_::import\(|\bImported\s*\(|\bImported\s+\w+\s*\(')
ALLOWED = "// tie: by a caller's name"


def modules():
    found = {}
    for dirpath, _, files in os.walk(os.path.join(SRC, "orbisk")):
        for name in files:
            if name.endswith(".cpp"):
                path = os.path.join(dirpath, name)
                dotted = os.path.relpath(path[:-4], SRC).replace(os.sep, ".")
                found[dotted] = path
    return dict(sorted(found.items()))


def _source_of(m):
    """(module, attribute) a tie takes; an Export writes them "module:attribute"."""
    if m.group("kind") == "Export":
        module, _, attr = m.group("b").partition(":")
        return module, attr
    return m.group("a"), m.group("b") or ""


def ties_of(text):
    """[(kind, id, module, attribute)] and the (start, end) line numbers of each."""
    out = []
    for m in TIE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        out.append((m.group("kind"), m.group("id")) + _source_of(m) + (line, m.group("indent")))
    return out


def exports_of(text):
    """{name the module offers: (module, attribute)} of its Export ties."""
    return {m.group("a"): _source_of(m) for m in TIE.finditer(text) if m.group("kind") == "Export"}


def problems_of(name, text, ties):
    problems = []
    for kind, ident, module, attr, line, indent in ties:
        if indent:
            problems.append("%s:%d: %s %s is not in the module's table (inside a function)" % (name, line, kind, ident))
    if ties:
        lines = text.splitlines()
        first, last = min(t[4] for t in ties), max(t[4] for t in ties)
        for n in range(first, last + 1):
            s = lines[n - 1].strip()
            if (not s or s.startswith("//") or s.startswith("const Export") or s.startswith("const Imported")
                    or s.startswith("const ModuleGlobal") or s.startswith('"') or s.endswith(");")
                    or s.startswith("constexpr char kModule")):
                continue
            problems.append("%s:%d: the table of ties is interrupted by: %s" % (name, n, s[:60]))
            break
    for n, line in enumerate(text.splitlines(), 1):
        if LOOSE.search(line) and not TIE.match(line + "\n") and ALLOWED not in line:
            problems.append("%s:%d: an import outside the table: %s" % (name, n, line.strip()[:80]))
    return problems


def render(graph, system):
    users = {}
    for name, uses in graph.items():
        for m in uses:
            users.setdefault(m, set()).add(name)
    lines = ["# Which module uses which", "",
             "Made by `tools/module_map.py` from the table of ties at the top of each",
             "module; `make test` fails when this file and the tables differ.", "",
             "| module | system modules it uses | platform modules it uses | used by |",
             "|---|---|---|---|"]
    for name, uses in graph.items():
        own = sorted(m for m in uses if m in system)
        platform = sorted(m for m in uses if m not in system and (m.startswith("orbisk") or m.startswith("pellix")))
        lines.append("| `%s` | %s | %s | %s |" % (
            name, ", ".join("`%s`" % m for m in own) or "-", ", ".join("`%s`" % m for m in platform) or "-",
            ", ".join("`%s`" % m for m in sorted(users.get(name, ()))) or "-"))
    libraries = sorted({m.split(".")[0] for uses in graph.values() for m in uses
                        if not m.startswith("orbisk") and not m.startswith("pellix")})
    lines += ["", "Libraries and standard modules named in the tables: " + ", ".join(libraries) + ".", ""]
    return "\n".join(lines)


def main(argv):
    system = modules()
    graph, problems = {}, []
    for name, path in system.items():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        ties = ties_of(text)
        problems += problems_of(name, text, ties)
        graph[name] = {module for _, _, module, _, _, _ in ties if module != name}
    text = render(graph, system)
    if "--check" in argv:
        old = open(MAP, encoding="utf-8").read() if os.path.exists(MAP) else ""
        if old != text:
            problems.append("%s is out of date: run python tools/module_map.py" % os.path.relpath(MAP, ROOT))
        for p in problems:
            print(p)
        return 1 if problems else 0
    with open(MAP, "w", encoding="utf-8") as f:
        f.write(text)
    for p in problems:
        print(p)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
