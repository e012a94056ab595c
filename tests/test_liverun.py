"""The real-time run service without engine sessions: the run attributes file, the
persistence directory, the trade log reader, the session table, the entry and the
resume rules, and the trigger loops on a virtual clock with recorded sessions."""
import json
import os
import stat
import threading

import pandas as pd
import pytest

from liverun_clock import OperatorLog, install_clock
from orbisk.mod.liverun import liverun
from orbisk.mod.liverun.liverun import JSONAttrs, LiverunService, RunTime, liverun_trade, runtime_conf
from orbisk.mod.talvo.research import lab_api
from orbisk.mod.talvo.utils import paths

TD = pd.Timedelta


@pytest.fixture
def users(monkeypatch, tmp_path):
    monkeypatch.setattr(paths, "USER_ROOT", str(tmp_path / "users"))
    monkeypatch.setattr(paths.User, "user_id", "alice")
    return tmp_path / "users"


def service(name="alpha", market="STOCK", frequency="DAILY", cls=LiverunService, **kwargs):
    start, end, _ = runtime_conf[market]["MINUTE" if frequency == "MINUTE" else "DAILY"]
    return cls(market, frequency, TD(start), TD(end), name, "source", 10000, None, **kwargs)


# ---------------------------------------------------------------------------
# The run attributes file.

def test_attrs_file_bytes_key_order_and_two_readers(tmp_path):
    path = str(tmp_path / "__attrs__")
    attrs, other = JSONAttrs(path), JSONAttrs(path)
    assert (attrs.exists, attrs.read(), attrs.get("signal_mode", True), attrs.get("x")) == (False, {}, True, None)
    with pytest.raises(KeyError):
        attrs["signal_mode"]
    attrs["signal_mode"] = False
    assert open(path, "rb").read() == b'{"signal_mode": false}'
    other["last_run_dt"] = "2020-03-02 09:31:00"
    attrs["signal_mode"] = True
    attrs["名"] = "策略"
    expected = {"signal_mode": True, "last_run_dt": "2020-03-02 09:31:00", "名": "策略"}
    assert open(path, "rb").read() == json.dumps(expected).encode("ascii")
    assert other.read() == expected and list(other.read()) == list(expected) and other["名"] == "策略"


def test_attrs_update_keeps_permissions_and_drops_into_a_missing_directory(tmp_path):
    path = tmp_path / "__attrs__"
    path.write_text('{"a": 1}')
    os.chmod(path, 0o640)
    JSONAttrs(str(path))["b"] = 2
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640 and json.loads(path.read_text()) == {"a": 1, "b": 2}
    assert [p.name for p in tmp_path.iterdir()] == ["__attrs__"]  # no temporary file left
    gone = JSONAttrs(str(tmp_path / "missing" / "__attrs__"))
    assert gone.__setitem__("signal_mode", True) is None
    assert not (tmp_path / "missing").exists() and gone.read() == {} and gone.get("signal_mode", 7) == 7


@pytest.mark.parametrize("make, error", [
    (lambda p: p.write_text(""), json.JSONDecodeError),
    (lambda p: p.write_text("{not json"), json.JSONDecodeError),
    (lambda p: os.mkfifo(p), OSError),
    (lambda p: p.mkdir(), OSError),
    (lambda p: p.write_bytes(b"{" + b" " * (70 * 1024) + b"}"), OSError),
])
def test_attrs_content_that_is_refused(tmp_path, make, error):
    path = tmp_path / "__attrs__"
    make(path)
    attrs = JSONAttrs(str(path))
    done = []
    reader = threading.Thread(target=lambda: done.append(pytest.raises(error, attrs.read)), daemon=True)
    reader.start()
    reader.join(10)
    assert done, "reading blocked"
    for call in (lambda: attrs.get("x"), lambda: attrs["x"], lambda: attrs.__setitem__("x", 1)):
        with pytest.raises(error):
            call()


