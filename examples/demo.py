"""A tour of the system on a small sample data tree, in numbered sections; each
section says what it shows before its output.  Runs under a throw-away home
(`make demo`), where it writes the sample tree once, first."""
import contextlib
import datetime
import importlib
import json
import os
import sys
import textwrap

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")


def from_checkout(folder):
    """Makes the checkout's `folder` (tools, or the tests' loopback peers) importable."""
    path = os.path.join(os.path.dirname(SRC), folder)
    if path not in sys.path:
        sys.path.insert(0, path)


def built_modules():
    for dirpath, _, files in os.walk(os.path.join(SRC, "orbisk")):
        for name in sorted(files):
            if name.endswith(".cpp"):
                rel = os.path.relpath(os.path.join(dirpath, name[:-4]), SRC)
                yield rel.replace(os.sep, ".")


def modules_and_settings():
    """Every system module imports from its compiled file, and the settings put the
    user's directories under the home of this run (the data root is the home's
    .pellix, as no config.yml names another)."""
    print("  orbisk modules:")
    for dotted in sorted(built_modules()):
        mod = importlib.import_module(dotted)
        print("    %-60s %s" % (dotted, os.path.basename(mod.__file__)))

    from orbisk.mod.talvo import setting
    print("  settings (home = %s):" % setting.USER_PATH)
    for name in ("ROOT_PATH", "CONF_PATH", "INFO_PATH", "DATA_PATH"):
        print("    %-10s %s" % (name, getattr(setting, name)))


def trading_calendar():
    """The trading calendar of the sample tree (the Shanghai exchange's sessions)
    around two holidays."""
    from orbisk.mod.talvo.modules.kdcelery_utils import tradingday_util as td

    eve = datetime.datetime(2024, 2, 8, 15)
    print("  last days before Spring Festival 2024:", td.getDateCount(eve, -3))
    print("  next trading day after %s: %s" % (eve.date(), td.next_trade_day(eve).date()))
    print("  National Day week 2024:", td.getDateRange(datetime.date(2024, 9, 28), datetime.date(2024, 10, 9)))
    print("  trading days in 2024:", len([d for d in td.getAllTradeDays() if d.startswith("2024")]))


def trading_records():
    """Orders, trades, the fee rules and a stock position, without the engine: a buy
    of 1000 shares of 600000.XSHG, then, after the overnight settlement, a sale of
    400, each with its commission, stamp tax and the position after it."""
    import datetime as dt
    from orbisk.mod.stock.data.data_proxy import DataProxy
    from orbisk.mod.stock.decider.commission import StockCommission
    from orbisk.mod.stock.decider.tax import StockTax
    from orbisk.mod.stock.model import Instrument
    from orbisk.mod.stock.order import Order, LimitOrder
    from orbisk.mod.stock.position_model.equity_holding import EquityHolding
    from orbisk.mod.stock.trade import Trade
    from pellix.const import SIDE, POSITION_EFFECT
    from pellix.environment import Environment

    class Source(object):
        instrument_dict = {"600000.XSHG": Instrument(order_book_id="600000.XSHG", type="stock",
                                                     contract_multiplier=1)}

    class Board(object):  # the engine's price board, reduced to a fixed quote
        price = 10.5

        def get_last_price(self, order_book_id):
            return self.price

        get_close_price = get_last_price

    env = Environment()
    env.data_proxy = DataProxy(Source())
    env.price_board = Board()
    env.calendar_dt = env.trading_dt = dt.datetime(2024, 3, 5, 10, 31)
    commission, tax = StockCommission(1), StockTax()
    holding = EquityHolding("600000.XSHG")
    for side, price, amount in ((SIDE.BUY, 10.5, 1000), (SIDE.SELL, 10.8, 400)):
        order = Order.__from_create__("600000.XSHG", amount, side, LimitOrder(price),
                                      POSITION_EFFECT.OPEN if side == SIDE.BUY else POSITION_EFFECT.CLOSE)
        trade = Trade.__from_create__(order.order_id, price, amount, side, order.offset_flag,
                                      "600000.XSHG")
        trade._commission = commission.get_commission(trade)
        trade._tax = tax.get_tax(trade)
        order.fill(trade)
        env.price_board.price = price
        if side == SIDE.SELL:
            holding.apply_settlement()  # the buy settles overnight before the sale
        holding.apply_trade(trade)
        print("  %-4s %4d @ %.2f  commission %.2f  tax %.2f  -> %s, held %d, avg price %.4f,"
              " pnl %.2f" % (side.name, amount, price, trade.commission, trade.tax,
                             order.status.name, holding.quantity, holding.avg_price, holding.pnl))


