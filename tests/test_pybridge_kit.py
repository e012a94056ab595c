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
    assert kit_probe.compare(a, b, op, False) is truth
    assert kit_probe.compare(a, b, op, True) is truth


def test_comparisons_of_arrays_and_of_strangers():
    import numpy as np
    assert kit_probe.compare(np.arange(3), 1, ">=", True).tolist() == [False, True, True]
    with pytest.raises(ValueError):
        kit_probe.compare(np.arange(3), 1, ">=", False)   # the truth of several values is ambiguous
    with pytest.raises(TypeError):
        kit_probe.compare(1, "x", "<", False)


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


@pytest.mark.parametrize("through", ["fast method", "cold function"])
def test_deep_recursion_through_compiled_frames_ends_in_recursion_error(through):
    lot = Lot(None)

    def again():
        if through == "fast method":
            return lot.call_back(again)
        return kit_probe.cold_call_back(again)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            again()
    finally:
        sys.setrecursionlimit(old)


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