# ---------------------------------------------------------------------------
# Construction and the persistence directory.

def test_persist_path_follows_the_current_user_and_stays_below_persist(users):
    alpha = service()
    assert alpha.persist_path == paths.get_user_path(os.path.join("persist", "alpha"))
    assert os.path.isdir(alpha.persist_path) and alpha.attrs.path == os.path.join(alpha.persist_path, "__attrs__")
    with RunTime("bob"):
        assert alpha.persist_path == str(users / "bob" / "persist" / "alpha")
    assert alpha.persist_path == str(users / "bob" / "persist" / "alpha")
    nested = service("group/beta")
    assert nested.persist_path == str(users / "bob" / "persist" / "group" / "beta")
    assert nested.persist is not nested.persist and type(nested.persist).__name__ == "KdPaper"


@pytest.mark.parametrize("name", ["../other", "/tmp/abs", "a/../../other", "a/..", ""])
def test_names_leading_out_of_persist_are_refused_before_anything_is_made(users, name):
    with pytest.raises(ValueError):
        service(name)
    assert not (users / "alice" / "other").exists()
    assert not list((users / "alice" / "persist").glob("*")) if (users / "alice" / "persist").exists() else True


def test_signal_mode_is_kept_from_the_first_construction(users):
    first = service(signal_mode=False)
    attrs = first.attrs.path
    assert json.load(open(attrs)) == {"signal_mode": False} and first.signal_mode is False
    with pytest.raises(AssertionError, match="^该策略原signal_mode与传入不匹配$"):
        service(signal_mode=True)
    with pytest.raises(AssertionError, match="该策略原signal_mode与传入不匹配"):
        service(signal_mode=0)
    assert json.load(open(attrs)) == {"signal_mode": False}
    with open(attrs, "w") as f:
        f.write('{"last_run_dt": "2020-03-02 09:31:00"}')
    with pytest.raises(AssertionError):
        service(signal_mode=False)
    again = service()
    assert json.load(open(attrs)) == {"last_run_dt": "2020-03-02 09:31:00", "signal_mode": True}
    assert again.last_run_dt == pd.Timestamp("2020-03-02 09:31:00")
    with open(attrs, "w") as f:
        f.write("")
    with pytest.raises(json.JSONDecodeError):
        service()
    with pytest.raises(json.JSONDecodeError):
        again.last_run_dt


# ---------------------------------------------------------------------------
# The trade log reader.

def log_line(dt, n, **more):
    return json.dumps(dict({"symbol_ty": "CUSTOM", "dt": dt, "order_id": str(n), "cost": None}, **more)) + "\n"


@pytest.fixture
def logged(users):
    alpha = service()
    rows = [log_line("2020-03-03 10:00:00", 1), log_line("2020-03-02", 2, symbol_ty="INIT"),
            log_line("2020-03-02", 3, symbol_ty="INIT"), log_line("2020-03-02 15:00:00", 4),
            log_line("2020-03-03 10:00:01", 5, cost=1.5)]
    with open(os.path.join(alpha.persist_path, "trade_logs"), "w") as f:
        f.write("".join(rows))
    return alpha


@pytest.mark.parametrize("start, end, ids", [
    (None, None, ["2", "3", "4", "1", "5"]),
    ("", "", ["2", "3", "4", "1", "5"]),
    ("2020-03-02 15:00:00", "2020-03-03 10:00:00", ["4", "1"]),
    ("2020-03-02 15:00:01", "2020-03-03 09:59:59", []),
    (None, "2020-03-03", ["2", "3", "4"]),
    (pd.Timestamp("2020-03-03 10:00:01"), None, ["5"]),
])
def test_trade_log_rows_in_time_order_within_inclusive_bounds(logged, start, end, ids):
    rows = logged.get_tradelogs(start, end)
    assert [r["order_id"] for r in rows] == ids
    assert all(type(r["dt"]) is pd.Timestamp for r in rows)
    for r in rows:
        assert list(r) == ["symbol_ty", "dt", "order_id", "cost"]
    if "5" in ids:
        assert rows[ids.index("5")]["cost"] == 1.5 and all(r["cost"] is None for r in rows if r["order_id"] != "5")


