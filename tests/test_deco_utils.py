"""Attribute descriptors and decorators of deco_utils, on Python and C++ classes."""
import functools
import gc
import inspect
import logging
import os
import sys
import time
import weakref

import cachetools
import numpy as np
import pandas as pd
import pytest

from orbisk.mod.talvo.utils import deco_utils
from orbisk.mod.talvo.utils.deco_utils import (
    GLOBAL_CACHE, ActiveDescriptor, activedictval, classlazyval, classttllazyval, copy_val,
    global_cache, lazy_property, lazyval, retry, retry_on_result, ttllazyval)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "pybridge"))
import deco_probe  # noqa: E402


class Clock:
    def __init__(self):
        self.now = 1_700_000_000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    """The wall clock that ttllazyval reads, under the test's control."""
    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


@pytest.fixture
def sleeps(monkeypatch):
    """Pauses taken by the retry decorators, recorded instead of slept."""
    taken = []
    monkeypatch.setattr(time, "sleep", taken.append)
    return taken


class Logger:
    def __init__(self):
        self.texts = []

    def warn(self, text):
        self.texts.append(text)


# The same attributes on a Python class and on a pybind11 class (deco_probe.Source).
class PySource:
    def __init__(self):
        self.version = 0
        self.table_calls = self.frozen_calls = self.instrument_calls = 0
        self.mapping_calls = self.flaky_calls = 0
        self.data = {}

    def put(self, key, value):
        self.data[key] = value

    @lazy_property
    def table(self):
        self.table_calls += 1
        return [self.version]

    @lazyval
    def frozen(self):
        self.frozen_calls += 1
        return (self.version,)

    @ttllazyval(10)
    def instruments(self):
        self.instrument_calls += 1
        return (self.version,)

    @classlazyval
    def kind(cls):
        return cls.__name__

    @activedictval
    def mapping(self):
        self.mapping_calls += 1
        return dict(self.data)

    @retry(ValueError, tries=3, delay=0)
    def flaky(self, x):
        self.flaky_calls += 1
        if self.flaky_calls < 3:
            raise ValueError("flaky %d" % self.flaky_calls)
        return x * 2


@pytest.fixture(params=[PySource, deco_probe.Source], ids=["python", "c++"])
def source_cls(request):
    return request.param


# --- on both kinds of class ------------------------------------------------------------

def test_lazy_property_computes_once_and_stores_on_the_instance(source_cls):
    s = source_cls()
    first = s.table
    assert s.table is first and s.table_calls == 1 and vars(s)["table"] is first
    s.version = 5
    del s.table
    assert s.table == [5] and s.table_calls == 2
    other = source_cls()
    assert other.table == [0] and other.table_calls == 1
    assert isinstance(source_cls.table, lazy_property)


def test_lazyval_is_read_only_memo_weakly_keyed_by_instance(source_cls):
    s = source_cls()
    assert s.frozen is s.frozen and s.frozen_calls == 1
    with pytest.raises(AttributeError, match=r"^Can't set read-only attribute\.$"):
        s.frozen = (9,)
    assert s.frozen == (0,) and s.frozen_calls == 1
    memo = source_cls.frozen._cache
    assert isinstance(memo, weakref.WeakKeyDictionary) and len(memo) == 1
    del s
    gc.collect()
    assert len(memo) == 0


def class_made_in_a_function(descriptor):
    """A class of its own per call, whose remembered value refers to its class:
    class -> descriptor -> memo -> value -> class, garbage once the call ends."""
    def make():
        class Holder(object):
            @descriptor
            def value(owner):
                return [type(owner) if isinstance(owner, Holder) else owner]
        holder = Holder()
        holder.value
        Holder.value  # the class variants remember a value for the class too
        return holder
    return make


def instance_in_a_cycle():
    class Node(object):
        @lazyval
        def frozen(self):
            return (1,)

        @ttllazyval(10)
        def fresh(self):
            return (2,)

        @activedictval
        def live(self):
            return {"n": 1}
    node = Node()
    node.frozen, node.fresh
    node.me, node.view = node, node.live  # node -> node, node -> view -> node
    return node


