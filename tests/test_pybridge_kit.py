"""The module kit itself: its two class routes, the guards every entry point
goes through, the module prologue, and each use of private interpreter or
pybind11 API, on the interpreter running the tests."""
import copy
import functools
import gc
import os
import pickle
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "pybridge"))
import kit_probe  # noqa: E402
from kit_probe import Holding, Lot  # noqa: E402


def test_typed_core_fields_convert_and_refuse_without_change():
    lot = Lot("a", 2.5, 4)
    assert (lot._owner, lot._price, lot._quantity, lot._closed, lot.value) == ("a", 2.5, 4, False, 10.0)
    lot._price, lot._quantity, lot._closed = 3, True, [1]
    assert (lot._price, lot._quantity, lot._closed) == (3.0, 1, True)
    for name, bad, exc in [("_price", "3", TypeError), ("_quantity", 1.5, TypeError),
                           ("_quantity", 2 ** 70, OverflowError), ("_price", None, TypeError)]:
        with pytest.raises(exc):
            setattr(lot, name, bad)
    assert (lot._price, lot._quantity) == (3.0, 1)
    with pytest.raises(AttributeError):
        del lot._price
    with pytest.raises(AttributeError):
        lot.value = 1


def test_a_field_that_may_be_missing_reads_and_deletes_as_an_attribute():
    lot = Lot("a")
    with pytest.raises(AttributeError, match="Lot' object has no attribute '_note'"):
        lot._note
    lot._note = None
    assert lot._note is None
    del lot._note
    with pytest.raises(AttributeError):
        lot._note
    with pytest.raises(AttributeError, match="_note"):
        del lot._note
    lot._note = lot                      # a cycle through it is collected
    probe = weakref.ref(lot)
    del lot
    gc.collect()
    assert probe() is None


@pytest.mark.parametrize("name, value, read", [
    ("_fee", 3, 3), ("_fee", 2.5, 2.5), ("_fee", True, 1), ("_mark", 7, 7), ("_mark", None, "nan"),
    ("_mark_member", 7, 7), ("_mark_member", None, "nan"),
])
def test_number_fields_keep_the_kind_of_number(name, value, read):
    lot = Lot("a")
    setattr(lot, name, value)
    got = getattr(lot, name)
    if read == "nan":
        assert got != got
    else:
        assert got == read and type(got) is type(read)


@pytest.mark.parametrize("name, bad, exc, text", [
    ("_fee", "3", TypeError, "_fee must be a number, not str"),
    ("_fee", None, TypeError, "_fee must be a number, not NoneType"),
    ("_mark", [1], TypeError, "_mark must be a number, not list"),
    ("_mark_member", "3", TypeError, "_mark_member must be a number, not str"),
    ("_fee", 2 ** 70, OverflowError, "_fee is out of range"),
])
def test_number_fields_refuse_what_is_no_number_and_keep_their_value(name, bad, exc, text):
    lot = Lot("a")
    setattr(lot, name, 4)
    with pytest.raises(exc, match=text):
        setattr(lot, name, bad)
    with pytest.raises(AttributeError):
        delattr(lot, name)
    assert getattr(lot, name) == 4
    with pytest.raises(AttributeError, match="not initialised"):
        getattr(Lot.__new__(Lot), name)


@pytest.mark.parametrize("call, exc", [
    (lambda: Lot(), TypeError),
    (lambda: Lot("a", 1, 2, 3), TypeError),
    (lambda: Lot("a", price="x"), TypeError),
    (lambda: Lot("a", nope=1), TypeError),
    (lambda: Lot("a", owner="b"), TypeError),
])
def test_arguments_bind_like_a_def(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize("call, result", [
    (lambda: kit_probe.Codec.first(1), 1),
    (lambda: kit_probe.Codec.first(1, "ignored", None), 1),
    (lambda: kit_probe.Codec.first(s=2), 2),
    (lambda: kit_probe.Codec().first(3, 4), 3),
    (lambda: kit_probe.Codec.first(), TypeError),
    (lambda: kit_probe.Codec.first(1, s=2), TypeError),
    (lambda: kit_probe.Codec.first(t=1), TypeError),
])
def test_static_methods_with_extra_positionals(call, result):
    if result is TypeError:
        with pytest.raises(TypeError):
            call()
    else:
        assert call() == result
    assert isinstance(vars(kit_probe.Codec)["first"], staticmethod)


def test_class_methods_of_route_one_classes_see_their_class():
    class Sub(kit_probe.Codec):
        pass
    assert kit_probe.Codec.owner() is kit_probe.Codec and Sub.owner() is Sub and Sub().owner() is Sub
    with pytest.raises(TypeError):
        Sub.owner(1)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1,), {}, (1, None, {})),
    ((1, 2), {"x": 3}, (1, 2, {"x": 3})),
    ((), {"a": 1, "b": 2, "c": 3}, (1, 2, {"c": 3})),
])
def test_module_function_with_extra_keywords(args, kwargs, expected):
    assert kit_probe.describe(*args, **kwargs) == expected
    assert kit_probe.describe.__doc__ == "a fast module function"
    assert kit_probe.describe.__module__ == "kit_probe"


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2, 3), {}), ((1,), {"a": 2})])
def test_module_function_binding_errors(args, kwargs):
    with pytest.raises(TypeError):
        kit_probe.describe(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1,), {}, (1, None, ())),
    ((1, 2), {}, (1, 2, ())),
    ((1, 2, 3, 4), {}, (1, 2, (3, 4))),
    ((1,), {"b": 2}, (1, 2, ())),
])
def test_module_function_with_positional_only_and_star_args(args, kwargs, expected):
    def gather(a, /, b=None, *rest):
        return a, b, rest
    assert kit_probe.gather(*args, **kwargs) == gather(*args, **kwargs) == expected


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "missing required argument 'a'"),
    ((), {"a": 1}, "positional-only arguments passed as keyword arguments: 'a'"),
    ((1, 2), {"b": 3}, "multiple values for argument 'b'"),
    ((1,), {"c": 3}, "unexpected keyword argument 'c'"),
])
def test_positional_only_and_star_args_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        kit_probe.gather(*args, **kwargs)


