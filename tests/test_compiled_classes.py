"""Every compiled class, used as a careless or hostile caller would: objects made
by __new__ alone, every attribute and method with no or a bad argument, and
pickling by every protocol end in a Python exception, never in a crash."""
import os
import pickle
import subprocess
import sys

import pytest

from sample_source import generator, sample_root  # noqa: F401

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")


def compiled_modules():
    found = []
    for dirpath, _, files in os.walk(os.path.join(SRC, "orbisk")):
        for name in files:
            if name.endswith(".cpp"):
                rel = os.path.relpath(os.path.join(dirpath, name[:-4]), SRC)
                found.append(rel.replace(os.sep, "."))
    return sorted(found)


WALK = r'''
import importlib, pickle, sys
module = importlib.import_module(sys.argv[1])
skip = {"__class__", "__new__", "__init_subclass__", "__subclasshook__", "__del__"}
classes = [c for c in vars(module).values() if isinstance(c, type) and c.__module__ == module.__name__]
for cls in classes:
    try:
        obj = cls.__new__(cls)
    except Exception:
        continue  # a class whose __new__ needs its arguments cannot be made bare
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            pickle.dumps(obj, protocol)
        except Exception:
            pass
    for name in sorted(set(dir(cls)) - skip):
        try:
            value = getattr(obj, name)
        except Exception:
            continue
        if callable(value):
            for args in ((), (None,), (obj,), (1, 2)):
                try:
                    value(*args)
                except Exception:
                    pass
        for bad in (None, obj, "x"):
            try:
                setattr(obj, name, bad)
            except Exception:
                pass
print("walked", len(classes))
'''


@pytest.fixture(scope="module")
def sample_home(tmp_path_factory, sample_root):
    """A home whose data root is the sample tree: some modules open the data source
    when they are imported."""
    home = tmp_path_factory.mktemp("walk-home")
    os.symlink(str(sample_root), str(home / ".pellix"))
    return home


@pytest.mark.parametrize("module", compiled_modules())
def test_every_class_survives_careless_use(module, sample_home):
    out = subprocess.run([sys.executable, "-c", WALK, module], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONFAULTHANDLER="1", HOME=str(sample_home)))
    assert out.returncode == 0 and out.stdout.startswith("walked"), out.stderr[-1500:]


def built_records():
    from orbisk.mod.stock.decider.commission import FutureCommission, OptionCommission, StockCommission
    from orbisk.mod.stock.order import LimitOrder, MarketOrder, Order
    from orbisk.mod.stock.position_model.equity_holding import EquityHolding
    from orbisk.mod.stock.trade import Trade
    return [Order(), Trade(), LimitOrder(3), MarketOrder(), StockCommission(1), FutureCommission(1),
            OptionCommission(), EquityHolding("000001.XSHE")]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_compiled_records_refuse_pickling_by_every_protocol(protocol):
    for record in built_records():
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(record, protocol)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_python_like_classes_pickle_as_python_classes_do(protocol):
    from orbisk.mod.stock.decider.tax import FutureTax, OptionTax, StockTax
    for decider in (StockTax(0.002), FutureTax(), OptionTax(0.5)):
        copy = pickle.loads(pickle.dumps(decider, protocol))
        assert type(copy) is type(decider) and copy.rate == decider.rate