def descriptor_in_a_cycle():
    d = lazyval(lambda self: 1)
    d.me = d
    return d


def probe_in_a_cycle():
    s = deco_probe.Source()
    s.frozen, s.instruments
    s.me, s.view = s, s.mapping
    return s


@pytest.mark.parametrize("make", [
    class_made_in_a_function(lazyval), class_made_in_a_function(ttllazyval(60)),
    class_made_in_a_function(classlazyval), class_made_in_a_function(classttllazyval(60)),
    class_made_in_a_function(lazy_property), class_made_in_a_function(activedictval),
    instance_in_a_cycle, descriptor_in_a_cycle, probe_in_a_cycle,
], ids=["lazyval", "ttllazyval", "classlazyval", "classttllazyval", "lazy_property", "activedictval",
        "instance", "descriptor", "c++ instance"])
def test_cycles_through_the_descriptors_are_collected(make):
    # The compiled descriptors show the collector every reference they hold.
    gc.collect()
    refs = []
    for _ in range(2000):
        obj = make()
        refs.append(weakref.ref(obj))
        del obj
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_ttllazyval_recomputes_after_its_time_to_live(source_cls, clock):
    s = source_cls()
    assert s.instruments == (0,)
    s.version = 1
    clock.now += 10
    assert s.instruments == (0,) and s.instrument_calls == 1
    clock.now += 0.001
    assert s.instruments == (1,) and s.instrument_calls == 2


def test_classlazyval_computes_with_the_class(source_cls):
    assert source_cls.kind == source_cls().kind == source_cls.__name__


def test_activedictval_view_reads_live_data(source_cls):
    s = source_cls()
    s.put("a", 1)
    view = s.mapping
    assert isinstance(view, ActiveDescriptor) or type(view) is ActiveDescriptor
    assert view.get("a") == 1 and s.mapping_calls == 1
    s.put("b", 2)
    assert view.get("b") == 2 and view["a"] == 1 and s.mapping_calls == 3
    with pytest.raises(KeyError):
        view["zzz"]


def test_retry_wraps_methods_of_both_kinds_of_class(source_cls, sleeps):
    s = source_cls()
    assert s.flaky(4) == 8 and s.flaky_calls == 3 and sleeps == [0, 0]


# --- lazy_property ----------------------------------------------------------------------

@pytest.mark.parametrize("decorator", [lazy_property, functools.cached_property])
def test_lazy_property_behaves_like_cached_property(decorator):
    calls = []

    class Holder:
        @decorator
        def value(self):
            calls.append(self)
            return object()

    a, b = Holder(), Holder()
    first = a.value
    assert a.value is first and calls == [a]
    assert b.value is not first and calls == [a, b]
    a.value = "set"
    assert a.value == "set" and len(calls) == 2
    del a.value
    assert a.value is not first and len(calls) == 3
    assert isinstance(Holder.value, decorator)


def test_lazy_property_stores_under_the_function_name():
    calls = []

    def stored(self):
        calls.append(1)
        return len(calls)

    class Holder:
        alias = lazy_property(stored)

    h = Holder()
    assert (h.alias, h.alias, h.stored) == (1, 2, 2)


def test_lazy_property_goes_through_the_class_setattr():
    class Holder:
        def __setattr__(self, name, value):
            object.__setattr__(self, name, ("stored", value))

        @lazy_property
        def value(self):
            return 1

    h = Holder()
    assert h.value == 1 and h.value == ("stored", 1)


def test_lazy_property_on_an_instance_without_dict_recomputes_and_fails():
    calls = []

    class Slotted:
        __slots__ = ()

        @lazy_property
        def value(self):
            calls.append(1)
            return 1

    for n in (1, 2):
        with pytest.raises(AttributeError):
            Slotted().value
        assert len(calls) == n


def test_lazy_property_needs_an_instance_dict_on_cpp_classes():
    with pytest.raises(TypeError, match="dynamic_attr"):
        deco_probe.lazy_property_on_plain()