def sample_tree():
    """Writes the sample data tree into this run's data root (the research module
    opens the data source when it is imported); returns the root."""
    from_checkout("tools")
    from make_sample_data import make_sample_data
    from orbisk.mod.talvo import setting

    root = os.path.dirname(setting.INFO_PATH)
    make_sample_data(root)
    return root


def research_tour():
    """The research functions on the sample tree: a stock's price window, weekly
    candles, 5-minute candles with a forming one, and the dominant contract of the
    rebar family before and after its roll."""
    import pandas as pd
    from orbisk.mod.stock import lab_api

    prices = lab_api.get_price_stock("600000.XSHG", "20210104", "20210108", fields=["open", "close", "volume"])
    print("  600000.XSHG, first week of 2021:")
    for line in prices["600000.XSHG"].round(3).to_string().splitlines():
        print("    " + line)
    weeks = lab_api.get_candle_stick_future("600000.XSHG", "20210113", "week",
                                            ["open", "high", "low", "close", "volume"], bar_count=3)
    print("  weekly candles up to Wednesday 2021-01-13 (the last one still forming):")
    for line in weeks.round(3).to_string().splitlines():
        print("    " + line)
    minutes = lab_api.get_candle_stick_future("600010.XSHG", "20210115 10:37:00", "5m",
                                              ["open", "close", "volume"], bar_count=4)
    print("  5-minute candles at 10:37 (the newest one-minute bar stands for the forming candle):")
    for line in minutes.round(3).to_string().splitlines():
        print("    " + line)
    for day in ("20201130", "20201201"):
        print("  dominant RB contract on %s: %s (contracts: %s)" % (
            day, lab_api.get_futures_dominate("RB", day), ", ".join(lab_api.get_future_code("RB", day))))
    print("  RB variety:", lab_api.get_futures_info("rb", pd.Timestamp("2020-12-01")))


SMALL_STRATEGY = """
def init(context):
    context.weeks = 0

def handle_bar(context, bar_dict):
    if context.now.weekday() != 0:
        return
    context.weeks += 1
    if context.weeks % 4 == 1:
        order_shares("600000.XSHG", 1000)
        order_shares("510050.XSHG", 20000)
    elif context.weeks % 4 == 3:
        held = context.portfolio.positions.get("600000.XSHG")
        if held is not None and held.sellable:
            order_shares("600000.XSHG", -(held.sellable // 2 // 100) * 100)
"""


@contextlib.contextmanager
def snapshot_clock(now):
    """The paper snapshot reads the time from now() for the block (the wall clock
    again after it)."""
    from orbisk.mod.talvo.modules.kdcelery_utils import kdpaper

    class Clock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return now()

    saved, kdpaper.datetime = kdpaper.datetime, Clock
    try:
        yield
    finally:
        kdpaper.datetime = saved