def test_keywords_only_come_back_as_a_new_dict():
    given = {"a": 1, "b": [2]}
    got = kit_probe.keywords(**given)
    assert got == given and got is not given
    assert kit_probe.keywords() == {}
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 were given"):
        kit_probe.keywords(1, a=2)


@pytest.mark.parametrize("call, expected", [
    (lambda lot: lot.label("a"), ("a", {})),
    (lambda lot: lot.label("a", 1, 2, x=3), ("a", {"x": 3})),
    (lambda lot: lot.label(text="b", y=1), ("b", {"y": 1})),
])
def test_var_args_take_further_positions_as_a_def_with_args_does(call, expected):
    assert call(Lot(None)) == expected


@pytest.mark.parametrize("call, words", [
    (lambda lot: lot.label(), "missing required argument 'text'"),
    (lambda lot: lot.label("a", text="b"), "multiple values for argument 'text'"),
])
def test_var_args_still_refuse_what_a_def_refuses(call, words):
    with pytest.raises(TypeError, match=words):
        call(Lot(None))


class Manager(object):
    def __init__(self, suppress):
        self.suppress, self.seen = suppress, []

    def __enter__(self):
        self.seen.append("enter")

    def __exit__(self, kind, value, tb):
        self.seen.append(kind)
        return self.suppress


@pytest.mark.parametrize("suppress, body, result, seen", [
    (False, lambda: None, True, ["enter", None]),
    (1, lambda: None, True, ["enter", None]),
    (1, lambda: 1 / 0, False, ["enter", ZeroDivisionError]),
    (0, lambda: 1 / 0, ZeroDivisionError, ["enter", ZeroDivisionError]),
])
def test_with_statement_exits_on_every_path_and_honours_suppression(suppress, body, result, seen):
    manager = Manager(suppress)
    if isinstance(result, type):
        with pytest.raises(result):
            kit_probe.with_statement(manager, body)
    else:
        assert kit_probe.with_statement(manager, body) is result
    assert manager.seen == seen


def test_keywords_bind_and_a_failed_init_keeps_the_old_record():
    lot = Lot(owner="o", quantity=2, price=1.5)
    assert (lot._owner, lot._price, lot._quantity) == ("o", 1.5, 2)
    with pytest.raises(TypeError):
        lot.__init__("p", "bad")
    assert (lot._owner, lot._price) == ("o", 1.5)


def test_new_alone_and_foreign_objects_raise():
    bare = Lot.__new__(Lot)
    for read in (lambda: bare._price, lambda: bare.value, lambda: bare.scale(2), lambda: repr(bare)):
        with pytest.raises(AttributeError, match="not initialised"):
            read()
    with pytest.raises(TypeError):
        Lot.value.fget(object())
    with pytest.raises(TypeError):
        Lot.scale(object(), 2)


def test_typed_core_iterates_by_position():
    assert list(Lot("a", 2.5, 3)) == [2.5, 2.5, 2.5] and list(Lot("a")) == []
    assert Lot("a", 1.5, 2)[1] == 1.5
    with pytest.raises(IndexError):
        Lot("a", 1.5, 2)[2]
    with pytest.raises(AttributeError, match="not initialised"):
        list(Lot.__new__(Lot))


@pytest.mark.parametrize("a, b, op, truth", [(1, 2, "<", True), (2, 2, "<=", True), (2, 2, "!=", False),
                                               (3, 2, ">", True), (2.0, 2, "==", True), ("b", "a", ">=", True)])
def test_comparisons_answer_as_the_interpreter(a, b, op, truth):
    assert kit_probe.compare(a, b, op) is truth
    assert kit_probe.compare_object(a, b, op) is truth


def test_comparisons_of_arrays_and_of_strangers():
    import numpy as np
    assert kit_probe.compare_object(np.arange(3), 1, ">=").tolist() == [False, True, True]
    with pytest.raises(ValueError):
        kit_probe.compare(np.arange(3), 1, ">=")   # the truth of several values is ambiguous
    with pytest.raises(TypeError):
        kit_probe.compare_object(1, "x", "<")


