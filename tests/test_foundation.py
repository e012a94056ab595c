"""The build, the shared helpers of src/pybridge and the platform stand-ins."""
import importlib
import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "pybridge"))
import bridge_probe  # noqa: E402

from pellix.environment import Environment  # noqa: E402
from pellix.model.base_position import BasePosition  # noqa: E402


def test_bcolz_round_trips_carray_and_ctable(tmp_path):
    bcolz = pytest.importorskip("bcolz")
    c = bcolz.carray(np.arange(100000, dtype="f8"), rootdir=str(tmp_path / "c"), mode="w")
    c.flush()
    t = bcolz.ctable(columns=[np.arange(5, dtype="i8"), np.linspace(0, 1, 5)], names=["a", "b"],
                     rootdir=str(tmp_path / "t"), mode="w")
    t.attrs["kind"] = "bars"
    t.flush()
    t.append([np.array([5]), np.array([2.0])])
    t.flush()
    c2, t2 = bcolz.open(str(tmp_path / "c")), bcolz.open(str(tmp_path / "t"))
    assert c2.sum() == sum(range(100000))
    assert list(t2["a"][:]) == [0, 1, 2, 3, 4, 5] and t2["b"][-1] == 2.0
    assert t2.attrs["kind"] == "bars"


@pytest.fixture
def env():
    class Proxy:
        def instruments(self, order_book_id):
            return "record of " + order_book_id
    e = Environment()
    e.data_proxy = Proxy()
    yield e
    Environment._env = None


def test_engine_class_derives_from_base_position(env):
    h = bridge_probe.ProbeHolding("000001.XSHE")
    assert isinstance(h, BasePosition) and isinstance(h, bridge_probe._ProbeCore)
    assert type(h).__module__ == "bridge_probe" and type(h).__doc__
    assert h.order_book_id == "000001.XSHE" and h._instrument == "record of 000001.XSHE"
    assert math.isnan(h._last_price) and h._env is env
    h._quantity, h._avg_price = 300, 10.5   # fields written from outside by name
    assert h.market_value == 3150.0
    h.extra = 1
    assert h.extra == 1


def test_engine_class_requires_its_arguments(env):
    with pytest.raises(TypeError):
        bridge_probe.ProbeHolding()


@pytest.mark.parametrize("raiser, exc, text", [
    (bridge_probe.raise_key, KeyError, "no such"),
    (bridge_probe.raise_api, "APIException", "服务错误"),
])
def test_raise_helpers(raiser, exc, text):
    if isinstance(exc, str):
        exc = importlib.import_module("orbisk.utils.exception").APIException
    with pytest.raises(exc) as info:
        raiser(text)
    assert info.value.args == (text,)


@pytest.mark.parametrize("value, nan", [
    (float("nan"), True), (np.float64("nan"), True), (np.float32("nan"), True),
    (1.0, False), (0, False), (None, False), ("x", False),
])
def test_is_nan(value, nan):
    assert bridge_probe.is_nan(value) is nan


def test_position_effects_agree_with_engine():
    from pellix.const import POSITION_EFFECT as engine
    from orbisk.mod.stock.utils.const import POSITION_EFFECT
    for name in ("OPEN", "CLOSE", "CLOSE_TODAY"):
        assert getattr(POSITION_EFFECT, name) == engine.__members__[name]
    assert POSITION_EFFECT.CLOSE_ONLY_TODAY.name == "CLOSE_ONLY_TODAY"
    assert POSITION_EFFECT.CLOSE_ONLY_TODAY not in list(engine)


def _data_tree(monkeypatch, root):
    """A sample data tree at `root` for modules that open the data source when they
    are imported (the research module)."""
    from orbisk.mod.talvo import setting
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
    from sample_source import load_generator

    load_generator().make_sample_data(str(root))
    monkeypatch.setattr(setting, "INFO_PATH", os.path.join(str(root), "pellix"))
    monkeypatch.setattr(TlBcolz, "CACHE_PATH", os.path.join(str(root), "tldata"))
    monkeypatch.setattr(TlBcolz, "_instance", {})


def test_every_module_is_compiled(monkeypatch, tmp_path):
    _data_tree(monkeypatch, tmp_path)
    root = os.path.join(os.path.dirname(os.path.dirname(__file__)), "src")
    for dirpath, _, files in os.walk(os.path.join(root, "orbisk")):
        for f in files:
            if f.endswith(".cpp"):
                dotted = os.path.relpath(os.path.join(dirpath, f[:-4]), root).replace(os.sep, ".")
                mod = importlib.import_module(dotted)
                assert mod.__file__.endswith(".so"), dotted
    # The data source made over the throw-away tree goes with it.
    from orbisk.mod.stock.data.rapid_source import RapidSource
    if "_instance" in vars(RapidSource):
        del RapidSource._instance


def test_engine_class_cycles_are_collected():
    """environment -> portfolio -> positions -> holding -> environment, through an
    engine class whose typed core keeps a dictionary."""
    import gc
    import weakref
    from types import SimpleNamespace

    class Proxy:
        def instruments(self, order_book_id):
            return None
    env = Environment()
    env.data_proxy = Proxy()
    h = bridge_probe.ProbeHolding("000001.XSHE")
    env.portfolio = SimpleNamespace(positions={"000001.XSHE": h})
    h.note = env  # one more path through the instance dictionary
    refs = [weakref.ref(env), weakref.ref(h)]
    Environment._env = None
    del h, env
    gc.collect()
    assert [r() for r in refs] == [None, None]