def simulation_tour():
    """The simulation service's configuration for the market "stock", a year's daily
    back-test of a small strategy (2020) on the engine stand-in, and the paper
    snapshot reopening the state the run persisted."""
    from orbisk.mod.talvo.modules.kdcelery_utils.kdpaper import KdPaper
    from orbisk.mod.talvo.simulate import SimulateService
    from orbisk.mod.talvo.utils import paths
    from pellix import main as engine
    from pellix import mod as engine_mods
    from pellix.events import EVENT
    from pellix.interface import AbstractMod
    from pellix.utils.disk_persist_provider import DiskPersistProvider

    class DemoPersist(AbstractMod):
        """Keeps the run's state in the demo strategy's directory."""

        def start_up(self, env, mod_config):
            env.set_persist_provider(DiskPersistProvider(mod_config.path))
            env.event_bus.add_listener(EVENT.TRADE, lambda event: fills.append(event.trade))

        def tear_down(self, code, exception=None):
            pass

    engine_mods.MOD_TABLE["demo_persist"] = DemoPersist
    fills = []
    store = paths.get_user_path("persist/demo_strategy")
    service = SimulateService("STOCK", "DAILY", "09:30", "15:00")
    config = service.gen_mod_config(
        {"base": {"frequency": service.map_frequncy["DAILY"], "start_date": "2020-01-01",
                  "end_date": "2020-12-31", "persist": True},
         "mod": {"demo_persist": {"enabled": True, "path": store}}},
        "stock", 100000.0, source_code=SMALL_STRATEGY)
    print("  engine configuration: accounts %s, frequency %s, mods %s" % (
        dict(config.base.accounts), config.base.frequency, ", ".join(m for m in config.mod if config.mod[m].enabled)))
    print("  data bundle:", config.base.data_bundle_path)
    env = engine.run(config, source_code=SMALL_STRATEGY)
    print("  a year of daily bars (2020): %d fills, the first ones:" % len(fills))
    for trade in fills[:4]:
        print("    %s %-4s %6d %s at %.3f, commission %.2f, tax %.2f" % (
            trade.trading_datetime.date(), trade.side.name, trade.last_quantity, trade.order_book_id,
            trade.last_price, trade.commission, trade.tax))
    portfolio = env.portfolio
    print("  final portfolio: total value %.2f, cash %.2f, market value %.2f, profit %.2f" % (
        portfolio.total_value, portfolio.cash, portfolio.market_value, portfolio.pnl))
    # The snapshot serves real-time runs: it prices and stamps its rows at the
    # moment it is read.  Read here as of the close of the run's last day.
    with snapshot_clock(lambda: datetime.datetime(2020, 12, 31, 15, 0)):
        paper = KdPaper("STOCK", "DAILY", "demo_strategy", 100000.0, store)
        print("  paper snapshot of the persisted state, read as of 2020-12-31 15:00: total %.2f, cash %.2f,"
              " market value %.2f, profit %.2f" % (paper.total_asset_value, paper.ending_cash, paper.market_value,
                                                  paper.profit_and_loss))
        for row in paper.positions:
            print("    %(asset_code)s %(pos_amount)6d at avg %(avg_price).3f, close %(close_price).3f, "
                  "value %(pos_value).2f (stamped %(position_date)s)" % row)
        del paper


RECORDING_STRATEGY = """
def init(context):
    context.days = 0

def handle_bar(context, bar_dict):
    context.days += 1
    if context.days == 1:
        order_shares("600000.XSHG", 1000)
    if context.days == 3:
        order_shares("600000.XSHG", -1000)
    record(days=context.days, cash=round(float(context.portfolio.cash), 2))
"""