# --- lazyval family ---------------------------------------------------------------------

def test_lazyval_read_through_class_and_item_deletion():
    calls = []

    class Holder:
        @lazyval
        def value(self):
            calls.append(1)
            return len(calls)

    h = Holder()
    assert Holder.value is Holder.__dict__["value"]
    assert h.value == 1
    del Holder.value[h]
    assert h.value == 2
    with pytest.raises(KeyError):
        del Holder.value[Holder()]
    with pytest.raises(AttributeError):
        del h.value


@pytest.mark.parametrize("make, context", [
    (lambda f: lazyval(f), KeyError),
    (lambda f: ttllazyval(5)(f), None),
])
def test_failed_computation_is_not_remembered(make, context, clock):
    outcomes = [ValueError("first"), "second"]

    def compute(self):
        outcome = outcomes.pop(0)
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    Holder = type("Holder", (), {"value": make(compute)})
    h = Holder()
    with pytest.raises(ValueError) as info:
        h.value
    assert (type(info.value.__context__) if context else info.value.__context__) is context
    assert h.value == "second"


def test_lazyval_needs_weakly_referable_keys():
    class Slotted:
        __slots__ = ()

        @lazyval
        def value(self):
            return 1

    with pytest.raises(TypeError):
        Slotted().value


def test_classlazyval_is_kept_per_class():
    calls = []

    class Base:
        @classlazyval
        def value(cls):
            calls.append(cls)
            return cls.__name__

    class Sub(Base):
        pass

    assert (Base.value, Base().value) == ("Base", "Base") and calls == [Base]
    assert (Sub.value, Sub().value) == ("Sub", "Sub") and calls == [Base, Sub]
    del Base.__dict__["value"][Base]
    assert Base.value == "Base" and calls == [Base, Sub, Base]


def test_ttllazyval_stamp_is_the_start_of_the_computing_read(clock):
    class Holder:
        @ttllazyval(10)
        def value(self):
            clock.now += 3  # a slow computation
            return clock.now

    h = Holder()
    start = clock.now
    assert h.value == start + 3
    assert Holder.value._cache[h] == (start + 3, start)
    clock.now = start + 10
    assert h.value == start + 3
    clock.now = start + 10.001
    assert h.value == start + 13.001
    assert Holder.value._cache[h][1] == start + 10.001


@pytest.mark.parametrize("make", [
    lambda f: ttllazyval(f),
    lambda f: ttllazyval()(f),
    lambda f: ttllazyval(None)(f),
    lambda f: ttllazyval(0)(f),
    lambda f: ttllazyval(ttl=0.0)(f),
], ids=["bare", "no-argument", "none", "zero", "zero-float"])
def test_ttllazyval_without_time_to_live_never_expires(make, clock):
    calls = []
    Holder = type("Holder", (), {"value": make(lambda self: calls.append(1) or len(calls))})
    h = Holder()
    assert h.value == 1
    clock.now += 1e9
    assert h.value == 1 and Holder.value.ttl in (None, 0)


def test_ttllazyval_negative_time_to_live_recomputes_every_read(clock):
    calls = []

    class Holder:
        @ttllazyval(-1)
        def value(self):
            calls.append(1)
            return len(calls)

    h = Holder()
    assert (h.value, h.value, h.value) == (1, 2, 3)


def test_ttllazyval_recomputation_failure_never_returns_the_stale_value(clock):
    outcomes = ["old", RuntimeError("down"), "new"]

    class Holder:
        @ttllazyval(1)
        def value(self):
            outcome = outcomes.pop(0)
            if isinstance(outcome, Exception):
                raise outcome
            return outcome

    h = Holder()
    assert h.value == "old"
    clock.now += 2
    with pytest.raises(RuntimeError, match="down"):
        h.value
    assert h.value == "new"


