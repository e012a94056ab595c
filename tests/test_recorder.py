"""The run log recorders through the engine's real user logger: level filter, cap
and its notice, run key, error lines that re-raise, the run-clock stamp, and the
JSON encoder of trade-log rows read back by the standard library."""
import datetime as dt
import decimal
import json
import logging
from types import SimpleNamespace

import pytest

from orbisk.mod.talvo.utils import recorder
from orbisk.mod.talvo.utils.recorder import BacktestLog, Log, LogEncoder, ShowLog, logtime_support
from pellix.environment import Environment

NOTICE = "日志条数超过限制,以下日志省略"


@pytest.fixture
def delivered(caplog):
    """What reaches the engine's normal user logger: (level, message object)."""
    caplog.set_level(logging.DEBUG, logger="pellix.user_normal_log")

    def read():
        return [(r.levelname, r.msg) for r in caplog.records if r.name == "pellix.user_normal_log"]
    return read


@pytest.fixture
def no_environment(monkeypatch):
    monkeypatch.setattr(Environment, "_env", None)


def test_module_objects_and_a_new_recorder():
    assert recorder.__all__ == ["in_log", "log"]
    assert type(recorder.log) is ShowLog and type(recorder.in_log) is BacktestLog
    for cls in (BacktestLog, ShowLog):
        fresh = cls()
        assert vars(fresh) == {"key": b"", "limited": 0, "log_num": 0, "is_limit": True}
        assert fresh.has_error is False and fresh.topic == "Log" and fresh.LOG_LIMIT_NUM == 10000
        assert fresh.LIMIT_MSG == {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    assert not hasattr(recorder.in_log, "warn")
    assert Log.set_tofile.__doc__ == "只有研究平台生效"
    for name, text in (("info", "log.info"), ("error", "log.error")):
        with pytest.raises(NotImplementedError, match=text):
            getattr(Log(), name)("message", 1, k=2)


def test_user_lines_join_their_arguments(delivered, no_environment):
    log = ShowLog()
    log.info("a", 1, None)
    log.info()
    log.warn("w", [1, 2])
    assert delivered() == [("INFO", "a 1 None"), ("INFO", ""), ("WARNING", "w [1, 2]")]
    assert log.log_num == 2


def test_the_cap_gives_its_notice_once_and_spares_warn_and_error(delivered, no_environment):
    log = ShowLog()
    for i in range(10002):
        log.info(i)
    log.warn("still")
    try:
        raise KeyError("handled")
    except KeyError:
        with pytest.raises(KeyError):
            log.error("and this")
    lines = delivered()
    assert len(lines) == 10003
    assert lines[9999] == ("INFO", "9999") and lines[10000] == ("INFO", NOTICE)
    assert lines[-2:] == [("WARNING", "still"), ("ERROR", "and this")]
    assert log.log_num == 10001


def test_a_run_key_silences_and_set_key_restarts_the_count(delivered, no_environment):
    log = ShowLog()
    log.set_key("backtest-1")
    for i in range(10005):
        log.info(i)
    log.warn("w")
    assert delivered() == [] and log.log_num == 10001
    log.set_key("")
    assert log.key == b"" and log.log_num == 0 and log.is_limit is True
    log.info("back")
    assert delivered() == [("INFO", "back")] and log.log_num == 1


@pytest.mark.parametrize("level, is_limit, passing, counted", [
    ("WARN", True, ["WARNING", "ERROR"], 0),
    ("Error", False, ["ERROR"], 0),
    ("info", False, ["INFO", "WARNING", "ERROR"], 0),
    ("ALL", True, ["INFO", "WARNING", "ERROR"], 1),
])
def test_level_filter(delivered, no_environment, level, is_limit, passing, counted):
    log = ShowLog()
    log.set_limited(level, is_limit)
    assert log.is_limit is is_limit
    log.info("i")
    log.warn("w")
    problem = ValueError("x")
    with pytest.raises(ValueError) as caught:      # no run key: the handled error goes on
        try:
            raise problem
        except ValueError:
            log.error("e")
    assert caught.value is problem
    assert [lvl for lvl, _ in delivered()] == passing
    assert log.log_num == counted


def test_set_limited_keeps_the_level_for_other_names_and_refuses_a_non_text():
    log = ShowLog()
    log.set_limited("warn")
    log.set_limited("all")
    assert (log.limited, log.is_limit) == (2, True)
    log.set_limited("nonsense", False)
    assert (log.limited, log.is_limit) == (2, False)
    with pytest.raises(AttributeError):
        log.set_limited(3, True)
    assert (log.limited, log.is_limit) == (2, False)


@pytest.mark.parametrize("key, stored", [("中文", "中文".encode("utf-8")), (b"\xff raw", b"\xff raw"), ("", b"")])
def test_set_key_stores_bytes(key, stored):
    log = BacktestLog()
    log.log_num, log.is_limit = 7, False
    log.set_key(key)
    assert (log.key, log.log_num, log.is_limit) == (stored, 0, True)


def test_set_key_of_a_number_fails_and_keeps_the_old_key(caplog):
    caplog.set_level(logging.ERROR, logger="pellix.system_log")
    log = ShowLog()
    log.set_key("old")
    log.log_num, log.is_limit = 5, False
    with pytest.raises(Exception, match="回测标示编码失败！") as failure:
        log.set_key(12)
    assert type(failure.value) is Exception
    assert (log.key, log.log_num, log.is_limit) == (b"old", 0, True)
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("pellix.system_log", "回测标示编码失败！")]