@pytest.mark.parametrize("content, error, match", [
    (None, FileNotFoundError, "trade_logs"),
    (log_line("2020-03-02", 1) + "not json\n", json.JSONDecodeError, "Expecting value: line 1 column 1"),
    (log_line("2020-03-02", 1) + "\n", json.JSONDecodeError, "Expecting value"),
    (log_line("2020-03-02", 1) + '{"a": 1}\n', KeyError, "dt"),
    (log_line("someday", 1), ValueError, "someday"),
    (log_line("2020-03-02", 1) + log_line("2020-03-02", 2, pad="x" * 70000), ValueError, "line 2 is longer"),
    # Lines that are no values alone, though as one array they would read as three rows.
    ('{"dt": "2020-03-02"}, {"dt": "2020-03-03"}\n{"dt": "2020-03-04", "x": [0\n1]}\n', json.JSONDecodeError,
     "Extra data: line 1 column 21"),
])
def test_trade_log_failures(users, content, error, match):
    alpha = service()
    if content is not None:
        with open(os.path.join(alpha.persist_path, "trade_logs"), "w") as f:
            f.write(content)
    with pytest.raises(error, match=match):
        alpha.get_tradelogs()


def test_trade_log_lines_end_as_a_text_mode_read_ends_them(users):
    alpha = service()
    path = os.path.join(alpha.persist_path, "trade_logs")
    content = log_line("2020-03-02", 1)[:-1] + "\r" + log_line("2020-03-03", 2)[:-1] + "\r\n" + log_line("2020-03-04", 3)
    with open(path, "w", newline="") as f:
        f.write(content)
    with open(path) as f:
        expected = [json.loads(line) for line in f]
    rows = alpha.get_tradelogs()
    assert [r["order_id"] for r in rows] == [e["order_id"] for e in expected] == ["1", "2", "3"]


def test_trade_log_empty_fifo_and_a_bad_bound(users):
    alpha = service()
    path = os.path.join(alpha.persist_path, "trade_logs")
    open(path, "w").close()
    assert alpha.get_tradelogs() == []
    with pytest.raises(ValueError):
        alpha.get_tradelogs("not a time")
    os.remove(path)
    os.mkfifo(path)
    with pytest.raises(OSError):
        alpha.get_tradelogs()


def test_trade_log_times_without_nanoseconds_are_ordered_and_bounded(users):
    # Before 1677 or after 2262 pandas keeps a time in a coarser unit: such
    # rows read, sort and meet the bounds as pandas compares them.
    alpha = service()
    with open(os.path.join(alpha.persist_path, "trade_logs"), "w") as f:
        f.write(log_line("2020-03-02", 1) + log_line("3000-01-01", 2) + log_line("1010-03-02", 3))
    rows = alpha.get_tradelogs()
    assert [r["order_id"] for r in rows] == ["3", "1", "2"]
    assert [r["dt"] for r in rows] == [pd.Timestamp("1010-03-02"), pd.Timestamp("2020-03-02"),
                                       pd.Timestamp("3000-01-01")]
    assert [r["order_id"] for r in alpha.get_tradelogs("1900-01-01", "2100-01-01")] == ["1"]
    assert [r["order_id"] for r in alpha.get_tradelogs("1000-01-01", "2999-12-31")] == ["3", "1"]