def run_logs_tour():
    """A week's simulation whose run output publisher prints its summary records,
    then one engine session with the real-time plug-in and a fake broker API, which
    numbers the orders the relay sends it: the session's trade log and the relay's
    messages to the user."""
    import logging
    from orbisk.mod.talvo.simulate import SimulateService
    from orbisk.mod.talvo.utils import paths
    from pellix import main as engine

    class Show(logging.Handler):
        """Prints what reaches the engine's normal user logger."""

        def emit(self, record):
            message = record.msg
            if isinstance(message, dict) and list(message) == ["progress", "portfolio_value", "ending_cash", "pnl"]:
                print("    summary: progress %(progress).2f, value %(portfolio_value).2f, cash %(ending_cash).2f,"
                      " pnl %(pnl).2f" % message)
            elif isinstance(message, dict) and "days" in message:
                print("    recorded values:", message)
            elif isinstance(message, str):
                print("    user line:", message)

    user_lines = logging.getLogger("pellix.user_normal_log")
    user_lines.setLevel(logging.INFO)
    user_lines.addHandler(Show())
    user_lines.propagate = False

    service = SimulateService("STOCK", "DAILY", "09:30", "15:00")
    config = service.gen_mod_config({"base": {"frequency": "1d", "start_date": "2020-03-02",
                                              "end_date": "2020-03-06"}}, "stock", 100000.0)
    print("  a week's simulation, 2020-03-02 to 2020-03-06 (summary records and recorded values):")
    engine.run(config, source_code=RECORDING_STRATEGY)

    class FakeBroker(object):
        """A broker trading API that only prints the orders it gets."""

        def __init__(self):
            self.number = 0

        def order(self, symbol, amount, price=None):
            self.number += 1
            print("    broker: order %s %+d at %.3f" % (symbol, amount, price))
            return "B%04d" % self.number

    store = paths.get_user_path("persist/demo_live")
    os.makedirs(store, exist_ok=True)  # the real-time run service makes it
    config = service.gen_mod_config(
        {"base": {"frequency": "1d", "start_date": "2020-03-02", "end_date": "2020-03-04", "persist": True,
                  "resume_mode": True},
         "mod": {"talvo": {"enable_event_output": False},
                 "liverun": {"enabled": True, "priority": 110, "persist_path": store, "trade_api": FakeBroker(),
                             "signal_mode": True}}},
        "stock", 100000.0)
    print("  one engine session over 2020-03-02 to 2020-03-04 with the real-time plug-in and a fake broker API"
          " (relay messages reach the user log):")
    engine.run(config, source_code=RECORDING_STRATEGY)
    print("  trade_logs in %s:" % store)
    with open(os.path.join(store, "trade_logs")) as f:
        for line in f:
            row = json.loads(line)
            print("    %(dt)s %(operation_type)-4s %(trade_amount)6d %(asset_code)s at %(trade_price).3f" % row)


def broker_terminal():
    """A client of a broker terminal on the loopback interface: authentication, one
    request, one push."""
    import queue
    from_checkout("tests")
    from terminal_peer import TerminalPeer
    from orbisk.mod.tradeapi.sdk.broker_client import NimboClient

    with TerminalPeer(replies={8193: {"result": {"资金账号": "880001", "可用资金": 125000.5}}}) as terminal:
        client = NimboClient(*terminal.address)
        print("  authenticated as %s" % terminal.connection().next_request()["params"]["ProgramID"])
        print("  request 8193 ->", client.call_rpc_json({"ReqType": 8193, "params": {}}))
        pushes = queue.Queue()
        client.register_callback(lambda packet_type, data: pushes.put((packet_type, data)))
        terminal.accepted[0].push({"事件": "成交", "代码": "600000", "数量": 200})
        packet_type, data = pushes.get(timeout=5)
        print("  push through the callback: %s %s" % (packet_type.name, data))
        client.close()
        print("  closed")


def stock_curve(code, start, end):
    """A sample stock's daily closes as (day, value) pairs, the measure engine's curve."""
    from orbisk.mod.stock import lab_api

    closes = lab_api.get_price_stock(code, start, end, fields=["close"])[code]["close"].dropna()
    return closes, [(t.strftime("%Y%m%d"), float(v)) for t, v in closes.items()]