def test_names_pass_as_their_text():
    got = kit_probe.names_as_values(lambda *args, **kwargs: (args, kwargs))
    assert got == (("a",), ["b"], (("c",), {"key": "d"}))
    assert got[0][0] is sys.intern("a")


@pytest.fixture
def outside_files(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(b"0123456789")
    os.mkfifo(str(tmp_path / "fifo"))
    os.symlink(str(plain), str(tmp_path / "link"))
    os.symlink("/dev/zero", str(tmp_path / "zero"))
    return tmp_path


@pytest.mark.parametrize("leaf, max_bytes, follow, outcome", [
    ("plain", 10, False, b"0123456789"),
    ("link", 10, True, b"0123456789"),
    ("plain", 9, False, (OSError, "file too large \\(at most 9 bytes are read\\)")),
    ("link", 10, False, (OSError, "a link, not a regular file")),
    ("fifo", 10, True, (OSError, "not a regular file")),       # never waits for a writer
    ("zero", 1 << 20, True, (OSError, "not a regular file")),  # a device never ends
    ("missing", 10, True, (FileNotFoundError, "No such file")),
])
def test_outside_files_are_regular_bounded_and_named(outside_files, leaf, max_bytes, follow, outcome):
    path = str(outside_files / leaf)
    if isinstance(outcome, bytes):
        assert kit_probe.read_file(path, max_bytes, follow) == outcome
        return
    exc, text = outcome
    with pytest.raises(exc, match=text) as caught:
        kit_probe.read_file(path, max_bytes, follow)
    assert caught.value.filename == path


def test_outside_file_read_at_an_offset(outside_files):
    assert kit_probe.read_at(outside_files / "plain", 3, 4) == b"3456"
    with pytest.raises(OSError, match="ended early"):
        kit_probe.read_at(str(outside_files / "plain"), 8, 4)
    with pytest.raises(OSError, match="link"):
        kit_probe.read_at(str(outside_files / "link"), 0, 1)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_typed_cores_refuse_pickling(protocol):
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(Lot("a", 1, 1), protocol)


def test_cycles_through_fields_and_dict_are_collected():
    lot = Lot(None)
    lot._owner = lot
    holding = Holding("000001.XSHE")
    holding.me = holding
    holding._owner = holding
    probes = [weakref.ref(lot), weakref.ref(holding)]
    del lot, holding
    gc.collect()
    assert [p() for p in probes] == [None, None]


def test_engine_class_joins_the_engine_base():
    from pellix.model.base_position import BasePosition
    h = Holding("000001.XSHE")
    assert isinstance(h, BasePosition) and isinstance(h, Lot) and h.order_book_id == "000001.XSHE"
    h._quantity = 3
    h.scale(2)
    assert h._quantity == 3 and h._price == 0.0 and h.value == 0.0


# Endless recursion runs in a child interpreter: a failing guard ends the child,
# not the test run.
DEEP_SETUP = r"""
import sys
sys.path.insert(0, %r)
import kit_probe
lot, counter = kit_probe.Lot(None), kit_probe.Counter()
CASES = {
    "fast method": lambda: lot.call_back(again),
    "cold function": lambda: kit_probe.cold_call_back(again),
    "body function": lambda *_: counter.again(again),
}
CASES = {name: CASES[name] for name in %r}
"""


def deep_cases(*names):
    from recursion_probe import cases_ending_in_recursion_error
    return cases_ending_in_recursion_error(DEEP_SETUP % (os.path.dirname(kit_probe.__file__), names))


@pytest.mark.parametrize("through", ["fast method", "cold function"])
def test_deep_recursion_through_compiled_frames_ends_in_recursion_error(through):
    assert deep_cases(through) == [through]


def test_body_functions_bind_as_defs():
    c = kit_probe.Counter()
    assert (c.bump(), c.bump(2), c.bump(by=3)) == (1, 3, 6)
    assert c.bump.__self__ is c and c.bump.__func__ is kit_probe.Counter.bump and c.bump == c.bump
    assert kit_probe.Counter.bump.__doc__ == "adds `by` to the count"

    class Foreign:                              # any object may come as the instance, as for a def
        count = 10
    assert kit_probe.Counter.bump(Foreign(), 5) == 15 and kit_probe.Counter.bump(self=c, by=1) == 7
    for call in (lambda: kit_probe.Counter.bump(), lambda: c.bump(1, 2), lambda: c.bump(nope=1)):
        with pytest.raises(TypeError):
            call()


def test_deep_recursion_through_body_functions_ends_in_recursion_error():
    assert deep_cases("body function") == ["body function"]


def test_a_call_through_the_object_finds_the_class_entry_unless_replaced():
    class Plain(kit_probe.Counter):
        pass

    class Replaced(kit_probe.Counter):
        def bump(self, by=1):
            return 0

    class Hooked(kit_probe.Counter):
        def __getattr__(self, name):
            return 0
    shadowed = kit_probe.Counter()
    shadowed.bump = lambda by=1: 0
    assert kit_probe.finds_own_bump(kit_probe.Counter()) and kit_probe.finds_own_bump(Plain())
    for obj in (Replaced(), Hooked(), shadowed, object()):
        assert not kit_probe.finds_own_bump(obj)


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="dict version tags are gone from 3.12 on")
def test_dict_stamps_hold_while_nothing_changes():
    d = {"a": 1}
    tag = kit_probe.dict_version(d)
    stamp = kit_probe.stamp(d)
    assert kit_probe.stamp_holds(stamp, d) and kit_probe.dict_version(d) == tag
    assert not kit_probe.stamp_holds(stamp, {"a": 1})       # an equal dict is another dict
    d["a"] = 2
    assert not kit_probe.stamp_holds(stamp, d) and kit_probe.dict_version(d) != tag
    restored = kit_probe.stamp(d)
    del d["a"]
    d["a"] = 2                                              # the same contents again: still changed
    assert not kit_probe.stamp_holds(restored, d)

    class Sub(dict):
        pass
    sub = Sub(a=1)
    assert not kit_probe.stamp_holds(kit_probe.stamp(sub), sub)