def test_statistics_read_the_services_own_log(users):
    alpha = service()
    with open(os.path.join(alpha.persist_path, "trade_logs"), "w") as f:
        f.write(log_line("2020-03-02 15:00:00", 1, asset_code="A", trade_amount=-100, trade_value=-1200,
                         commissions=5, cost=1.2)
                + log_line("2020-03-02", 0, symbol_ty="INIT", asset_code="A", trade_amount=100, trade_value=1100,
                           commissions=0))
    folded = alpha.calcu_symbol_profit(False)
    assert folded.capital_asset == 11100 and list(folded.df()["盈亏"]) == [0]
    curve = alpha.calcu_symbol_profit().df()
    assert list(curve["时间"]) == [pd.Timestamp("2020-03-02"), pd.Timestamp("2020-03-02 15:00")]
    assert list(curve["总盈亏"]) == [0, pytest.approx(1200 - 1100 - 5 - 1.2)]


# ---------------------------------------------------------------------------
# The session table and the entry.

def test_session_table():
    assert {m: sorted(rows) for m, rows in runtime_conf.items()} == {
        "STOCK": ["DAILY", "MINUTE"], "FUTURES": ["DAILY", "MINUTE"], "STKFUS": ["DAILY", "MINUTE"], "FUND": ["DAILY"]}
    assert runtime_conf["STOCK"]["DAILY"] == ("04:00:00", "15:30:00", [
        "04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00", "15:30:00"])
    assert runtime_conf["FUTURES"]["DAILY"] == runtime_conf["STKFUS"]["DAILY"]
    assert runtime_conf["FUTURES"]["DAILY"][2][-2:] == ["20:30:00", "21:01:00"]
    assert runtime_conf["FUND"]["DAILY"] == ("09:00:00", "15:30:00", ["09:00:00", "09:31:00", "15:15:00", "15:30:00"])
    for market, rows in runtime_conf.items():
        start, end, targets = rows["DAILY"]
        assert (targets[0], targets[-1]) == (start, end) and targets == sorted(targets)
        assert rows.get("MINUTE", (None, None, []))[2] == []


class Started(LiverunService):
    calls = []

    def start(self, target_time, recover_dt=False):
        Started.calls.append((self, target_time, recover_dt))
        return self


@pytest.mark.parametrize("args, kwargs, error, key", [
    (("stock",), {}, KeyError, "stock"),
    (("STOCK", "TICK"), {}, KeyError, "TICK"),
    (("FUND", "MINUTE"), {}, KeyError, "MINUTE"),
    ((), {"start_time": 1}, TypeError, "start_time"),
    ((), {"colour": "red"}, TypeError, "colour"),
    ((), {"name": "alpha"}, TypeError, "source_code"),
    (("STOCK", "DAILY", False, False, "x"), {}, TypeError, "positional"),
])
def test_entry_refuses_before_anything_is_written(users, monkeypatch, args, kwargs, error, key):
    monkeypatch.setattr(liverun, "LiverunService", Started)
    with pytest.raises(error, match=key):
        liverun_trade(*args, **kwargs)
    assert not users.exists() or not list(users.rglob("__attrs__"))


@pytest.mark.parametrize("table, args, message", [
    (None, ("STOCK", "daily"), "frequency 'daily' is not in runtime_conf['STOCK']: give one of 'DAILY', 'MINUTE'"),
    (None, ("stock", "DAILY"),
     "stock_market 'stock' is not in runtime_conf: give one of 'STOCK', 'FUTURES', 'STKFUS', 'FUND'"),
    (None, ("FUND", "MINUTE"), "frequency 'MINUTE' is not in runtime_conf['FUND']: give one of 'DAILY'"),
    # A table the caller put in place is the one the error lists.
    ({"BOND": {"DAILY": ("09:00:00", "15:00:00", [])}}, ("STOCK",),
     "stock_market 'STOCK' is not in runtime_conf: give one of 'BOND'"),
])
def test_an_unknown_market_or_frequency_says_what_there_is(users, monkeypatch, table, args, message):
    monkeypatch.setattr(liverun, "LiverunService", Started)
    if table is not None:
        monkeypatch.setattr(liverun, "runtime_conf", table)
    with pytest.raises(KeyError) as failed:
        liverun_trade(*args)
    assert failed.value.args == (message,)


