"""Every compiled class and function, used as a careless or hostile caller would:
objects made by __new__ alone, every attribute and method with no, a bad or a
real argument (a real trade, order, calculation style, state, and an object that
answers every read, so that a method gets past its argument's reads), and
pickling by every protocol end in a Python exception, never in a crash."""
import os
import pickle
import subprocess
import sys

import pytest

from sample_source import generator, sample_home, sample_root  # noqa: F401

TESTS = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(TESTS), "src")


def compiled_modules():
    found = []
    for dirpath, _, files in os.walk(os.path.join(SRC, "orbisk")):
        for name in files:
            if name.endswith(".cpp"):
                rel = os.path.relpath(os.path.join(dirpath, name[:-4]), SRC)
                found.append(rel.replace(os.sep, "."))
    return sorted(found)


WALK = r'''
import importlib, pickle, socket, sys
sys.path.insert(0, sys.argv[2])


def refuse(*args, **kwargs):
    raise OSError("the walk reaches no network")


# A walked method that gets as far as the network stops at once.
socket.socket.connect = socket.socket.connect_ex = refuse
socket.getaddrinfo = socket.create_connection = refuse

from trading_env import make_env
from orbisk.mod.stock.model import PerShare
from orbisk.mod.stock.order import MarketOrder, Order
from orbisk.mod.stock.trade import Trade
from orbisk.mod.stock.utils.const import POSITION_EFFECT
from pellix.const import SIDE


class Loose(object):
    """Answers every attribute read, call, item and conversion with something, so
    that a method reading its argument gets past that read."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self

    def __call__(self, *args, **kwargs):
        return self

    def __getitem__(self, key):
        return self

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def __float__(self):
        return 1.0

    def __index__(self):
        return 1

    def __str__(self):
        return "loose"

    __hash__ = object.__hash__


env = make_env()
trade = Trade.__from_create__(1, 10.0, 2, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE",
                              commission=5.0, tax=1.0)
order = Order.__from_create__("000001.XSHE", 100, SIDE.BUY, MarketOrder(), POSITION_EFFECT.OPEN)
style = PerShare(symbol="RB", type="future", values={"cost": 1.0, "open_cost": 2.0})
state = dict(trade.get_state(), order_book_id="000001.XSHE", quantity=1, frozen=0)
REAL = [trade, order, style, state, Loose(), "000001.XSHE", 10.5, float("nan")]

module = importlib.import_module(sys.argv[1])
skip = {"__class__", "__new__", "__init_subclass__", "__subclasshook__", "__del__"}


def calls(fn, own):
    kinds = [None, own, 1, "x"] + REAL
    for args in [(), (1, 2)] + [(kind,) * n for kind in kinds for n in (1, 2, 3, 4)]:
        try:
            fn(*args)
        except Exception:
            pass


classes = [c for c in vars(module).values() if isinstance(c, type) and c.__module__ == module.__name__]
walked = []  # every bound method met, for the deep walk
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
            walked.append(value)
            calls(value, obj)
        for bad in [None, obj, "x"] + REAL:
            try:
                setattr(obj, name, bad)
            except Exception:
                pass
# Entries that run a whole real-time day when called as they may be (without
# arguments) are left to their own tests.
runs_a_day = {("orbisk.mod.liverun.liverun", "run_sample_strategy")}
functions = [f for f in vars(module).values()
             if callable(f) and not isinstance(f, type) and getattr(f, "__module__", None) == module.__name__
             and (module.__name__, getattr(f, "__name__", None)) not in runs_a_day]
for fn in functions:
    calls(fn, module)
print("walked", len(classes), len(functions))
'''

# Every method and function again, each given arguments whose every attribute read
# calls it once more: recursion through compiled code far past the interpreter's
# own limit, which must end in RecursionError.  It runs in a thread with a stack
# of known size, so the walk is quick.
DEEP = WALK.replace('print("walked"', 'print("careless"') + r'''
import threading


class Deep(object):
    def __init__(self, fn, n):
        self.fn, self.n = fn, n

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self.fn(*([self] * self.n))


def deep(fn):
    for n in (1, 2, 3, 4):
        try:
            fn(*([Deep(fn, n)] * n))
        except Exception:
            pass


def walk_deep():
    for fn in walked + functions:
        deep(fn)


sys.setrecursionlimit(10 ** 6)
threading.stack_size(16 << 20)
worker = threading.Thread(target=walk_deep)
worker.start()
worker.join()
print("walked deep", len(classes), len(functions))
'''



@pytest.mark.parametrize("module", compiled_modules())
def test_every_class_survives_careless_use(module, sample_home, tmp_path):
    # Freshly allocated memory is filled with a pattern, so that a read of memory
    # nobody set fails the same way every run.
    out = subprocess.run([sys.executable, "-c", WALK, module, TESTS], capture_output=True, text=True,
                         timeout=300, cwd=str(tmp_path),
                         env=dict(os.environ, PYTHONFAULTHANDLER="1", HOME=str(sample_home),
                                  MALLOC_PERTURB_="165"))
    assert out.returncode == 0 and out.stdout.startswith("walked"), out.stderr[-1500:]


# Modules whose compiled entry points do not all check the C stack yet (their
# pybind11 functions recurse without a limit).
UNGUARDED = set()


@pytest.mark.parametrize("module", [
    pytest.param(m, marks=pytest.mark.xfail(reason="entry points without the C-stack check", strict=True))
    if m in UNGUARDED else m for m in compiled_modules()])
def test_every_class_survives_deep_recursion(module, sample_home, tmp_path):
    out = subprocess.run([sys.executable, "-c", DEEP, module, TESTS], capture_output=True, text=True,
                         timeout=300, cwd=str(tmp_path),
                         env=dict(os.environ, PYTHONFAULTHANDLER="1", HOME=str(sample_home)))
    assert out.returncode == 0 and "walked deep" in out.stdout, out.stderr[-1500:]


def built_records():
    from orbisk.mod.stock.order import Order
    from orbisk.mod.stock.position_model.equity_holding import EquityHolding
    from orbisk.mod.stock.trade import Trade
    return [Order(), Trade(), EquityHolding("000001.XSHE")]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_compiled_records_refuse_pickling_by_every_protocol(protocol):
    for record in built_records():
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(record, protocol)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_python_like_classes_pickle_as_python_classes_do(protocol):
    from orbisk.mod.stock.decider.commission import FutureCommission, OptionCommission, StockCommission
    from orbisk.mod.stock.decider.tax import FutureTax, OptionTax, StockTax
    from orbisk.mod.stock.order import LimitOrder, MarketOrder
    for decider in (StockTax(0.002), FutureTax(), OptionTax(0.5)):
        copy = pickle.loads(pickle.dumps(decider, protocol))
        assert type(copy) is type(decider) and copy.rate == decider.rate
    for decider in (StockCommission(2, 1.5), FutureCommission(1), OptionCommission()):
        decider.get_symbol_cal_style("RB")
        copy = pickle.loads(pickle.dumps(decider, protocol))
        assert type(copy) is type(decider) and list(vars(copy)) == list(vars(decider))
        assert {k: v for k, v in vars(copy).items() if k != "cal_styles"} == \
            {k: v for k, v in vars(decider).items() if k != "cal_styles"}
        assert list(copy.cal_styles) == ["RB"] and copy.cal_styles.default_factory is decider.cal_styles.default_factory
    for style in (LimitOrder(3), MarketOrder()):
        copy = pickle.loads(pickle.dumps(style, protocol))
        assert type(copy) is type(style) and copy.get_limit_price() == style.get_limit_price()