def test_records_made_in_cpp_only():
    receipt = kit_probe.make_receipt(7)
    cls = type(receipt)
    assert receipt.number == 7 and cls.__name__ == "Receipt" and not hasattr(kit_probe, "Receipt")
    for make in (lambda: cls(), lambda: cls.__new__(cls), lambda: type("Sub", (cls,), {})):
        with pytest.raises(TypeError):
            make()
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(receipt, pickle.HIGHEST_PROTOCOL)


class Refusing(dict):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def __getitem__(self, key):
        raise self.exc


class OwnGet(dict):
    def get(self, key, default=None):
        return ("own", key, default)


@pytest.mark.parametrize("mapping, expected", [
    ({"k": 1}, 1),
    ({}, "dflt"),
    (OwnGet(k=1), ("own", "k", "dflt")),                    # a mapping's own get is used
    (types.MappingProxyType({"k": 2}), 2),
    ([], AttributeError),
    ({"k": 1, "x": 2}.keys(), AttributeError),
])
def test_get_or_reads_as_get(mapping, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            kit_probe.get_or(mapping, "k", "dflt")
        return
    assert kit_probe.get_or(mapping, "k", "dflt") == expected
    with pytest.raises(TypeError):
        kit_probe.get_or({}, [], "dflt")                     # an unhashable key fails as get does


@pytest.mark.parametrize("container, fallback, expected", [
    ({"k": 1}, "name", 1),
    ({}, "name", "KeyError"),
    (Refusing(KeyError("k")), "name", "KeyError"),
    (Refusing(ValueError("bad")), "name", "ValueError"),
    (Refusing(TypeError("broken")), "name", TypeError),      # not an absence: passes
    ({}, "again", KeyError),                                # the same failure, raised again
    ({}, "fail", ValueError),                               # the fallback's own, in the absence's context
])
def test_item_or_falls_back_only_on_absence(container, fallback, expected):
    if isinstance(expected, type):
        with pytest.raises(expected) as info:
            kit_probe.item_or(container, "k", fallback)
        if fallback == "fail":
            assert str(info.value) == "fallback failed" and isinstance(info.value.__context__, KeyError)
        if fallback == "again":
            assert info.value.args == ("k",) and info.value.__context__ is None
        return
    assert kit_probe.item_or(container, "k", fallback) == expected


@pytest.mark.parametrize("kind, exc, text", [
    ("division", ZeroDivisionError, "float division by zero"),
    ("range", IndexError, "row 7 of 3"),
    ("overflow", OverflowError, "too big"),
    ("invalid", ValueError, "bad value"),
    ("other", RuntimeError, "something else"),
])
def test_one_error_translation(kind, exc, text):
    for raiser in (kit_probe.raise_cpp, kit_probe.fast_raise_cpp):
        with pytest.raises(exc, match=text):
            raiser(kind)


def test_a_failing_module_body_reaches_the_importer_as_itself():
    code = "import sys; sys.path.insert(0, %r)\ntry:\n import failing_probe\nexcept BaseException as e:\n" \
           " print(type(e).__name__, e.filename, e.__cause__ is None)" % os.path.dirname(kit_probe.__file__)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["FileNotFoundError", "/nowhere/trading_dates.bcolz", "True"], out.stderr


def test_private_api_helpers():
    class Base:
        x = 1

    class Child(Base):
        pass
    assert kit_probe.optional_attr(Child(), "x") == 1
    assert kit_probe.optional_attr(Child(), "nope") == "<missing>"
    with pytest.raises(ZeroDivisionError):
        kit_probe.optional_attr(type("Bad", (), {"y": property(lambda s: 1 / 0)})(), "y")
    assert kit_probe.class_lookup(Child, "x") == 1 and kit_probe.class_lookup(Child, "y") == "<missing>"
    hooked = type("Hooked", (Child,), {"__getattr__": lambda s, k: "hook", "gone": property(lambda s: _raise(
        AttributeError("gone"))), "bad": property(lambda s: 1 / 0)})()
    assert [kit_probe.generic_attr_optional(hooked, n) for n in ("x", "nope", "gone")] == [1, "<missing>", "<missing>"]
    with pytest.raises(ZeroDivisionError):
        kit_probe.generic_attr_optional(hooked, "bad")
    tag = kit_probe.version_tag(Child)
    assert tag is not None and kit_probe.version_tag(Child) == tag
    Base.x = 2                       # a change to a base gives the class a new tag
    kit_probe.class_lookup(Child, "x")
    assert kit_probe.version_tag(Child) != tag
    obj = Child()
    obj.z = 3
    assert kit_probe.instance_dict(obj) == {"z": 3}
    assert kit_probe.instance_dict(1) == "<none>"
    assert kit_probe.pybind11_base_guarded()


def test_importing_the_kit_loads_no_pandas():
    code = "import sys; sys.path.insert(0, %r); import kit_probe; print('pandas' in sys.modules)" % (
        os.path.dirname(kit_probe.__file__))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "False", out.stderr


@pytest.mark.parametrize("a, b, op, expected", [
    (float("nan"), None, "==", False),       # the same NaN object: not equal, as `==` says
    (1, 2, "<", True),
    (2, 1, "<", False),
    (3, 2, ">", True),
    ("a", "a", "==", True),
])
def test_comparisons_as_the_interpreter_makes_them(a, b, op, expected):
    b = a if b is None else b
    assert kit_probe.compare(a, b, op) is expected
    with pytest.raises(TypeError):
        kit_probe.compare(1, "x", "<")


def test_calls_hand_their_arguments_on():
    assert kit_probe.forward(lambda *a, **k: (a, k), (1, 2), x=3) == ((1, 2), {"x": 3})
    assert kit_probe.forward(max, (4, 9)) == 9
    with pytest.raises(ZeroDivisionError):
        kit_probe.forward(lambda: 1 / 0, ())


def test_unlisted_classes_are_no_names_of_the_module():
    helper = kit_probe.helper_class()
    assert helper.__name__ == "Helper" and helper.__module__ == "kit_probe"
    assert not hasattr(kit_probe, "Helper") and helper.__doc__ == "Made inside a function."
    assert helper().call_back(lambda: 5) == 5


def _raise(exc):
    raise exc


def _py_getattr(self, key):
    return ("column", key)


def _outcome(read):
    """What a read gives: a value, a class's name, what a method read gives for "q",
    or the failure's type and text."""
    try:
        value = read()
        if isinstance(value, type):
            return value.__name__
        return value("q") if callable(value) else value
    except Exception as e:  # noqa: BLE001 - the failure itself is compared
        return type(e), str(e)


def _twin_classes(base_body, sub_body=None):
    """The compiled class and the same class from a class statement, over equal bases
    (a built-in class as it is, or one made from `base_body`), each with an optional
    subclass made from `sub_body`."""
    def base():
        return base_body if isinstance(base_body, type) else type("Base", (), dict(base_body))
    compiled = kit_probe.table_class((base(),), {"kind": "table"})
    python = type("Table", (base(),), {"kind": "table", "__getattr__": _py_getattr, "__doc__": "A class with __getattr__."})
    if sub_body is not None:
        compiled, python = (type("Sub", (cls,), dict(sub_body)) for cls in (compiled, python))
    return compiled, python


def _assert_same_reads(classes):
    objects = [cls() for cls in classes]
    for obj in objects:
        object.__setattr__(obj, "mine", 1)
    for name in ["kind", "x", "_y", "__z__", "special", "gone", "bad", "mine", "real", "__class__", "__doc__",
                 "__getattr__"]:
        for read in (getattr, hasattr, lambda obj, name: getattr(obj, name, "default")):
            got, expected = (_outcome(lambda: read(obj, name)) for obj in objects)
            assert got == expected, name


def _special(self, key):
    return "special" if key == "special" else object.__getattribute__(self, key)


@pytest.mark.parametrize("base_body, sub_body", [
    ({}, None),
    ({"gone": property(lambda self: _raise(AttributeError("gone")))}, None),
    ({"bad": property(lambda self: 1 / 0)}, None),
    ({"__getattribute__": _special}, None),
    ({"__getattribute__": lambda self, key: _raise(AttributeError(key))}, None),
    ({"__getattribute__": lambda self, key: _raise(KeyError(key))}, None),
    ({"__getattr__": lambda self, key: "base " + key}, None),
    (int, None),                       # a built-in base with its own __getattribute__
    ({}, {"__getattr__": lambda self, key: "own " + key}),
    ({}, {"__getattr__": lambda self, key: _raise(AttributeError("no " + key))}),
    ({}, {"__getattribute__": _special}),
    ({}, {"__getattribute__": lambda self, key: _raise(AttributeError(key))}),
    ({}, {"gone": property(lambda self: _raise(AttributeError("gone")))}),
])
def test_getattr_after_lookup_reads_as_a_class_statement(base_body, sub_body):
    _assert_same_reads(_twin_classes(base_body, sub_body))


@pytest.mark.parametrize("change", [
    lambda cls: setattr(cls, "__getattr__", lambda self, key: "late " + key),
    lambda cls: delattr(cls, "__getattr__"),
    lambda cls: setattr(cls, "__getattribute__", _special),
    lambda cls: setattr(cls.__bases__[0], "__getattribute__", _special),
    lambda cls: setattr(cls.__bases__[0], "__getattr__", lambda self, key: "base " + key),
    lambda cls: setattr(cls, "kind", property(lambda self: _raise(AttributeError("kind")))),
])
def test_getattr_after_lookup_follows_later_changes_of_the_class(change):
    classes = _twin_classes({})
    for cls in classes:
        change(cls)
    _assert_same_reads(classes)


class _Slotted:
    __slots__ = ("real",)

    def __init__(self, value=None):
        if value is not None:
            self.real = value


class _SlottedChild(_Slotted):
    pass                                    # has an instance dict; the slot still wins


class _Computed:
    real = property(lambda self: "computed")


class _Plain:
    def __init__(self):
        self.real = "own"


class _Fallback:
    def __getattr__(self, name):
        return "fallback " + name


def _shadowed():
    obj = _SlottedChild(4)
    obj.__dict__["real"] = "ignored"
    return obj


@pytest.mark.parametrize("make", [
    lambda: 5,                              # a getset of a built-in type
    lambda: complex(2, 3),                  # a member of a built-in type
    lambda: _Slotted(7.5),
    _shadowed,
    _Computed,
    _Plain,
    _Fallback,
    lambda: Lot(None, 1.0, 2),              # no such attribute at all
    lambda: _Slotted(),                     # a slot never set
])
def test_kept_reads_give_what_getattr_gives(make):
    # Read twice: the first read learns the class, the second goes the kept way;
    # a read of another class in between must not confuse either.
    for _ in range(2):
        obj = make()
        try:
            expected = getattr(obj, "real")
        except AttributeError:
            with pytest.raises(AttributeError):
                kit_probe.read_real(obj)
        else:
            assert kit_probe.read_real(obj) == expected
        assert kit_probe.read_real(1.5) == 1.5


def test_kept_reads_follow_a_changed_class():
    class Fill:
        __slots__ = ("real",)
    fill = Fill()
    fill.real = 3
    assert kit_probe.read_real(fill) == 3 and kit_probe.read_real(fill) == 3
    Fill.real = property(lambda self: "replaced")   # the slot is gone from the class
    assert kit_probe.read_real(fill) == "replaced"
    del Fill.real
    with pytest.raises(AttributeError):
        kit_probe.read_real(fill)


class Failure(Exception):
    pass


@pytest.mark.parametrize("error, answered", [
    (ValueError("bad"), "ValueError"),
    (Failure(), "Failure"),
    (ZeroDivisionError(), "ZeroDivisionError"),
    (RecursionError(), None),           # the caller would only recurse again
    (MemoryError(), None),              # another way would only run out again
    (KeyboardInterrupt(), None),
    (SystemExit(1), None),
])
def test_only_ordinary_failures_are_answered(error, answered):
    def fail():
        raise error

    if answered:
        assert kit_probe.answered(fail) == answered
    else:
        with pytest.raises(type(error)):
            kit_probe.answered(fail)
    assert kit_probe.answered(lambda: None) is None


def _failing(error):
    def fail():
        raise error
    return fail


def _current_error():
    return sys.exc_info()[1]


@pytest.mark.parametrize("error, passed, answered", [
    (ValueError("bad"), (), True),
    (Failure(), (), True),
    (KeyError("k"), KeyError, False),       # a failure the site leaves to its caller
    (KeyError("k"), ValueError, True),
    (RecursionError(), (), False),
    (MemoryError(), (), False),
    (KeyboardInterrupt(), (), False),
    (SystemExit(1), (), False),
])
def test_the_fallback_form_answers_only_answerable_failures(error, passed, answered):
    # The answer runs as the body of the except clause: it sees the failure as
    # the one being handled.
    if answered:
        assert kit_probe.answered_by(_failing(error), _current_error, passed) is error
    else:
        with pytest.raises(type(error)) as got:
            kit_probe.answered_by(_failing(error), _current_error, passed)
        assert got.value is error
    assert kit_probe.answered_by(lambda: "done", _current_error) == "done"


def test_an_error_of_the_answer_carries_the_failure_as_its_context():
    first = ValueError("first")
    with pytest.raises(LookupError) as got:
        kit_probe.answered_by(_failing(first), _failing(LookupError("in the answer")))
    assert got.value.__context__ is first


class _Made:
    def __init__(self, name):
        self.name = name


def test_a_kept_object_is_made_once_and_the_first_one_kept_stays():
    # The maker runs Python code: here it reads the object again before it
    # returns, which a C++ static would take for a recursive initialisation.
    calls, made = [], []

    def make_hook():
        calls.append(1)
        made.append(_Made("inner" if len(calls) > 1 else "outer"))
        if len(calls) == 1:
            assert kit_probe.kept_made().name == "inner"
        return made[-1]

    kit_probe.make_hook = make_hook
    try:
        outer_ref = None
        got = kit_probe.kept_made()
        outer_ref = weakref.ref(made[0])
        assert got.name == "inner" and kit_probe.kept_made() is got
        assert len(calls) == 2
        del made[:]
        gc.collect()
        assert outer_ref() is None   # the object made second was dropped, not leaked
    finally:
        del kit_probe.make_hook


def test_a_kept_object_the_module_sets_is_set_once():
    with pytest.raises(SystemError, match="before the module set it"):
        kit_probe.keep_later()
    first, second = _Made("first"), _Made("second")
    assert kit_probe.keep_later(first) is first
    assert kit_probe.keep_later(second) is first
    assert kit_probe.keep_later() is first


def test_a_replaced_kept_object_is_released():
    old, new = _Made("old"), _Made("new")
    assert kit_probe.replace_kept(old) is old
    old_ref = weakref.ref(old)
    del old
    assert kit_probe.replace_kept(new) is new
    assert old_ref() is None


def test_kept_state_lives_on_between_calls():
    before = kit_probe.remember("a")
    assert kit_probe.remember("b") == before + 1


def test_calls_pass_keywords_as_python_does():
    def record(*args, **kwargs):
        return args, kwargs

    args, kwargs = kit_probe.call_keywords(record)
    assert args == (1, "two")
    assert kwargs == {"flag": True, "ratio": 0.5, "label": "三", "obj": record}
    assert list(kwargs) == ["flag", "ratio", "label", "obj"]
    assert all(name is sys.intern(name) for name in kwargs)

    def keyword_only(a, b, *, flag, ratio, label, obj):
        return a, b, flag, ratio, label, obj is keyword_only

    assert kit_probe.call_keywords(keyword_only) == (1, "two", True, 0.5, "三", True)

    def no_flag(a, b, *, ratio, label, obj):
        pass

    with pytest.raises(TypeError, match="flag"):
        kit_probe.call_keywords(no_flag)


def test_method_calls_pass_keywords_as_python_does():
    class Picker:
        def pick(self, n=0, how="default"):
            return n, how

    assert kit_probe.call_method_keywords(Picker()) == ((3, "fast"), (0, "slow"), (4, "default"))


def test_operator_events_go_to_the_logger_with_their_fields():
    import logging
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record)

    log = logging.getLogger("orbisk.kit.events")
    log.warn = log.warning              # the engine's loggers spell it `warn`
    log.addHandler(Keep())
    log.propagate = False
    try:
        kit_probe.log_event(log, "recv_packet_fail", {"reason": "closed", "length": 3})
    finally:
        log.handlers.clear()
    [record] = seen
    assert (record.getMessage(), record.levelname, record.reason, record.length) == \
        ("recv_packet_fail", "WARNING", "closed", 3)

    calls = []

    class Recorder:
        def warn(self, *args, **kwargs):
            calls.append((args, kwargs))

    extra = {"a": 1}
    kit_probe.log_event(Recorder(), "event", extra)
    assert calls == [(("event",), {"extra": extra})] and calls[0][1]["extra"] is extra