def test_ttllazyval_forms_and_misuse():
    def f(self):
        return 1

    bare = ttllazyval(f)
    assert bare._get is f and bare.ttl is None and isinstance(bare._cache, weakref.WeakKeyDictionary)
    called = ttllazyval(28800)
    assert called(f) is called and called._get is f and called.ttl == 28800
    Holder = type("Holder", (), {"unapplied": ttllazyval(5)})
    assert isinstance(Holder.unapplied, ttllazyval)
    with pytest.raises(AttributeError):
        Holder().unapplied
    with pytest.raises(AttributeError, match="read-only"):
        Holder().unapplied = 1


def test_classttllazyval_is_kept_per_class_with_its_time_to_live(clock):
    calls = []

    class Base:
        @classttllazyval(10)
        def value(cls):
            calls.append(cls)
            return len(calls)

    class Sub(Base):
        pass

    assert (Base.value, Base().value, Sub.value) == (1, 1, 2)
    clock.now += 11
    assert (Sub().value, Base.value) == (3, 4)


def test_descriptor_classes_are_data_or_non_data_as_documented():
    for cls in (lazyval, classlazyval, ttllazyval, classttllazyval):
        assert hasattr(cls, "__set__") and cls.__doc__ and "@" in cls.__doc__
    for cls in (lazy_property, activedictval, ActiveDescriptor):
        assert hasattr(cls, "__get__") and not hasattr(cls, "__set__")
    assert issubclass(classttllazyval, ttllazyval) and issubclass(ttllazyval, lazyval)
    assert issubclass(classlazyval, lazyval)
    assert lazy_property.__doc__ == "lazy_property for lazy load only once"


# --- activedictval ----------------------------------------------------------------------

def test_activedictval_view_forwards_attribute_reads():
    calls = []

    class Holder:
        data = {"x": 1}

        @activedictval
        def mapping(self):
            calls.append(1)
            return dict(self.data)

    h = Holder()
    view = h.mapping
    assert calls == [] and h.mapping is not view
    assert view.__class__ is dict and isinstance(view, dict)
    calls.clear()
    assert view.x == 1 and len(calls) == 2  # the name is no dict attribute: a second call
    assert view.missing is None and hasattr(view, "anything")
    assert sorted(view.keys()) == ["x"]

    class Other:
        stored = view

    assert Other.stored == {"x": 1}
    view.note = "written"
    assert view.note is None


@pytest.mark.parametrize("use", [len, iter, lambda v: "x" in v])
def test_activedictval_view_has_no_length_iteration_or_membership(use):
    class Holder:
        @activedictval
        def mapping(self):
            return {"x": 1}

    with pytest.raises(TypeError):
        use(Holder().mapping)


def test_activedictval_view_without_get_on_missing_name():
    class Holder:
        @activedictval
        def items(self):
            return [1, 2]

    with pytest.raises(AttributeError):
        Holder().items.nothing


# --- retry ------------------------------------------------------------------------------

def failing(errors, result=None):
    """A function that raises the given exceptions in turn, then returns result."""
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs))
        if len(calls) <= len(errors):
            raise errors[len(calls) - 1]
        return result
    f.calls = calls
    return f


def test_retry_defaults_call_once_and_pass_the_exception(sleeps):
    error = ValueError("boom")
    f = failing([error])
    logger = Logger()
    with pytest.raises(ValueError) as info:
        retry(logger=logger)(f)()
    assert info.value is error and len(f.calls) == 1 and logger.texts == [] and sleeps == []


def test_retry_backs_off_and_returns_the_result(sleeps):
    f = failing([ValueError("boom"), KeyError("k")], result=7)
    logger = Logger()
    wrapped = retry(Exception, tries=3, delay=2, backoff=3, logger=logger)(f)
    assert wrapped(1, b=2) == 7
    assert f.calls == [((1,), {"b": 2})] * 3
    assert logger.texts == ["boom, Retrying in 2 seconds...", "'k', Retrying in 6 seconds..."]
    assert sleeps == [2, 6]


def test_retry_lets_the_last_exception_through(sleeps):
    errors = [ValueError("1"), ValueError("2"), ValueError("3")]
    f = failing(errors)
    logger = Logger()
    with pytest.raises(ValueError) as info:
        retry(ValueError, tries=3, delay=1, logger=logger)(f)()
    assert info.value is errors[2] and len(f.calls) == 3 and len(logger.texts) == 2 and sleeps == [1, 1]