def research_helpers():
    """Query text over two fundamentals tables, a small factor frame cleaned, and the
    stock measure engine measuring a sample stock's 2024 closes against the CSI 300."""
    import numpy as np
    import pandas as pd
    from orbisk.mod.talvo.modules.kdcelery_utils.gauge_util import get_returns_gauge
    from orbisk.mod.talvo.research.normal_query.fundq_tables import StrQuery, income, valuation
    from orbisk.mod.talvo.utils.cleanse import factor_clean

    q = StrQuery(valuation.code, valuation.pe_ratio, income.total_operating_revenue)
    q.filter(valuation.pe_ratio > 5, valuation.pe_ratio < 30, income.total_operating_revenue >= 1e9,
             valuation.code.in_(["600000.XSHG", "000001.XSHE"]), income.statDate == "2024-12-31")
    q.order_by(valuation.market_cap.desc()).limit(10)
    print("  query text:", q)

    rng = np.random.default_rng(7)
    codes = ["%06d.XSHE" % i for i in range(1, 7)]
    frame = pd.DataFrame({"code": codes, "pe": rng.normal(20, 4, 6).round(2), "roe": rng.normal(0.1, 0.03, 6).round(3)},
                         index=pd.Index(codes, name="code"))
    frame.loc[codes[-1], "pe"] = 400.0  # one outlier
    print("  factor frame, then \"median_extremum-standardize\" (the outlier clipped, each column standardized):")
    cleaned = factor_clean(frame, "median_extremum-standardize")
    both = pd.concat([frame[["pe", "roe"]], cleaned[["pe", "roe"]].round(3).add_suffix(" after")], axis=1)
    for line in both.to_string().splitlines():
        print("    " + line)

    engine = get_returns_gauge()
    print("  stock measure engine, CSI 300 for 2024:", engine.load("20240101", "20241231", "000300.XSHG"))
    _, curve = stock_curve("600000.XSHG", "20240101", "20241231")
    ok, measures = engine.batchMeasure(curve)
    print("  600000.XSHG closes as the curve (%d days), five of its %d measures:" % (len(curve), len(measures[None])))
    for key in ("yield", "annual_yield", "max_drawdown", "sharpe_ratio", "beta"):
        print("    %-14s %s" % (key, measures[None][key]))


def result_chart():
    """The result chart of a year: 600000.XSHG's 2024 closes stand for the strategy,
    000300.XSHG for the benchmark; saved as a PNG under this run's home."""
    import warnings

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import pandas as pd
    from orbisk.mod.analyser.plot import plot_result
    from orbisk.mod.talvo.modules.kdcelery_utils.gauge_util import get_returns_gauge
    from orbisk.mod.talvo.utils import paths

    closes, curve = stock_curve("600000.XSHG", "20240101", "20241231")
    index_closes, _ = stock_curve("000300.XSHG", "20240101", "20241231")
    engine = get_returns_gauge()
    engine.load("20240101", "20241231", "000300.XSHG")
    measures = engine.batchMeasure(curve)[1][None]
    names = {"total_returns": "yield", "annualized_returns": "annual_yield", "benchmark_total_returns": "benchmark_yield",
             "benchmark_annualized_returns": "benchmark_annual_yield", "alpha": "alpha", "beta": "beta",
             "sharpe": "sharpe_ratio", "sortino": "sortino", "information_ratio": "information_ratio",
             "volatility": "volatility", "max_drawdown": "max_drawdown", "tracking_error": "tracking_error",
             "downside_risk": "downside_risk"}
    summary = {key: measures[name] for key, name in names.items()}
    summary.update(strategy_file="demo_strategy.py", strategy_name="demo_strategy")
    result = {"summary": summary,
              "portfolio": pd.DataFrame({"unit_net_value": closes / closes.iloc[0], "units": 1e6}),
              "benchmark_portfolio": pd.DataFrame({"unit_net_value": index_closes / index_closes.iloc[0]})}
    folder = paths.get_user_path("charts")
    os.makedirs(folder, exist_ok=True)
    with warnings.catch_warnings():  # the chart labels the ticks its axis chose
        warnings.filterwarnings("ignore", message=".*set_ticklabels")
        plot_result(result, show_windows=False, savefile=folder)
    plt.close("all")
    saved = os.path.join(folder, "demo_strategy.png")
    print("  saved %s (%d bytes)" % (saved, os.path.getsize(saved)))