def test_put_sets_items_of_dicts_and_of_other_mappings():
    d = {}
    kit_probe.put_items(d, ("k", 1), "v")
    assert d == {("k", 1): "v", "text_key": "v"}

    class Counting(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, (value, "through __setitem__"))

    c = Counting()
    kit_probe.put_items(c, "k", 1)
    assert c == {"k": (1, "through __setitem__"), "text_key": (1, "through __setitem__")}
    with pytest.raises(TypeError):
        kit_probe.put_items(d, [], 1)   # unhashable key
    with pytest.raises(TypeError):
        kit_probe.put_items((), "k", 1)


@pytest.mark.parametrize("obj, cls, result", [
    (1, int, True), (True, int, True), ("x", int, False), ("x", (int, str), True), (None, object, True),
])
def test_is_instance_answers_as_isinstance(obj, cls, result):
    assert kit_probe.is_instance(obj, cls) is result is isinstance(obj, cls)


def test_is_instance_refuses_what_is_no_class():
    with pytest.raises(TypeError):
        kit_probe.is_instance(1, 2)


def test_text_of_is_the_utf8_of_str():
    assert kit_probe.text_of("三") == ("三".encode(), 3)
    assert kit_probe.text_of(1.5) == (b"1.5", 3)

    class Refusing:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError):
        kit_probe.text_of(Refusing())
    with pytest.raises(UnicodeEncodeError):
        kit_probe.text_of("\udc80")   # no UTF-8 for a lone surrogate


