"""The strategy-API helpers: in engine sessions over the sample tree (published by
the engine's `talvo` plug-in, in back-test and in resume mode) and on the engine
stand-in's environment, with the values checked against the standard JSON writer."""
import json
import math

import pytest

from engine_session import engine_tree, generator, sample_root, source, stock_config  # noqa: F401
from orbisk.mod.talvo.api import api_shared
from orbisk.mod.talvo.utils.recorder import ShowLog
from pellix import main
from pellix.api import API_TABLE
from pellix.environment import Environment
from pellix.utils.config import parse_config
from pellix.utils.exception import TLInvalidArgument


class Recorder(object):
    """Stands in for a recorder: keeps each call's arguments."""

    def __init__(self):
        self.calls = []

    def info(self, *args, **kwargs):
        self.calls.append(("info", args, kwargs))


@pytest.fixture
def in_log(monkeypatch):
    fake = Recorder()
    monkeypatch.setattr(api_shared, "in_log", fake)
    return fake.calls


@pytest.fixture
def env(monkeypatch):
    """A current environment of the engine stand-in, in back-test mode."""
    monkeypatch.setattr(Environment, "_env", None)
    made = Environment(parse_config({}))
    yield made
    Environment._env = None


def session(engine_tree, source_code, resume=False):  # noqa: F811
    config = stock_config("2020-03-02", "2020-03-03")
    if resume:
        config["base"].update(resume_mode=True, persist=True)
        config["mod"]["persist_here"] = {"enabled": True, "path": str(engine_tree.tmp / "persist")}
    return main.run(config, source_code=source_code)


def test_published_names_and_wrappers():
    assert api_shared.__all__ == ["enable_profile", "set_benchmark", "record", "record_json"]
    assert api_shared.set_benchmark.__name__ == "set_benchmark" and api_shared.set_benchmark.__doc__ == "设置基准"
    assert api_shared.enable_profile.__name__ == "enable_profile"
    assert api_shared.noop(1, 2, key=3) is None and api_shared.noop() is None


BENCHMARK_STRATEGY = """
def init(context):
    probe.append(set_benchmark("000300.XSHG"))
    probe.append(enable_profile(5))
"""


@pytest.mark.parametrize("resume", [False, True])
def test_set_benchmark_and_enable_profile_in_back_test_and_resume_mode(engine_tree, in_log, monkeypatch, resume):
    probe = []
    monkeypatch.setitem(API_TABLE, "probe", probe)
    quiet = ShowLog()
    quiet.set_limited("info")
    quiet.set_key("no error line raises twice")
    quiet.has_error = True  # error lines of this recorder are silent
    monkeypatch.setattr(api_shared, "log", quiet)
    env = session(engine_tree, BENCHMARK_STRATEGY, resume)
    assert probe == [None, None]
    if resume:
        assert env.config.base.benchmark is None and in_log == []
    else:
        assert env.config.base.benchmark == "000300.XSHG"
        assert in_log == [("info", ("000300.XSHG",), {"type": "BENCHMARK"})]
    assert env.config.extra.enable_profiler is False


@pytest.mark.parametrize("source_code, error, words", [
    ("def init(context):\n    set_benchmark('NOPE.XSHG')\n", TLInvalidArgument, "NOPE.XSHG"),
    ("def handle_bar(context, bar_dict):\n    set_benchmark('000300.XSHG')\n", RuntimeError,
     "You cannot call set_benchmark when executing ON_BAR"),
])
def test_set_benchmark_refused(engine_tree, in_log, source_code, error, words):
    with pytest.raises(error, match=words) as caught:
        session(engine_tree, source_code)
    assert caught.value.__user_exc__ is True
    assert Environment.get_instance().config.base.benchmark is None and in_log == []


@pytest.mark.parametrize("calls, expected", [
    ([{"a": 1}], {"a": 1}),
    ([{"a": 1}, {"a": 2, "b": 3}], {"a": 2, "b": 3}),
    ([{}], {}),
    ([{}, {"x": [1]}, {}], {"x": [1]}),
])
def test_record_merges_into_the_run_values(env, calls, expected):
    for keywords in calls:
        assert api_shared.record(**keywords) is None
    assert env.record_dict == expected
    with pytest.raises(TypeError):
        api_shared.record(1)


def test_record_starts_a_new_mapping_and_needs_a_run(env, monkeypatch):
    published = env.record_dict
    api_shared.record(a=1)
    assert env.record_dict == {"a": 1} and published == {}
    monkeypatch.setattr(Environment, "_env", None)
    assert api_shared.record(b=2) is None
    assert env.record_dict == {"a": 1}


@pytest.mark.parametrize("value", ["中", 1.5, [1, 2], {"k": "v", "n": None}, float("nan"), -float("inf"), True, 7])
def test_record_json_records_the_json_text(env, value):
    api_shared.record_json(v=value, w="x")
    assert env.record_dict == {"v": json.dumps(value), "w": '"x"'}
    back = json.loads(env.record_dict["v"])
    assert back == value or (math.isnan(back) and math.isnan(value))


def test_record_json_of_a_chinese_text_and_of_what_json_refuses(env):
    api_shared.record_json(name="中")
    assert env.record_dict["name"] == '"\\u4e2d"' and len(env.record_dict["name"]) == 8
    with pytest.raises(TypeError):
        api_shared.record_json(fine=1, bad=object())
    assert env.record_dict == {"name": '"\\u4e2d"'}


def test_enable_profile_turns_profiling_on(env):
    assert api_shared.enable_profile() is None
    assert (env.config.extra.enable_profiler, env.config.extra.profiler_functions) == (True, [])
    functions = ["handle_bar"]
    api_shared.enable_profile(functions)
    assert env.config.extra.profiler_functions is functions
    api_shared.enable_profile(func_list=[])
    assert env.config.extra.profiler_functions == []
    # None, the default shown, stands for the left-out list: a new empty one each time.
    api_shared.enable_profile(None)
    first = env.config.extra.profiler_functions
    api_shared.enable_profile()
    assert first == [] and env.config.extra.profiler_functions == [] and env.config.extra.profiler_functions is not first


def test_enable_profile_refuses_a_non_list_through_the_error_line(env, caplog):
    caplog.set_level("ERROR", logger="pellix.user_normal_log")
    recorder = api_shared.log
    recorder.set_key("")
    with pytest.raises(RuntimeError, match="No active exception to reraise"):
        api_shared.enable_profile(("handle_bar",))
    assert [r.getMessage() for r in caplog.records] == ["enable_profile 参数不是 list() 类型"]
    assert env.config.extra.enable_profiler is False


def test_mode_decorators_read_the_flag_at_each_call(env):
    seen = []

    def work(*args, **kwargs):
        """Work."""
        seen.append((args, kwargs))
        return "done"
    in_backtest = api_shared.resume_mode_noeffect(work)
    in_resume = api_shared.backtest_mode_noeffect(work)
    assert (in_resume.__name__, in_resume.__doc__, in_resume.__wrapped__) == ("work", "Work.", work)
    assert in_backtest(1, k=2) == "done" and in_resume(3) is None
    env.config.base.resume_mode = True
    assert in_backtest(4) is None and in_resume(5, k=6) == "done"
    assert seen == [((1,), {"k": 2}), ((5,), {"k": 6})]
