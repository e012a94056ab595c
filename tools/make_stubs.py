"""Writes the `.pyi` stub of every compiled module beside its source, from what
the built module shows of itself: the parameters and defaults of each function,
method and class come from the signature tables their binders use (through
inspect.signature), the names it takes from other modules from its ties.

    python tools/make_stubs.py [--out DIR] [--check]

The modules are imported, so the data tree that some of them open at import
must be there (the tests and `make stubs` run it with a sample tree as HOME).
With --check nothing is written; the exit status says whether the stubs in the
tree are what the modules show now.
"""
import argparse
import builtins
import enum
import importlib
import inspect
import os
import sys
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import module_map  # noqa: E402  (the tables of ties)
SRC = os.path.join(ROOT, "src")
HEADER = "# Made by tools/make_stubs.py from the module's own tables; do not edit.\n"


def signature_text(obj):
    try:
        return str(inspect.signature(obj))
    except (TypeError, ValueError):
        return "(*args, **kwargs)"


def with_self(text, first):
    """A method's parameter list as a stub spells it: the instance (or class)
    parameter named as usual and never positional-only by itself."""
    inner = text[1:-1]
    parts = [p.strip() for p in inner.split(",")] if inner.strip() else []
    if parts and parts[0] in ("self", "cls", "type", "module"):
        parts = parts[1:]
        if parts and parts[0] == "/":
            parts = parts[1:]
    return "(" + ", ".join([first] + parts) + ")"