@pytest.mark.parametrize("market, frequency, count", [
    ("STOCK", "DAILY", 8), ("FUTURES", "DAILY", 11), ("STKFUS", "DAILY", 11), ("FUND", "DAILY", 4),
    ("STOCK", "MINUTE", 0), ("FUTURES", "MINUTE", 0),
])
def test_entry_builds_the_service_and_starts_it(users, monkeypatch, market, frequency, count):
    monkeypatch.setattr(liverun, "LiverunService", Started)
    monkeypatch.setattr(Started, "calls", [])
    point = object()
    made = liverun_trade(market, frequency, recover_dt=point, name="alpha", source_code="s", capital_base=5,
                         benchmark=None, signal_mode=False)
    ((started, targets, recover_dt),) = Started.calls
    assert started is made and recover_dt is point
    assert len(targets) == count and targets == sorted(targets) and all(type(t) is pd.Timedelta for t in targets)
    row = runtime_conf[market][frequency]
    assert (made.start_time, made.end_time) == (TD(row[0]), TD(row[1]))
    assert (made.stock_market, made.frequency, made.capital_base, made.signal_mode) == (market, frequency, 5, False)


def test_dry_run_builds_but_does_not_start(users, monkeypatch):
    monkeypatch.setattr(liverun, "LiverunService", Started)
    monkeypatch.setattr(Started, "calls", [])
    made = liverun_trade(dry_run=True, recover_dt="not a time", name="alpha", source_code="s", capital_base=5,
                         benchmark="000300.XSHG")
    assert Started.calls == [] and os.path.isdir(made.persist_path)
    assert json.load(open(made.attrs.path)) == {"signal_mode": True}
    assert (made.stock_market, made.frequency, made.benchmark, made.trade_api) == ("STOCK", "DAILY", "000300.XSHG", None)


# ---------------------------------------------------------------------------
# Resume rules and the trigger loops on a virtual clock.

class Recorded(LiverunService):
    """Sessions recorded with the clock at their start; `took` advances the clock
    while a session runs, `fail_at` makes one fail."""
    clock, took, fail_at = None, {}, None

    def run_one(self, dt, backtest):
        self.sessions.append((dt, Recorded.clock.now, backtest["non_init"]))
        if dt == Recorded.fail_at:
            raise RuntimeError("session failed")
        if dt in Recorded.took:
            Recorded.clock.advance(**Recorded.took[dt])


@pytest.fixture
def run(users, monkeypatch):
    days = pd.bdate_range("2020-02-03", "2020-03-31")
    monkeypatch.setattr(lab_api, "get_all_trade_days", lambda: days)
    log = OperatorLog()
    monkeypatch.setattr(liverun, "basic_system_log", log)

    def make(now, frequency="DAILY", market="STOCK"):
        clock = install_clock(monkeypatch, liverun, now)
        monkeypatch.setattr(Recorded, "clock", clock)
        monkeypatch.setattr(Recorded, "took", {})
        made = service(market=market, frequency=frequency, cls=Recorded)
        made.sessions, made.log, made.clock = [], log, clock
        return made
    return make


def at(day, *times):
    return [pd.Timestamp(day + " " + t) for t in times]


def minutes(first, last):
    return list(pd.date_range(first, last, freq="min"))


def targets(market="STOCK"):
    return [TD(t) for t in runtime_conf[market]["DAILY"][2]]


def test_minute_loop_from_a_late_start(run):
    svc = run("2020-03-02 10:37:45", "MINUTE")
    assert svc.run("now") is False
    dts = [s[0] for s in svc.sessions]
    assert dts == minutes("2020-03-02 10:37", "2020-03-02 15:30")
    # The first one at once, each later one when its minute has come.
    assert [s[1] for s in svc.sessions] == [pd.Timestamp("2020-03-02 10:37:45")] + dts[1:]
    assert svc.clock.now == pd.Timestamp("2020-03-02 15:31:00")
    assert svc.log.lines == [("info", "start listen liverun service.", None)]
    assert [s[2] for s in svc.sessions[:2]] == [True, False]
    assert svc.last_run_dt == pd.Timestamp("2020-03-02 15:30:00")