def test_a_handled_failure_keeps_its_traceback():
    # What an operator log of a failure shows: the whole traceback with the
    # failing frame, on every interpreter (3.11 keeps the traceback apart from
    # the exception object).
    def failing_step():
        raise ValueError("bad bar")

    text, exc = kit_probe.handled_traceback(failing_step)
    assert text.startswith("Traceback (most recent call last)"), text
    assert "in failing_step" in text and 'raise ValueError("bad bar")' in text
    assert text.rstrip().endswith("ValueError: bad bar")
    assert isinstance(exc, ValueError) and exc.__traceback__ is not None


@pytest.mark.parametrize("fn, text", [
    (lambda: kit_probe.describe, "(a, b=None, **rest)"),
    (lambda: kit_probe.gather, "(a, /, b=None, *rest)"),
    (lambda: kit_probe.forward, "(fn, args, **kwargs)"),
    (lambda: kit_probe.keywords, "(**kwargs)"),
    (lambda: kit_probe.Lot, "(owner, price=0.0, quantity=0)"),
    (lambda: kit_probe.Lot.scale, "(self, /, factor)"),     # as the interpreter shows a builtin method
    (lambda: kit_probe.Lot(None).scale, "(factor)"),
    (lambda: kit_probe.Lot(None).label, "(text, *args, **kwargs)"),
    (lambda: kit_probe.Codec.first, "(s, *args)"),
    (lambda: kit_probe.Codec.owner, "()"),
    (lambda: kit_probe.Counter, "()"),
    (lambda: kit_probe.Counter.bump, "(self, by=1)"),
    (lambda: kit_probe.Counter().bump, "(by=1)"),
    (lambda: kit_probe.Holding, "(order_book_id)"),
    (lambda: kit_probe.table_class, "(bases, body)"),
    (lambda: kit_probe.cold_call_back, "(fn)"),
])
def test_what_inspect_shows_is_the_binders_table(fn, text):
    import inspect
    assert str(inspect.signature(fn())) == text