@pytest.mark.parametrize("except_check, error", [
    (KeyError, ValueError("other")),
    (Exception, KeyboardInterrupt()),
    ((KeyError, TypeError), ValueError("other")),
])
def test_retry_does_not_retry_unmatched_exceptions(except_check, error, sleeps):
    f = failing([error])
    with pytest.raises(type(error)):
        retry(except_check, tries=5, logger=Logger())(f)()
    assert len(f.calls) == 1 and sleeps == []


@pytest.mark.parametrize("except_check", [5, "ValueError", int, (ValueError, 5), ((ValueError,),)])
def test_retry_refuses_what_an_except_clause_refuses(except_check, sleeps):
    def reference():
        try:
            raise ValueError("boom")
        except except_check:
            pass

    with pytest.raises(TypeError) as expected:
        reference()
    error = ValueError("boom")
    f = failing([error], result="ok")
    with pytest.raises(TypeError) as info:
        retry(except_check, tries=3, delay=0, logger=Logger())(f)()
    assert str(info.value) == str(expected.value)
    assert info.value.__context__ is error and len(f.calls) == 1 and sleeps == []


def test_retry_matches_subclasses_and_tuples(sleeps):
    f = failing([FileNotFoundError("gone")], result="ok")
    assert retry((KeyError, OSError), tries=2, delay=0, logger=Logger())(f)() == "ok"


@pytest.mark.parametrize("tries", [0, -3, 1])
def test_retry_with_at_most_one_try_makes_one_unguarded_call(tries, sleeps):
    f = failing([ValueError("x")])
    with pytest.raises(ValueError):
        retry(tries=tries, logger=Logger())(f)()
    assert len(f.calls) == 1 and sleeps == []


def test_retry_warning_shows_whole_seconds_and_bare_exceptions(sleeps):
    logger = Logger()
    f = failing([ValueError()], result=1)
    assert retry(tries=2, delay=1.5, logger=logger)(f)() == 1
    assert logger.texts == [", Retrying in 1 seconds..."] and sleeps == [1.5]


@pytest.mark.parametrize("delay, error", [("2", TypeError), (float("inf"), OverflowError), (float("nan"), ValueError)])
def test_retry_with_a_pause_that_is_no_number_fails(delay, error, sleeps):
    with pytest.raises(error):
        retry(tries=2, delay=delay, logger=Logger())(failing([ValueError("x")]))()


def test_retry_logger_failure_chains_the_function_error(sleeps):
    class Broken:
        def warn(self, text):
            raise RuntimeError("logger down")

    error = ValueError("boom")
    with pytest.raises(RuntimeError) as info:
        retry(tries=2, logger=Broken())(failing([error]))()
    assert info.value.__context__ is error


def test_retry_logs_through_the_engine_system_log_by_default(sleeps, caplog):
    caplog.set_level(logging.WARNING, logger="pellix.system_log")
    assert retry(tries=2, delay=0)(failing([ValueError("boom")], result=3))() == 3
    assert [r.getMessage() for r in caplog.records] == ["boom, Retrying in 0 seconds..."]


def test_retry_none_stands_for_the_defaults_that_are_no_literals(sleeps, caplog):
    # Exception and the system log cannot be written as defaults: None shows and means them.
    shown = inspect.signature(retry).parameters
    assert shown["except_check"].default is None and shown["logger"].default is None
    assert inspect.signature(retry_on_result).parameters["logger"].default is None
    caplog.set_level(logging.WARNING, logger="pellix.system_log")
    assert retry(None, tries=2, delay=0, logger=None)(failing([KeyError("k")], result=3))() == 3
    assert retry_on_result(0, tries=2, delay=0, logger=None)(returning(0, 5))() == 5
    assert [r.getMessage() for r in caplog.records] == ["'k', Retrying in 0 seconds...", "Retrying in 0 seconds..."]