def test_daily_targets_from_nine_oh_five(run):
    svc = run("2020-03-02 09:05:00")
    assert svc.run_target(targets(), "now") is False
    assert [s[0] for s in svc.sessions] == at("2020-03-02", "09:26", "09:30", "09:31", "15:15", "15:30")
    assert [s[1] for s in svc.sessions] == [s[0] for s in svc.sessions]
    assert svc.clock.now == pd.Timestamp("2020-03-02 15:31:00")


def test_before_the_window_opens_the_loop_polls_each_second(run):
    svc = run("2020-03-02 03:59:58.5", "MINUTE")
    svc.run_target([TD("04:00:00"), TD("04:00:30"), TD("15:30:00"), TD("16:00:00")], "now")
    assert svc.clock.sleeps[:2] == [1, 1]
    assert [s[0] for s in svc.sessions] == at("2020-03-02", "04:00", "15:30")
    assert svc.sessions[0][1] == pd.Timestamp("2020-03-02 04:00:00.5")


def test_resume_two_trading_days_back_catches_up_then_follows_the_clock(run):
    svc = run("2020-03-03 10:00:20")  # Tuesday; Friday the 28th is two trading days back
    svc.run_target(targets(), pd.Timestamp("2020-02-28 14:00:00"))
    dts = [s[0] for s in svc.sessions]
    daily = runtime_conf["STOCK"]["DAILY"][2]
    assert dts == (at("2020-02-28", "15:15", "15:30") + at("2020-03-02", *daily)
                   + at("2020-03-03", *daily))
    caught_up = [s for s in svc.sessions if s[0] < pd.Timestamp("2020-03-03 10:00")]
    assert {s[1] for s in caught_up} == {pd.Timestamp("2020-03-03 10:00:20")}
    assert [s[1] for s in svc.sessions[-2:]] == at("2020-03-03", "15:15", "15:30")


@pytest.mark.parametrize("now, point", [
    ("2020-03-07 11:00:00", "now"),                           # a Saturday
    ("2020-03-02 11:00:00", pd.Timestamp("2020-03-03 09:00")),  # tomorrow
])
def test_no_session_on_a_non_trading_today_or_a_future_resume_point(run, now, point):
    svc = run(now, "MINUTE")
    assert svc.run(point) is False
    assert svc.sessions == [] and svc.clock.sleeps == []
    assert svc.log.lines == [("info", "start listen liverun service.", None)]


def test_a_resume_point_after_its_window_gives_nothing_that_day(run):
    svc = run("2020-03-03 04:00:10", "MINUTE")
    svc.run(pd.Timestamp("2020-03-02 16:00:00"))
    assert svc.sessions[0][0] == pd.Timestamp("2020-03-03 04:00:00")


def test_a_three_minute_session_is_caught_up_without_skipping(run):
    svc = run("2020-03-02 15:20:00", "MINUTE")
    Recorded.took = {pd.Timestamp("2020-03-02 15:22:00"): {"minutes": 3, "seconds": 10}}
    svc.run("now")
    dts = [s[0] for s in svc.sessions]
    assert dts == minutes("2020-03-02 15:20", "2020-03-02 15:30")
    late = pd.Timestamp("2020-03-02 15:25:10")
    assert [s[1] for s in svc.sessions[3:6]] == [late] * 3
    assert svc.sessions[6][1] == pd.Timestamp("2020-03-02 15:26:00")