def test_a_signature_line_stays_out_of_the_documentation():
    assert kit_probe.describe.__doc__ == "a fast module function"
    assert kit_probe.Counter.bump.__doc__ == "adds `by` to the count"
    assert kit_probe.Lot.__doc__ == "A lot whose fields live in C++."
    assert kit_probe.Counter.__doc__ == "Counts."


@pytest.mark.parametrize("call, expected", [
    (lambda: kit_probe.describe(1), (1, None, {})),            # the default is the table's
    (lambda: kit_probe.gather(1), (1, None, ())),
    (lambda: kit_probe.Counter().bump(), 1),
    (lambda: kit_probe.Lot("me")._quantity, 0),
    (lambda: kit_probe.Lot("me", quantity=3)._quantity, 3),
])
def test_a_left_out_argument_binds_to_its_default(call, expected):
    assert call() == expected


def test_a_table_the_kit_cannot_read_fails_the_import():
    from kit_probe import bad_signature
    for params, why in [(("a=1", "b"), "without a default follows"),
                        (("a=object()",), "no literal"),
                        (("*args", "b"), r"after \*args"),
                        (("a-b",), "bad parameter")]:
        with pytest.raises(ValueError, match=why):
            bad_signature(list(params))


@pytest.mark.parametrize("route", ["def_function", "method", "function", "init", "make_function"])
def test_a_refused_table_fails_the_import_where_it_is_registered(route):
    code = "import sys; sys.path.insert(0, %r)\ntry:\n import refused_table_probe\nexcept BaseException as e:\n" \
           " print(type(e).__name__, e)" % os.path.dirname(kit_probe.__file__)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, ORBISK_PROBE_ROUTE=route))
    assert out.stdout.strip() == \
        "ValueError signature of bad_table(): parameter b without a default follows one with a default", out.stderr