def test_retry_docs():
    assert retry.__doc__.startswith("重试机制修饰器")
    assert "延迟s数" in retry.__doc__ and "推迟延迟倍数" in retry.__doc__
    assert retry_on_result.__doc__.startswith("重试机制修饰器by结果")


# --- retry_on_result ----------------------------------------------------------------------

def returning(*results):
    calls = []

    def f():
        calls.append(1)
        return results[len(calls) - 1]
    f.calls = calls
    return f


def test_retry_on_result_retries_while_the_result_is_unwanted(sleeps):
    f = returning(None, None, 5)
    logger = Logger()
    assert retry_on_result(None, tries=3, delay=2, backoff=2, logger=logger)(f)() == 5
    assert logger.texts == ["Retrying in 2 seconds...", "Retrying in 4 seconds..."] and sleeps == [2, 4]


@pytest.mark.parametrize("except_return, expected", [(None, None), ("fallback", "fallback"), (0, 0)])
def test_retry_on_result_last_unwanted_result(except_return, expected, sleeps):
    f = returning(None, None, None)
    wrapped = retry_on_result(None, except_return=except_return, tries=3, delay=0, logger=Logger())(f)
    assert wrapped() == expected and len(f.calls) == 3


def test_retry_on_result_returns_a_wanted_first_result_at_once(sleeps):
    logger = Logger()
    f = returning(4)
    assert retry_on_result(None, tries=3, logger=logger)(f)() == 4
    assert len(f.calls) == 1 and logger.texts == [] and sleeps == []


def test_retry_on_result_compares_with_equality_not_identity(sleeps):
    nan = float("nan")
    f = returning(nan, nan)
    assert retry_on_result(nan, tries=2, logger=Logger())(f)() is nan and len(f.calls) == 1


def test_retry_on_result_does_not_catch_exceptions(sleeps):
    error = OSError("down")
    f = failing([error])
    with pytest.raises(OSError) as info:
        retry_on_result(None, tries=3, logger=Logger())(f)()
    assert info.value is error and len(f.calls) == 1


# --- global_cache ---------------------------------------------------------------------------

@pytest.fixture
def empty_cache():
    GLOBAL_CACHE.clear()
    yield GLOBAL_CACHE
    GLOBAL_CACHE.clear()


def counted(name="load"):
    calls = []

    def load(*args, **kwargs):
        calls.append((args, kwargs))
        return [args, kwargs]
    load.__name__ = load.__qualname__ = name
    load.calls = calls
    return load


def test_global_cache_is_a_cachetools_lru_of_128():
    assert type(GLOBAL_CACHE) is cachetools.LRUCache and GLOBAL_CACHE.maxsize == 128


def test_global_cache_remembers_results_by_argument_text(empty_cache):
    load = counted()
    cached = global_cache(load)
    first = cached(1, "a", x=2)
    assert cached(1, "a", x=2) is first and len(load.calls) == 1
    # load closes over its call list: its decoration is part of the name.
    name = "%s:load#" % load.__module__
    [key] = list(empty_cache)
    assert key.startswith(name) and key.split("-", 1)[1] == "(1, 'a')-{'x': 2}"
    cached()
    assert key.split("-", 1)[0] + "-()-{}" in empty_cache
    cached(x=1, y=2), cached(y=2, x=1), cached(1), cached(x=1)
    assert len(load.calls) == 6
    cached([1, 2])  # unhashable arguments are fine: the key is text
    assert cached([1, 2]) == [([1, 2],), {}] and len(load.calls) == 7


class Plain(object):
    """Shown by the default text, which names only its (reusable) address."""
    def __init__(self, v):
        self.v = v


class Shown(Plain):
    def __repr__(self):
        return "Shown(%r)" % self.v


def worth(value):
    if isinstance(value, (np.ndarray, pd.DataFrame)):
        return int(np.asarray(value).sum())
    if isinstance(value, list):
        return worth(value[1]["k"])
    return value.v if isinstance(value, Plain) else repr(value)