def test_a_failing_session_ends_the_loop(run):
    svc = run("2020-03-02 15:20:00", "MINUTE")
    Recorded.fail_at = pd.Timestamp("2020-03-02 15:22:00")
    try:
        with pytest.raises(RuntimeError, match="session failed"):
            svc.run("now")
    finally:
        Recorded.fail_at = None
    assert svc.sessions[-1][0] == pd.Timestamp("2020-03-02 15:22:00") and len(svc.sessions) == 3
    assert svc.last_run_dt == pd.Timestamp("2020-03-02 15:22:00")


class Handed(Recorded):
    def run(self, recover_dt):
        self.handed = ("run", recover_dt)
        return False

    def run_target(self, target_time, recover_dt):
        self.handed = ("run_target", recover_dt)
        return False


@pytest.mark.parametrize("stored, recover_dt, handed", [
    (None, True, "now"),
    ("2020-03-01 15:15:00", True, pd.Timestamp("2020-03-01 15:16:00")),
    ("2020-03-01 15:15:00", False, "now"),
    (None, "2020-02-28 14:00:00", pd.Timestamp("2020-02-28 14:00:00")),
    (None, 1, pd.Timestamp(1)),
])
def test_start_resolves_the_resume_point(run, monkeypatch, stored, recover_dt, handed):
    svc = run("2020-03-02 12:00:00")
    svc.__class__ = Handed
    if stored:
        svc.attrs["last_run_dt"] = stored
    for target_time, kind in (([], "run"), (targets(), "run_target")):
        assert svc.start(target_time, recover_dt) is svc
        assert svc.handed == (kind, handed) and svc.sessions == []


@pytest.mark.parametrize("recover_dt, error", [(None, ValueError), ("", ValueError), ("garbage", ValueError)])
def test_start_refuses_a_point_that_names_no_time(run, recover_dt, error):
    svc = run("2020-03-02 12:00:00")
    svc.__class__ = Handed
    with pytest.raises(error):
        svc.start(targets(), recover_dt)
    assert not hasattr(svc, "handed") and svc.last_run_dt is None


@pytest.mark.parametrize("now, frequency, market, stored, took, replayed", [
    ("2020-03-02 09:00:30", "DAILY", "STOCK", "2020-02-28 15:30:00", {}, ["04:00", "09:00"]),
    ("2020-03-02 09:00:30", "DAILY", "STOCK", None, {"09:00": {"seconds": 40}}, ["04:00", "09:00", "09:01"]),
    ("2020-03-02 12:00:00", "MINUTE", "STOCK", None, {}, ["04:00", "09:00", "09:01", "09:26"]),
    ("2020-03-02 12:00:00", "DAILY", "FUTURES", None, {}, ["04:00", "08:30", "09:00", "09:01", "09:26"]),
    ("2020-03-02 12:00:00", "DAILY", "FUND", None, {}, ["09:00"]),
    ("2020-03-07 12:00:00", "DAILY", "STOCK", None, {}, ["04:00", "09:00", "09:01", "09:26"]),  # Saturday
    ("2020-03-02 12:00:00", "DAILY", "STOCK", "2020-03-02 00:00:00", {}, []),
])
def test_today_replays_the_mornings_daily_targets(run, now, frequency, market, stored, took, replayed):
    svc = run(now, frequency, market)
    svc.__class__ = Handed
    if stored:
        svc.attrs["last_run_dt"] = stored
    Recorded.took = {pd.Timestamp(now[:10] + " " + t): d for t, d in took.items()}
    assert svc.start([], "today") is svc
    assert [s[0] for s in svc.sessions] == at(now[:10], *replayed)
    assert svc.handed == ("run", "now")


# ---------------------------------------------------------------------------
# Acting for a user.

