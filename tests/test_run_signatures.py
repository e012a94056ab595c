"""What help() and editors show of the real-time run, simulation and run-output
functions: the parameters and defaults a caller may rely on, where a default or a
rest of arguments is part of the contract."""
import inspect

import pytest

from orbisk.mod.liverun import liverun, mod, order_relay, statistics
from orbisk.mod.talvo import simulate
from orbisk.mod.talvo.api import api_shared
from orbisk.mod.talvo.utils import recorder


@pytest.mark.parametrize("fn, shown", [
    (liverun.liverun_trade,
     "(stock_market='STOCK', frequency='DAILY', dry_run=False, recover_dt=False, **kwargs)"),
    (liverun.LiverunService.get_tradelogs, "(self, /, start_time=None, end_time=None)"),
    (liverun.LiverunService.start, "(self, target_time, recover_dt=False)"),
    (statistics.StatisticsMixin.calcu_symbol_profit, "(self, /, with_init_position=True)"),
    (simulate.SimulateService.gen_mod_config, "(self, /, base_config, stock_market, capital_base, **kwargs)"),
    (simulate.SimulateService.main, "(self, /, *args, **kwargs)"),
    (mod.LiverunTradeMod.tear_down, "(self, /, code, exception=None)"),
    (order_relay.OrderRelay.order, "(self, /, *args, **kwargs)"),
    (api_shared.noop, "(*args, **kwargs)"),
    (api_shared.enable_profile, "(func_list=None)"),
    (api_shared.record, "(**kwargs)"),
    (recorder.Log.set_limited, "(self, /, values, is_limit=True)"),
    (recorder.BacktestLog.info, "(self, /, message, *args, **kwargs)"),
    (recorder.ShowLog.warn, "(self, /, *args, **kwargs)"),
])
def test_signatures_show_the_defaults_and_rest_arguments_calls_take(fn, shown):
    assert str(inspect.signature(fn)) == shown