def broker_apis():
    """The two broker trading APIs against peers on the loopback interface: a margin
    account at the broker terminal, a futures account at its broker's gateway."""
    import tempfile
    from_checkout("tests")
    from gateway_peer import GatewayPeer, SiteService, Stream, broker_xml, protoc_modules, site_reply, trade_api_route
    from platform_peer import ACCOUNTS, Peer
    from terminal_peer import TerminalPeer, margin_account
    import orbisk
    from orbisk.mod.talvo import setting
    from orbisk.mod.talvo.utils import paths
    from orbisk.mod.talvo.utils.tlrpc import APIClient
    from orbisk.mod.tradeapi.api import trade_app
    from orbisk.mod.tradeapi.api.futures_broker import FuturesBroker
    from orbisk.mod.tradeapi.api.margin_broker import MarginBroker
    from orbisk.mod.tradeapi.sdk import futgate_client
    from orbisk.mod.tradeapi.sdk.futgate_client import GatewayClient

    rows = [{"SecurityID": "600000", "Symbol": "浦发银行", "ActualAmt": 2000, "FrozenAmt": 0, "AvailableAmt": 2000,
             "OutMainCntryUIndex": 15100.0, "AvgPx": 7.2, "LastPx": 7.55},
            {"SecurityID": "000001", "Symbol": "平安银行", "ActualAmt": 1000, "FrozenAmt": 100, "AvailableAmt": 900,
             "OutMainCntryUIndex": 11020.0, "AvgPx": 11.5, "LastPx": 11.02, "NetMoney": -480.0}]
    funds = [{"EnableBalance": 52000.5, "MarketValue": 26120.0, "FundAsset": 78120.5, "TotalDebit": 10000.0}]
    with TerminalPeer(margin_account("demo-token", portfolio=funds, positions=rows)) as terminal:
        trade_app.TERMINAL_PORT = terminal.port
        margin = MarginBroker("310001")
        p = margin.portfolio
        print("  margin funds: available %.2f, total %.2f, debt %.2f" % (p.available_cash, p.total_value,
                                                                         p.total_debt))
        for symbol, pos in margin.positions.items():
            print("    %s %s %d at %.2f, pnl %.2f (%.2f%%)" % (symbol, pos.name, pos.amount, pos.cost_basis, pos.pnl,
                                                              100 * pos.profit_rate))
        margin._trader_rpc.close()

    user, auth_code, account, password = "demo-user", b"AC-demo", "8801234", "demo-pw"
    with tempfile.TemporaryDirectory() as tmp:
        platform = Peer()
        setting.ROOT_PATH = tmp
        api = APIClient(base_url=platform.url)
        api.login("alice", ACCOUNTS["alice"])
        platform.routes["trade_api"] = trade_api_route(auth_code, user, orbisk.__version__)
        futgate_client.tl_api = api
        paths.User.user_id = user
        gateway = GatewayPeer(protoc_modules(tmp), {account: (password, 1234567)}, auth_code)
        sites = SiteService()
        sites.broker_list = broker_xml({"qsname": "宏源期货", "qsid": "1021", "wtid": "7"})
        sites.sites["1021"] = site_reply({"电信": [{"ip": "127.0.0.1", "port": gateway.port}]})
        GatewayClient.qs_info_url, GatewayClient.qs_site_url = sites.list_url, sites.site_url
        gateway.trader["insert_order"] = lambda args, meta: (0, "", {"order": {"order_no": "GW-0001"}})
        gateway.trader["query_position"] = lambda args, meta: Stream([
            (0, "", {"instrument_id": "rb2310", "position": 3, "open_volume": 3, "close_volume": 0,
                     "posi_direction": 2, "today_position": 3, "use_margin": 11100.0, "frozen_margin": 0.0,
                     "average_position_cost": 3700.0, "position_profit": 150.0})])
        try:
            futures = FuturesBroker("宏源期货", account, password)
            print("  futures account %s logged in" % futures.account_id)
            print("  dry run:", futures.buy_open("RB2310", 3, 3700, dry_run=True))
            print("  order placed: number %s" % futures.order("RB2310", 3, 3700))
            for symbol, pos in futures.positions.items():
                print("    %s: %d lots (long %d), margin %.2f" % (symbol, pos.amount, pos.long_amount, pos.long_margin))
        finally:
            gateway.close()
            sites.close()
            platform.close()