def test_runtime_switches_user_and_directory(users, tmp_path, monkeypatch):
    monkeypatch.setattr(liverun, "WORK_DIR", str(tmp_path))
    monkeypatch.setattr("sys.path", [p for p in __import__("sys").path if p != ""])
    third = tmp_path / "third"
    third.mkdir()
    monkeypatch.chdir(third)
    outer = RunTime("carol")
    assert paths.get_user_id() == "carol"
    with outer as value:
        assert value is None and os.getcwd() == str(users / "carol")
        with RunTime("dave"):
            assert os.getcwd() == str(users / "dave")
        assert os.getcwd() == str(tmp_path) and paths.get_user_id() == "dave"
    with pytest.raises(ZeroDivisionError):
        with RunTime("erin"):
            1 / 0
    assert os.getcwd() == str(tmp_path)
    import sys
    assert sys.path[0] == "" and sys.path.count("") == 1


# ---------------------------------------------------------------------------
# The sample run (`python -m orbisk.mod.liverun`), its steps recorded.

class Steps(object):
    def __init__(self, fail=None):
        self.seen, self.fail = [], fail
        steps = self

        class Paper(object):
            total_asset_value = 10003.5

        class Service(object):
            persist = Paper()

        class Context(object):
            def __init__(self, user_id):
                steps.seen.append(("RunTime", user_id))

            def __enter__(self):
                steps.seen.append(("enter",))

            def __exit__(self, *args):
                steps.seen.append(("exit", args[0]))

        def trade(*args, **kwargs):
            steps.seen.append(("liverun_trade", args, kwargs))
            if steps.fail:
                raise steps.fail
            return Service()

        self.RunTime, self.liverun_trade = Context, trade


@pytest.mark.parametrize("fail", [None, KeyError("MINUTE")])
def test_the_sample_run_takes_the_modules_names_at_the_call(monkeypatch, capsys, fail):
    steps = Steps(fail)
    monkeypatch.setattr(liverun, "RunTime", steps.RunTime)
    monkeypatch.setattr(liverun, "liverun_trade", steps.liverun_trade)
    monkeypatch.delattr(liverun, "source_code", raising=False)
    if fail:
        with pytest.raises(KeyError, match="MINUTE"):
            liverun.run_sample_strategy()
    else:
        assert liverun.run_sample_strategy() is None
    code = liverun.source_code
    assert steps.seen == [
        ("RunTime", steps.seen[0][1]), ("enter",),
        ("liverun_trade", ("STOCK", "MINUTE"), {"name": "测试策略", "source_code": code, "capital_base": 10000,
                                                "benchmark": None, "signal_mode": True}),
        ("exit", type(fail) if fail else None)]
    assert isinstance(steps.seen[0][1], str) and steps.seen[0][1]
    assert capsys.readouterr().out == ("" if fail else "10003.5\n")
    # The sample strategy: init prints 5555, handle_bar orders 100 shares and says so.
    calls = []
    namespace = {"order_shares": lambda *args: calls.append(args), "print": lambda *args: calls.append(args)}
    exec(compile(code, "strategy.py", "exec"), namespace)
    namespace["init"](None)
    namespace["handle_bar"](None, None)
    assert calls == [(5555,), ("000001.SZ", 100), ("实盘handle_bar运行",)]
    with pytest.raises(TypeError):
        liverun.run_sample_strategy(1)


class Unprintable(object):
    def __str__(self):
        raise UnicodeError("no text for this name")

    __format__ = object.__format__


@pytest.mark.parametrize("step", ["run_one", "get_task_async"])
def test_a_value_without_text_fails_with_its_own_error(users, monkeypatch, step):
    log = OperatorLog()
    monkeypatch.setattr(liverun, "basic_system_log", log)
    svc = service()
    with pytest.raises(UnicodeError, match="no text for this name"):
        if step == "run_one":
            svc.run_one(pd.Timestamp("2020-03-02 09:31:00"), {"_id": Unprintable(), "user_id": "alice",
                                                               "non_init": True})
        else:
            svc.get_task_async(Unprintable())
    assert log.lines == [] and svc.attrs.read() == {"signal_mode": True}