@pytest.mark.parametrize("make, cached_too", [
    (lambda i: np.arange(2000) * (i + 1), False),            # the text elides the difference
    (lambda i: pd.DataFrame({"a": np.arange(100) + i}), False),
    (lambda i: Plain(i), False),                              # the text names a reusable address
    (lambda i: [1, {"k": Plain(i)}], False),                  # ... also inside a container
    (lambda i: Shown(i), True),                               # its own text tells values apart
    (lambda i: (i, "x", 1.5, None, {"n": [i]}), True),
])
def test_global_cache_answers_only_for_equal_arguments(empty_cache, make, cached_too):
    cached = global_cache(worth)
    for i in range(20):
        arg = make(i)
        assert cached(arg) == worth(arg)
        del arg
    assert (len(empty_cache) > 0) == cached_too


def test_global_cache_keeps_functions_of_the_same_name_apart(empty_cache):
    class A:
        @staticmethod
        @global_cache
        def load(x):
            return "A"

    class B:
        @staticmethod
        @global_cache
        def load(x):
            return "B"

    assert (A.load(1), B.load(1)) == ("A", "B")
    other_module = counted()
    other_module.__module__ = "elsewhere"
    assert global_cache(other_module)(1) == [(1,), {}]
    assert len(empty_cache) == 3


def closing_over(n):
    @global_cache
    def add(x):
        return (x, n)
    return add


def with_default(n):
    def add(x, n=n):
        return (x, n)
    return global_cache(add)


def with_keyword_default(n):
    def add(x, *, n=n):
        return (x, n)
    return global_cache(add)


def over_a_helper(n):
    def helper(x):
        return (x, n)

    @global_cache
    def add(x):
        return helper(x)
    return add


class Scale(object):
    def __init__(self, k):
        self.k = k

    def __repr__(self):
        return "Scale()"  # the same text for every object: only the decoration tells them apart

    def times(self, x):
        return x * self.k


def bound_to(n):
    return global_cache(Scale(n).times)  # a bound method holds its object


@pytest.mark.parametrize("factory", [closing_over, with_default, with_keyword_default, over_a_helper, bound_to])
def test_global_cache_keeps_closures_of_one_factory_apart(empty_cache, factory):
    # Closures made by one factory share module and qualified name: what they
    # hold tells them apart.
    ten, fifteen = factory(10), factory(15)
    assert ten(1) != fifteen(1) and ten(1) == ten(1)
    assert len(empty_cache) == 2
    assert factory(10)(1) == ten(1) and len(empty_cache) == 3  # each decoration keys its own entries


def test_global_cache_of_closures_over_any_values_caches_per_decoration(empty_cache):
    calls = []

    def make(holder):
        @global_cache
        def read(x):
            calls.append(x)
            return (holder.v, x)
        return read

    first, second = make(Plain(1)), make(Plain(2))  # values shown only by their address
    assert [first(0), first(0), second(0), second(0)] == [(1, 0), (1, 0), (2, 0), (2, 0)]
    assert calls == [0, 0] and len(empty_cache) == 2


def test_global_cache_of_a_recursive_closure_is_cached(empty_cache):
    def make(step):
        @global_cache
        def fib(k):
            return k if k < 2 else fib(k - 1) + fib(k - 2) + step
        return fib

    assert (make(0)(30), make(1)(30)) == (832040, 2178308)
    assert len(empty_cache) == 2 * 31  # each factory's calls, each argument once


def test_global_cache_remembers_none_and_not_failures(empty_cache):
    results = [ValueError("down"), None]

    @global_cache
    def fetch():
        result = results.pop(0)
        if isinstance(result, Exception):
            raise result
        return result

    with pytest.raises(ValueError):
        fetch()
    assert len(empty_cache) == 0
    assert fetch() is None and fetch() is None and results == []


def test_global_cache_evicts_the_least_recently_used_at_entry_129(empty_cache):
    load = counted()
    cached = global_cache(load)
    reference = cachetools.LRUCache(maxsize=128)
    for i in range(128):
        cached(i)
        reference[i] = i
    cached(0)  # a hit: 0 becomes the most recently used
    reference[0]
    cached(128)
    reference[128] = 128
    assert len(empty_cache) == 128 and len(load.calls) == 129
    assert sorted(int(k.split("-(")[1].split(",")[0]) for k in empty_cache) == sorted(reference)
    cached(1)  # evicted: runs again
    assert len(load.calls) == 130