def test_set_tofile_acts_only_without_a_key(monkeypatch):
    calls = []
    monkeypatch.setattr(recorder, "log_tofile", lambda logger, name: calls.append((logger, name)) or "handler")
    log = ShowLog()
    assert log.set_tofile("out.log") == "handler"
    assert calls == [(recorder.user_normal_log, "out.log")]
    log.set_key("k")
    assert log.set_tofile("other.log") is False and len(calls) == 1


def test_error_lines_re_raise_what_the_caller_handles(delivered, no_environment):
    log = ShowLog()
    with pytest.raises(RuntimeError, match="^No active exception to reraise$"):
        log.error("outside", 1)
    problem = ZeroDivisionError("the handled one")
    with pytest.raises(ZeroDivisionError) as caught:
        try:
            raise problem
        except ZeroDivisionError:
            log.error("inside")
    assert caught.value is problem
    assert delivered() == [("ERROR", "outside 1"), ("ERROR", "inside")]
    assert log.has_error is False and "has_error" not in vars(log)


def test_under_a_run_key_only_the_first_error_line_raises(delivered, no_environment):
    for log in (ShowLog(), BacktestLog()):
        log.set_key("run")
        with pytest.raises(LookupError):
            try:
                raise LookupError("first")
            except LookupError:
                log.error("first")
        assert log.has_error is True
        log.error("second")  # silent, even outside a handler
        log.set_key("")
        assert log.has_error is True
    assert delivered() == []


def test_internal_records_pass_unchanged_and_their_errors_do_not_raise(delivered, no_environment):
    in_log = BacktestLog()
    record = {"tradelogs": [], "progress": 0}
    in_log.info(record, type="TRADE")
    in_log.error("bad", 1, extra=2)
    [(level, message), error] = delivered()
    assert level == "INFO" and message is record
    assert error == ("ERROR", "bad")
    in_log.set_key("run")
    in_log.info({"x": 1})
    assert len(delivered()) == 2
    with pytest.raises(TypeError):
        in_log.info()


def test_recorder_calls_return_none_and_keep_the_stamp_to_themselves(caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger="pellix.user_normal_log")
    monkeypatch.setattr(Environment, "_env", SimpleNamespace(trading_dt=dt.datetime(2021, 1, 5, 10, 37)))
    log, in_log = ShowLog(), BacktestLog()
    assert log.info("a", datetime="explicit") is None
    assert log.warn("b") is None
    assert in_log.info({"k": 1}) is None  # the environment has no calendar_dt: the stamp is None
    assert [(r.msg, r.args) for r in caplog.records] == [("a", ()), ("b", ()), ({"k": 1}, ())]


@pytest.mark.parametrize("env, given, stamp", [
    (None, {}, None),
    (SimpleNamespace(), {}, None),
    (SimpleNamespace(trading_dt="10:37"), {}, "10:37"),
    (SimpleNamespace(trading_dt="10:37"), {"datetime": "mine"}, "mine"),
    (SimpleNamespace(trading_dt="10:37"), {"datetime": None}, None),
])
def test_logtime_support_stamps_the_keywords(monkeypatch, env, given, stamp):
    monkeypatch.setattr(Environment, "_env", env)
    seen = []

    def method(self, *args, **kwargs):
        """A method."""
        seen.append((self, args, kwargs))
        return "dropped"
    wrapped = logtime_support("trading_dt")(method)
    assert (wrapped.__name__, wrapped.__doc__) == ("method", "A method.")
    keywords = dict(given, level=1)
    assert wrapped("self", 1, 2, **keywords) is None
    assert seen == [("self", (1, 2), dict(keywords, datetime=stamp))]
    assert keywords == dict(given, level=1)  # the caller's keywords are copied


@pytest.mark.parametrize("row", [
    {"symbol_ty": "CUSTOM", "order_id": "17", "trade_price": 10.5, "trade_amount": -300, "cost": None,
     "ok": True, "name": "平安银行", "nested": [1, {"a": 2.0}]},
    {},
    {"nan": float("nan"), "inf": float("inf")},
])
def test_log_encoder_writes_plain_rows_as_json_does(row):
    assert json.dumps(row, cls=LogEncoder) == json.dumps(row)


def test_log_encoder_writes_other_values_as_their_text():
    when = dt.datetime(2021, 1, 5, 15, 0)
    row = {"dt": when, "day": dt.date(2021, 1, 5), "money": decimal.Decimal("1.10"), "tags": {7}, "n": 1}
    text = json.dumps(row, cls=LogEncoder)
    assert json.loads(text) == {"dt": "2021-01-05 15:00:00", "day": "2021-01-05", "money": "1.10",
                                "tags": "{7}", "n": 1}
    assert LogEncoder().default(when) == str(when)
