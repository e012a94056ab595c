"""What help() shows of every compiled function and method: as for a def, its
name, its parameters and its documentation, with nothing of how it is bound
in C++ (no pybind11 record as __self__ or in __qualname__, no inner name)."""
import copy
import importlib
import inspect
import pickle
import pydoc

import pytest

from sample_source import generator, sample_home, sample_root  # noqa: F401
from test_signatures import assert_probe_finds_nothing

PROBE = r'''
import importlib, inspect, json, pydoc, socket, sys, types


def refuse(*args, **kwargs):
    raise OSError("the probe reaches no network")


socket.socket.connect = socket.socket.connect_ex = refuse
socket.getaddrinfo = socket.create_connection = refuse

CLASS_LEVEL = (staticmethod, classmethod, types.ClassMethodDescriptorType)
# What a class body holds that a call reaches as a function (the interpreter's
# own slot wrappers excepted: they show as those of any C type).
FUNCTION_KINDS = (types.BuiltinFunctionType, types.FunctionType, types.MethodDescriptorType, staticmethod,
                  classmethod, types.ClassMethodDescriptorType)


def is_function(member):
    return isinstance(member, FUNCTION_KINDS) or type(member).__name__ == "native_function"


def text(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def public(module):
    """(attribute name, callable, owner class or None, member as the class holds it)."""
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__ or not callable(obj):
            continue
        yield name, obj, None, None
        if isinstance(obj, type):
            for attr, member in sorted(vars(obj).items()):
                # A Python function of another module that the class takes as it is.
                if not is_function(member) or (isinstance(member, types.FunctionType)
                                                and member.__module__ != module.__name__):
                    continue
                value = getattr(obj, attr)
                # The interpreter's own __new__ of a C type, bound to the class.
                if attr == "__new__" and getattr(value, "__self__", None) is obj:
                    continue
                if attr.startswith("_") and not (attr.startswith("__") and attr.endswith("__")):
                    continue
                yield attr, value, obj, member


def problems_of(attr, fn, owner, member):
    found = []
    page = text(fn)
    if "pybind11" in page:
        found.append("help() shows pybind11: " + page.splitlines()[2])
    if isinstance(fn, type):
        if " = init(" in page:
            found.append("help() of the class shows an inner name for __init__")
        return found
    qualname = getattr(fn, "__qualname__", "")
    expected = [attr] if owner is None else [attr, owner.__qualname__ + "." + attr]
    if qualname not in expected:
        found.append("__qualname__ %r, not one of %r" % (qualname, expected))
    bound_to = getattr(fn, "__self__", None)
    class_level = owner is not None and isinstance(member, CLASS_LEVEL)
    if not (bound_to is None or isinstance(bound_to, types.ModuleType) or (class_level and bound_to is owner)):
        found.append("__self__ is %r" % (bound_to,))
    try:
        signature = str(inspect.signature(fn))
    except (TypeError, ValueError) as e:
        return found + ["no signature: %s" % e]
    declared = page.splitlines()[2]
    shown = inspect.unwrap(fn).__name__ if hasattr(fn, "__wrapped__") else attr
    if not declared.startswith(shown + signature):
        found.append("help() declares %r, not %r" % (declared, shown + signature))
    elif declared != shown + signature and not (class_level and bound_to is owner):
        # Only a class method says what it is bound to, as a def's does.
        found.append("help() adds %r" % declared[len(shown + signature):])
    doc = inspect.getdoc(fn)
    if doc and doc.splitlines()[0] not in page:
        found.append("help() leaves out the documentation")
    return found


report = {}
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    if "pybind11" in text(module):
        report[name] = ["help(module) shows pybind11"]
    for attr, fn, owner, member in public(module):
        found = problems_of(attr, fn, owner, member)
        if found:
            report[name + "." + (owner.__qualname__ + "." if owner is not None else "") + attr] = found
print(json.dumps(report))
'''


def test_help_shows_every_compiled_function_as_a_def(sample_home, tmp_path):
    assert_probe_finds_nothing(PROBE, sample_home, tmp_path)


def python_rendering(name, signature, doc, owner):
    """What help() shows of a def of that name, parameters and documentation (in a
    class of the owner's name when it has one): Python's own rendering, as the
    oracle."""
    namespace = {}
    exec("def %s%s:\n    pass\n" % (name, signature), namespace)
    fn = namespace[name]
    fn.__doc__ = doc
    if owner is not None:
        fn = getattr(type(owner, (), {name: fn}), name)
    return pydoc.render_doc(fn, renderer=pydoc.plaintext).split("\n", 1)[1]


@pytest.mark.parametrize("module, path", [
    ("orbisk.mod.stock.order", "LimitOrder.__repr__"),             # a class body's def through pybind11
    ("orbisk.mod.stock.order", "cal_style"),                       # a cold module function
    ("orbisk.mod.stock.decider.tax", "StockTax.__init__"),
    ("orbisk.mod.liverun.liverun", "LiverunService.run"),          # with documentation
    ("orbisk.mod.liverun.liverun", "JSONAttrs.get"),
    ("orbisk.mod.liverun.liverun", "liverun_trade"),               # a fast module function
    ("orbisk.mod.stock.position_model.equity_holding", "EquityHolding.__init__"),  # an engine class's
    ("orbisk.mod.talvo.utils.tlbcolz", "TlBcolz.__new__"),         # a static method
])
def test_help_of_a_compiled_function_is_that_of_the_same_def(module, path):
    obj = importlib.import_module(module)
    for part in path.split("."):
        owner, obj = obj, getattr(obj, part)
    owner_name = owner.__name__ if isinstance(owner, type) else None
    shown = pydoc.render_doc(obj, renderer=pydoc.plaintext).split("\n", 1)[1]
    assert shown == python_rendering(path.rsplit(".", 1)[-1], str(inspect.signature(obj)), obj.__doc__, owner_name)
    assert obj.__qualname__ == path and obj.__module__ == module
    assert getattr(obj, "__self__", None) in (None, importlib.import_module(module))


@pytest.mark.parametrize("module, path", [
    ("orbisk.mod.stock.order", "cal_style"),
    ("orbisk.mod.stock.order", "LimitOrder.__repr__"),
    ("orbisk.mod.liverun.liverun", "JSONAttrs.get"),
    ("orbisk.mod.stock.position_model.equity_holding", "EquityHolding.__init__"),
])
def test_a_compiled_function_is_copied_and_pickled_as_a_def(module, path):
    fn = importlib.import_module(module)
    for part in path.split("."):
        fn = getattr(fn, part)
    # A def is copied as itself and pickled by its name.
    assert copy.copy(fn) is fn and copy.deepcopy({"f": fn})["f"] is fn
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