def test_decorators_keep_the_wrapped_function_identity():
    def load(self, x):
        """Loads x."""
        return (self, x)
    load.marker = "kept"

    for decorator in (global_cache, copy_val, retry(), retry_on_result(None)):
        wrapped = decorator(load)
        assert (wrapped.__name__, wrapped.__qualname__, wrapped.__doc__) == (load.__name__, load.__qualname__, "Loads x.")
        assert wrapped.__module__ == __name__ and wrapped.__wrapped__ is load and wrapped.marker == "kept"
        holder = type("Holder", (), {"load": wrapped})()
        assert holder.load(3)[1] == 3  # binds like a method
        assert weakref.ref(wrapped)() is wrapped


def test_wrappers_in_reference_cycles_are_collected():
    def make():
        def f():
            return wrapped
        wrapped = copy_val(f)
        return weakref.ref(wrapped)

    ref = make()
    gc.collect()
    assert ref() is None


# --- copy_val ---------------------------------------------------------------------------------

def test_copy_val_hands_out_shallow_copies():
    shared = [[1], 2]

    @copy_val
    def days():
        return shared

    got = days()
    got.append(3)
    assert days() == [[1], 2] and days() is not shared
    got[0].append("inner")
    assert days()[0] == [1, "inner"]


@pytest.mark.parametrize("value", [5, "text", None, (1, 2)])
def test_copy_val_passes_immutable_values_unchanged(value):
    assert copy_val(lambda: value)() is value


def test_copy_val_on_a_cpp_function():
    got = deco_probe.trading_days()
    got.clear()
    assert deco_probe.trading_days() == deco_probe.shared_days == [20240102, 20240103, 20240104]


def test_global_cache_on_a_cpp_function(empty_cache):
    assert deco_probe.load("x") == deco_probe.load("x")
    assert len(empty_cache) == 1 and next(iter(empty_cache)).startswith("deco_probe:")


@pytest.mark.parametrize("decorate", [
    "d.copy_val", "d.global_cache", "d.retry()", "d.retry_on_result(None, tries=1)",
])
def test_deep_recursion_through_a_wrapper_ends_in_recursion_error(decorate):
    import subprocess
    import sys
    code = """
import sys
sys.setrecursionlimit(500000)
from orbisk.mod.talvo.utils import deco_utils as d
@%s
def f(n):
    return 0 if n == 0 else f(n - 1) + 1
assert f(200) == 200
try:
    f(400000)
except RecursionError:
    print("RecursionError")
""" % decorate
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stdout.strip()) == (0, "RecursionError"), out.stderr[-800:]


def test_deep_recursion_through_a_descriptor_ends_in_recursion_error():
    import subprocess
    import sys
    code = """
import sys
sys.setrecursionlimit(500000)
from orbisk.mod.talvo.utils import deco_utils as d
class Node(object):
    def __init__(self, below):
        self.below = below
    @d.lazyval
    def depth(self):
        return 0 if self.below is None else self.below.depth + 1
node = None
for _ in range(400000):
    node = Node(node)
try:
    node.depth
except RecursionError:
    print("RecursionError")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stdout.strip()) == (0, "RecursionError"), out.stderr[-800:]


def test_retry_inside_an_except_clause_leaves_the_handled_exception(sleeps):
    # The helper that makes C++ code act as an `except` body swaps the handled
    # exception in and out (a separate code path on Python 3.10): afterwards the
    # caller's own handled exception is back.
    class BrokenLogger:
        def warn(self, text):
            raise RuntimeError("logger down")

    error = ValueError("first")

    @retry(ValueError, tries=3, delay=0, logger=BrokenLogger())
    def f():
        raise error

    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        with pytest.raises(RuntimeError) as info:
            f()
        assert info.value.__context__ is error
        assert sys.exc_info()[1] is outer
    assert sys.exc_info() == (None, None, None)
