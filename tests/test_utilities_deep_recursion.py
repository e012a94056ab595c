"""Recursion that runs through the utilities' compiled entry points (members,
module functions, descriptors, decorators' wrappers) ends in RecursionError
however high the interpreter's limit, never in a crash of the process."""
import os
import subprocess
import sys
import textwrap

import pytest

# Each snippet recurses without end through one compiled entry point of its module.
CASES = {
    "setting": """
        from orbisk.mod.talvo.setting import confile
        class Meta(type):
            @property
            def conf(cls):
                return cls.load()
        class Deep(confile, metaclass=Meta):
            pass
        Deep.load()
    """,
    "deco_utils": """
        from orbisk.mod.talvo.utils.deco_utils import activedictval
        class Node:
            @activedictval
            def info(self):
                return {"depth": self.info.depth + 1}
        Node().info.depth
    """,
    "deferred_import": """
        import sys, types
        from orbisk.mod.talvo.utils.deferred_import import DeferredImport
        probe = types.ModuleType("deep_probe")
        sys.modules["deep_probe"] = probe
        again = DeferredImport("deep_probe.again")
        probe.again = lambda: again()
        again()
    """,
    "event_registry": """
        from orbisk.mod.stock.utils.event_registry import EventRegistry
        wrapper = EventRegistry.register()
        class Handler:
            @property
            def __name__(self):
                return wrapper(self)
        wrapper(Handler())
    """,
    "i18n": """
        from orbisk.mod.stock.utils.i18n import Localization
        loc = Localization()
        class Code:
            def lower(self):
                return loc.set_locale([Code()])
        loc.set_locale([Code()])
    """,
    "tlrpc": """
        from orbisk.mod.talvo.utils.tlrpc import APIClient
        class Client(APIClient):
            @property
            def request_methods(self):
                return self.api_usage
        Client().api_usage
    """,
    "tradingday_util": """
        from orbisk.mod.talvo.modules.kdcelery_utils import tradingday_util as td
        class Moment:
            def strftime(self, fmt):
                return td.judgeTradeDay(Moment())
        td.judgeTradeDay(Moment())
    """,
    "bar_clock": """
        from orbisk.mod.stock.utils.bar_clock import DateTime
        class Moment:
            @property
            def hour(self):
                return DateTime.make_dt(self)
        DateTime.make_dt(Moment())
    """,
    "live_quotes": """
        from orbisk.mod.stock.data import live_quotes as lq
        class Moment:
            def weekday(self):
                return lq.is_valid_stock_date(self)
        lq.is_valid_stock_date(Moment())
    """,
    # The code look-up falls back to the order book id when the quote symbol fails; a
    # recursion in both must not be tried again at every level (2**depth attempts).
    "live_quotes fallback": """
        from orbisk.mod.stock.data import live_quotes as lq
        class Instrument:
            @property
            def symbol_hq(self):
                return lq.trans_talvo_code(Instrument())
            order_book_id = symbol_hq
        lq.trans_talvo_code(Instrument())
    """,
    # A curve value whose conversion measures another curve: no measure on the way
    # may answer the RecursionError, or the work grows with each level.
    "ReturnsGauge batch": """
        from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge
        gauge = ReturnsGauge()
        gauge.raw_load()
        class Value:
            def __float__(self):
                gauge.batchMeasure([("20200102", Value()), ("20200103", Value())])
                return 1.0
        gauge.batchMeasure([("20200102", Value()), ("20200103", Value())])
    """,
    "ReturnsGauge measure": """
        from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge
        gauge = ReturnsGauge()
        class Value:
            def __float__(self):
                gauge.calculateStockScore([("20200102", Value()), ("20200103", Value())])
                return 1.0
        gauge.calculateStockScore([("20200102", Value()), ("20200103", Value())])
    """,
}

RUN = """
import sys
sys.setrecursionlimit(10 ** 7)
try:
%s
except RecursionError:
    print("RecursionError")
"""


@pytest.mark.parametrize("module", sorted(CASES))
def test_deep_recursion_ends_in_recursion_error(module, tmp_path):
    code = RUN % textwrap.indent(textwrap.dedent(CASES[module]), "    ")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, HOME=str(tmp_path), PYTHONFAULTHANDLER="1"))
    assert (out.returncode, out.stdout.strip()) == (0, "RecursionError"), out.stderr[-1500:]
