"""Stand-in for the package's research module (platform): the trading days of the
local data tree."""
import os

from orbisk.mod.talvo import setting


def get_all_trade_days():
    """All trading days, ascending, as a DatetimeIndex of naive midnights.

    Read from `<INFO_PATH>/stock/trading_dates.bcolz`; FileNotFoundError when the
    data tree holds none (tools/make_sample_data.py writes a sample tree).
    """
    # Imported here: the store needs pandas and bcolz, which importing the calendar
    # helpers should not load.
    from orbisk.mod.talvo.data.trading_dates_store import TradingDatesStore
    f = os.path.join(setting.INFO_PATH, "stock", "trading_dates.bcolz")
    return TradingDatesStore(f).get_trading_calendar()