LIVE_STRATEGY = """
def handle_bar(context, bar_dict):
    held = context.portfolio.positions.get("000001.XSHE")
    if held is None or held.quantity == 0:
        order_shares("000001.XSHE", 500)
    else:
        order_shares("000001.XSHE", -held.quantity)
"""


def liverun_tour():
    """A real-time run as a script starts it (`liverun_trade` inside `RunTime`), on
    a virtual clock: the sample tree's trading day 2020-03-02 from 09:20 to the end
    of its window.  With the "STOCK" "DAILY" targets, one engine session runs at
    each target time still ahead: five that day.  Each session resumes the state
    the previous one persisted; the strategy buys 500 shares when flat and sells
    them when it holds them, so the sessions alternate a buy and a sale, each sent
    to a fake broker that numbers its orders.  Then the run's attributes, trade
    log, statistics and paper snapshot."""
    from types import SimpleNamespace
    from orbisk.mod.liverun import liverun
    from_checkout("tests")
    from liverun_clock import Clock, virtual_pd

    # The service's clock: `now` from here, and sleeping moves it on.
    clock = Clock("2020-03-02 09:20:00")

    class FakeBroker(object):
        """Numbers the orders it gets, as a broker does."""

        def __init__(self):
            self.sessions = []

        def order(self, symbol, amount, price=None):
            self.sessions.append(clock.now)
            number = "B%d" % len(self.sessions)
            print("    session %d at %s: broker order %s %s %+d at %.3f" % (
                len(self.sessions), clock.now.strftime("%H:%M"), number, symbol, amount, price))
            return number

    start, end, targets = liverun.runtime_conf["STOCK"]["DAILY"]
    ahead = [t for t in targets if t > clock.now.strftime("%H:%M:%S")]
    print("  STOCK DAILY targets: %s; from 09:20 the sessions at %s" % (
        ", ".join(t[:5] for t in targets), ", ".join(t[:5] for t in ahead)))
    saved = liverun.pd, liverun.time
    liverun.pd = virtual_pd(clock)
    liverun.time = SimpleNamespace(sleep=clock.sleep)
    try:
        with liverun.RunTime("demo_user"):
            service = liverun.liverun_trade("STOCK", "DAILY", name="demo_realtime", source_code=LIVE_STRATEGY,
                                            capital_base=100000.0, benchmark=None, trade_api=FakeBroker())
        print("  clock at the end: %s" % clock.now)
        print("  __attrs__: %s" % open(service.attrs.path).read())
        print("  trade_logs (each fill bears the day's bar time):")
        with open(os.path.join(service.persist_path, "trade_logs")) as f:
            for number, line in enumerate(f.read().splitlines(), 1):
                row = json.loads(line)
                print("    %d. %s %-4s %+5d %s at %.3f, commission %.2f" % (
                    number, row["dt"], row["operation_type"], row["trade_amount"], row["asset_code"],
                    row["trade_price"], row["commissions"]))
        print("  calcu_symbol_profit().df():")
        print("\n".join("    " + line for line in service.calcu_symbol_profit().df().to_string().splitlines()))
        with snapshot_clock(lambda: clock.now):
            print("  persist.total_asset_value at %s: %.2f" % (clock.now, service.persist.total_asset_value))
    finally:
        liverun.pd, liverun.time = saved


SECTIONS = [
    ("modules and settings", modules_and_settings),
    ("trading calendar", trading_calendar),
    ("trading records", trading_records),
    ("research data", research_tour),
    ("simulation", simulation_tour),
    ("broker terminal", broker_terminal),
    ("run logs and the real-time plug-in", run_logs_tour),
    ("research helpers", research_helpers),
    ("result chart", result_chart),
    ("real-time run", liverun_tour),
    ("broker trading APIs", broker_apis),  # last: it points the settings at its own loopback peers
]


def main():
    print("sample data tree: %s" % sample_tree())
    for number, (title, section) in enumerate(SECTIONS, 1):
        print("\n%d. %s" % (number, title))
        for line in textwrap.wrap(" ".join(section.__doc__.split()), 88):
            print("   " + line)
        section()


if __name__ == "__main__":
    main()