class Writer(object):
    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.imports = set()
        self.lines = []
        # The names the module offers from other modules, as its table of ties
        # gives them (not where the object happens to live in this release of
        # a library): imported by the stub under the same names.
        with open(os.path.join(SRC, *self.name.split(".")) + ".cpp", encoding="utf-8") as f:
            text = f.read()
        self.exports = module_map.exports_of(text)
        self.exported = {}
        for name, (source, attr) in self.exports.items():
            # The "as" forms are what a stub re-exports.
            if attr:
                self.imports.add("from %s import %s as %s" % (source, attr, name))
            elif "." in source:
                parent, _, leaf = source.rpartition(".")
                self.imports.add("from %s import %s as %s" % (parent, leaf, name))
            else:
                self.imports.add("import %s as %s" % (source, name))
            value = getattr(module, name, None)
            if value is not None:
                self.exported.setdefault(id(value), name)

    def ref(self, cls):
        """How the stub names a class (importing its module when it is another's)."""
        if cls is object:
            return "object"
        if id(cls) in self.exported:
            return self.exported[id(cls)]
        mod = getattr(cls, "__module__", None)
        if mod == self.name:
            return cls.__qualname__
        if mod in (None, "builtins"):
            return cls.__qualname__
        self.imports.add("import %s" % mod)
        return "%s.%s" % (mod, cls.__qualname__)

    def annotation(self, value):
        """The type a stub gives a value: its class, named as the stub can."""
        if isinstance(value, type):
            return "type"
        cls = type(value)
        if cls.__module__ == "builtins":
            named = value is not None and getattr(builtins, cls.__qualname__, None) is cls
            return cls.__qualname__ if named else "Any"
        if "<" in cls.__qualname__ or cls.__module__.startswith("_"):
            return "Any"
        return self.ref(cls)

    # The interpreter's own machinery, which every class has: not the class's surface.
    UNSHOWN = {"__init__", "__new__", "__reduce__", "__reduce_ex__", "__init_subclass__", "__subclasshook__",
               "__getattribute__", "__setattr__", "__delattr__", "__dir__", "__sizeof__", "__format__"}

    def shown_dunder(self, attr, member):
        """A double-underscore member the class defines itself and a caller uses:
        a class method of its own (`__from_create__`) or a protocol it answers."""
        return (attr.startswith("__") and attr.endswith("__") and attr not in self.UNSHOWN
                and (callable(member) or isinstance(member, (staticmethod, classmethod))))

    def function(self, name, fn):
        self.lines.append("def %s%s: ..." % (name, signature_text(fn)))

    def klass(self, name, cls):
        bases = [self.ref(b) for b in cls.__bases__ if b is not object]
        meta = type(cls)
        if meta is not type and not any(type(b) is meta for b in cls.__bases__):
            bases.append("metaclass=%s" % self.ref(meta))
        self.lines.append("")
        self.lines.append("class %s%s:" % (name, "(%s)" % ", ".join(bases) if bases else ""))
        body = []
        own = vars(cls)
        if issubclass(cls, enum.Enum):
            # Members, as an enumeration's stub spells them; its constructor is the
            # interpreter's own.
            for member_name, member in cls.__members__.items():
                value = member.value
                literal = isinstance(value, (int, str)) and not isinstance(value, bool)
                body.append("    %s = %r" % (member_name, value) if literal else "    %s: Any" % member_name)
            self.lines.extend(body or ["    ..."])
            return
        try:
            body.append("    def __init__%s -> None: ..." % with_self(str(inspect.signature(cls)), "self"))
        except (TypeError, ValueError):
            pass
        for attr, member in sorted(own.items()):
            if attr.startswith("_") and not self.shown_dunder(attr, member):
                continue
            if isinstance(member, staticmethod):
                body.append("    @staticmethod")
                body.append("    def %s%s: ..." % (attr, signature_text(getattr(cls, attr))))
            elif isinstance(member, classmethod) or type(member).__name__ == "classmethod_descriptor":
                body.append("    @classmethod")
                body.append("    def %s%s: ..." % (attr, with_self(signature_text(getattr(cls, attr)), "cls")))
            elif isinstance(member, property):
                body.append("    @property")
                body.append("    def %s(self) -> Any: ..." % attr)
            elif isinstance(member, (types.GetSetDescriptorType, types.MemberDescriptorType)):
                body.append("    %s: Any" % attr)
            elif callable(member) and not isinstance(member, type):
                body.append("    def %s%s: ..." % (attr, with_self(signature_text(getattr(cls, attr)), "self")))
            else:
                body.append("    %s: %s" % (attr, self.annotation(member)))
        self.lines.extend(body or ["    ..."])

    def render(self):
        mod = self.module
        for name, obj in sorted(vars(mod).items()):
            # Private names stay out, but for the module's own classes (a public
            # class's base may be one).
            if name.startswith("_") and not (isinstance(obj, type) and getattr(obj, "__module__", None) == self.name):
                continue
            if name in self.exports:
                continue
            owner = getattr(obj, "__module__", None) if not isinstance(obj, types.ModuleType) else None
            if isinstance(obj, types.ModuleType):
                if obj.__name__ == name:
                    self.imports.add("import %s" % name)
                else:
                    self.imports.add("import %s as %s" % (obj.__name__, name))
            elif isinstance(obj, type) and owner == self.name:
                self.klass(name, obj)
            elif callable(obj) and owner == self.name:
                self.function(name, obj)
            elif owner not in (None, self.name, "builtins") and getattr(obj, "__qualname__", None) == name \
                    and getattr(sys.modules.get(owner), name, None) is obj:
                self.imports.add("from %s import %s as %s" % (owner, name, name))
            else:
                self.lines.append("%s: %s" % (name, self.annotation(obj)))
        head = [HEADER.rstrip("\n"), "from typing import Any"] + sorted(self.imports)
        return "\n".join(head) + "\n\n" + "\n".join(self.lines) + "\n"


def stub_of(name):
    return Writer(importlib.import_module(name)).render()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=SRC, help="folder of the package tree to write into (default: src)")
    parser.add_argument("--check", action="store_true", help="write nothing; fail when a stub is out of date")
    args = parser.parse_args(argv)
    out, check = args.out, args.check
    stale = []
    for name in module_map.modules():
        text = stub_of(name)
        path = os.path.join(out, *name.split(".")) + ".pyi"
        if check:
            old = open(path, encoding="utf-8").read() if os.path.exists(path) else None
            if old != text:
                stale.append(os.path.relpath(path, out))
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    if stale:
        print("stubs out of date (run make stubs): " + ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