def test_exported_names_are_the_modules_own_and_read_when_used(monkeypatch):
    import json
    assert kit_probe.json_module is json and kit_probe.dumps is json.dumps
    assert kit_probe.dump([1]) == "[1]"
    monkeypatch.setattr(kit_probe, "dumps", lambda value: "replaced")
    assert kit_probe.dump([1]) == "replaced"
    monkeypatch.delattr(kit_probe, "dumps")
    with pytest.raises(NameError, match="dumps"):
        kit_probe.dump([1])

class _Passing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def _through_finally(fn):
    try:
        fn()
    finally:
        pass


def _through_with(fn):
    with _Passing():
        fn()


def _through_except(fn):
    try:
        fn()
    except ValueError:
        raise


@pytest.mark.parametrize("handler", [_through_finally, _through_with, _through_except])
def test_a_failure_that_passed_a_handler_keeps_its_whole_traceback(handler):
    # Before 3.12 the exception object's own __traceback__ stops where the error
    # last met a handler; the caught failure's traceback goes on to the caller.
    def innermost():
        raise ValueError("deep")

    def outer():
        handler(innermost)

    text, exc = kit_probe.handled_traceback(outer)
    names, tb = [], exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert names == ["outer", handler.__name__, "innermost"]
    assert all("in " + n in text for n in names)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy] +
                         [functools.partial(pickle.dumps, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)])
def test_a_class_that_refuses_copies(copier):
    held = kit_probe.Resource()
    held.conn = object()
    with pytest.raises(TypeError, match="cannot pickle 'Resource' object"):
        copier(held)
    assert [n for n in vars(kit_probe.Resource) if not n.startswith("__")] == ["held"]


def test_finalizing_is_true_only_while_the_interpreter_ends(tmp_path):
    code = """
        import json, sys
        sys.path.insert(0, %r)
        import kit_probe

        class Last:
            def __del__(self):
                sys.stdout.write(json.dumps(kit_probe.finalizing()) + "\\n")

        print(json.dumps(kit_probe.finalizing()))
        keep = Last()
    """ % os.path.dirname(kit_probe.__file__)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ, HOME=str(tmp_path)), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["false", "true"]
