"""The module kit itself: its two class routes, the guards every entry point
goes through, the module prologue, and each use of private interpreter or
pybind11 API, on the interpreter running the tests."""
import gc
import os
import pickle
import subprocess
import sys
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


def test_deep_recursion_through_compiled_frames_ends_in_recursion_error():
    lot = Lot(None)

    def again():
        return lot.call_back(again)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            again()
    finally:
        sys.setrecursionlimit(old)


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
    c = kit_probe.Counter()

    def again(obj):
        return obj.again(again)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            again(c)
    finally:
        sys.setrecursionlimit(old)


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
