"""DateTime beside datetime.datetime itself: everything but bar_name is the base's."""
import copy
import datetime as dt
import inspect
import pickle

import pandas as pd
import pytest

from orbisk.mod.stock.utils.bar_clock import DateTime

TZ = dt.timezone(dt.timedelta(hours=8))


class Named(DateTime):
    pass


@pytest.mark.parametrize("args, kwargs", [
    ((2021, 1, 4), {}),
    ((2021, 1, 4, 9, 31, 5, 123), {}),
    ((2021, 1, 4, 9, 31), {"tzinfo": TZ}),
    ((2021, 11, 7, 1, 30), {"fold": 1}),
    ((), {"year": 2020, "month": 2, "day": 29, "hour": 23, "tzinfo": dt.timezone.utc, "fold": 1}),
])
@pytest.mark.parametrize("bar_name", [None, "open_auction", "open_bar", 7])
def test_construction_matches_datetime(args, kwargs, bar_name):
    plain = dt.datetime(*args, **kwargs)
    named = DateTime(*args, bar_name=bar_name, **kwargs)
    assert isinstance(named, dt.datetime) and type(named) is DateTime
    assert named.bar_name == bar_name
    for field in ("year", "month", "day", "hour", "minute", "second", "microsecond", "tzinfo", "fold"):
        assert getattr(named, field) == getattr(plain, field)
    assert named == plain and hash(named) == hash(plain)
    assert named.isoformat() == plain.isoformat() and str(named) == str(plain)
    assert named.timestamp() == plain.timestamp()
    assert pd.Timestamp(named) == pd.Timestamp(plain)
    assert pd.Timestamp(named).value == pd.Timestamp(plain).value


def test_without_bar_name_the_attribute_is_none():
    value = DateTime(2021, 1, 4)
    assert value.bar_name is None
    value.bar_name = "open_bar"  # reassignable
    assert value.bar_name == "open_bar"
    assert DateTime.now().bar_name is None
    assert DateTime.fromtimestamp(0).bar_name is None


def test_equality_hashing_and_arithmetic_ignore_bar_name():
    a = DateTime(2021, 1, 4, 9, 30, bar_name="open_auction")
    b = DateTime(2021, 1, 4, 9, 30, bar_name="open_bar")
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a < DateTime(2021, 1, 4, 9, 31) and a - b == dt.timedelta(0)
    moved = a + dt.timedelta(minutes=1)
    assert moved == dt.datetime(2021, 1, 4, 9, 31) and moved.bar_name is None
    assert (a - dt.datetime(2021, 1, 4)) == dt.timedelta(hours=9, minutes=30)
    frame = pd.DataFrame({"v": [1, 2]}, index=[a, DateTime(2021, 1, 5)])
    assert frame.index[0] == pd.Timestamp("2021-01-04 09:30")
    assert pickle.loads(pickle.dumps(a)) == a


@pytest.mark.parametrize("kwargs", [
    {}, {"hour": 10}, {"minute": None}, {"year": 2022, "day": 5}, {"microsecond": 7},
    {"tzinfo": None}, {"tzinfo": dt.timezone.utc}, {"second": 59, "tzinfo": TZ},
])
@pytest.mark.parametrize("cls", [DateTime, Named])
def test_replace_parity(kwargs, cls):
    source = cls(2021, 1, 4, 9, 31, 5, 6, tzinfo=TZ, fold=1, bar_name="open_bar")
    plain = dt.datetime(2021, 1, 4, 9, 31, 5, 6, tzinfo=TZ)
    got = source.replace(**kwargs)
    want = plain.replace(**{k: v for k, v in kwargs.items() if v is not None or k == "tzinfo"})
    assert type(got) is cls and got.bar_name == "open_bar"
    assert got == want and got.tzinfo is want.tzinfo
    assert got.fold == 0  # the fold does not carry over


def test_replace_by_position_and_its_arguments():
    source = DateTime(2021, 1, 4, 9, 31, bar_name="x")
    assert source.replace(2020, 2, 3, 4, 5, 6, 7, None) == dt.datetime(2020, 2, 3, 4, 5, 6, 7)
    assert source.replace(None, None, None, hour=3).hour == 3
    plain = dt.datetime(2021, 1, 4, 9, 31)
    for args, kwargs in [((), {"fold": 1}), ((), {"hour": 9.5}), ((), {"hour": "9"}),
                         ((1,) * 9, {}), ((2020,), {"year": 2021}), ((), {"tzinfo": 8})]:
        with pytest.raises(TypeError):
            source.replace(*args, **kwargs)
    for kwargs in [{"hour": 24}, {"month": 0}, {"day": 2 ** 40}]:
        with pytest.raises((ValueError, OverflowError)) as ours:
            source.replace(**kwargs)
        with pytest.raises(type(ours.value)):
            plain.replace(**kwargs)
    with pytest.raises(TypeError):
        DateTime.replace(plain)  # a plain datetime is not a DateTime


@pytest.mark.parametrize("delta, expected", [
    (None, dt.datetime(2021, 1, 4, 14, 59, 30)),
    ("", dt.datetime(2021, 1, 4, 14, 59, 30)),
    ("09:25:00", dt.datetime(2021, 1, 4, 9, 25)),
    ("9:30:00", dt.datetime(2021, 1, 4, 9, 30)),
    ("21:00:05", dt.datetime(2021, 1, 4, 21, 0, 5)),
])
def test_make_dt(delta, expected):
    source = DateTime(2021, 1, 4, 14, 59, 30, 999, tzinfo=TZ, bar_name="ignored")
    got = DateTime.make_dt(source, delta, "open_auction")
    assert type(got) is DateTime and got == expected and got.tzinfo is None
    assert got.microsecond == 0 and got.bar_name == "open_auction"
    assert DateTime.make_dt(dt=source, delta=delta).bar_name is None
    derived = Named.make_dt(dt.datetime(2021, 1, 4), "09:30:00", bar_name="open_bar")
    assert type(derived) is Named and derived == dt.datetime(2021, 1, 4, 9, 30)


@pytest.mark.parametrize("delta", ["09:30", "09:30:00:00", "9:3x:00", "24:00:00", "ab"])
def test_make_dt_value_errors(delta):
    with pytest.raises(ValueError):
        DateTime.make_dt(dt.datetime(2021, 1, 4), delta)


@pytest.mark.parametrize("args", [
    (2021, 1, 4, 9, 30, 0, 0, None, "open_bar"),
    (2021, 1, 4, 9, 30, 0, 0, "open_bar"),
    (2021, 1, 4, "open_bar"),
])
def test_bar_name_by_position_is_a_type_error(args):
    with pytest.raises(TypeError):
        DateTime(*args)


def test_signatures_show_what_the_class_and_its_operations_take():
    assert str(inspect.signature(DateTime)) == "(*args, **kwargs)"
    assert str(inspect.signature(DateTime.make_dt)) == "(dt, delta=None, bar_name=None)"
    replace = inspect.signature(DateTime.replace).parameters
    assert {name: p.default for name, p in replace.items() if name != "self"} == dict(
        year=None, month=None, day=None, hour=None, minute=None, second=None, microsecond=None, tzinfo=True)
    assert not DateTime.replace.__doc__.startswith("replace(")


def test_construction_refuses_foreign_classes():
    with pytest.raises(TypeError):
        DateTime.__new__(int, 2020, 1, 1)
    with pytest.raises(TypeError):
        DateTime.__new__()


@pytest.mark.parametrize("kwargs", [{"month": 13}, {"hour": 24}, {"day": 32}])
def test_field_ranges(kwargs):
    fields = dict(year=2021, month=1, day=4)
    fields.update(kwargs)
    with pytest.raises(ValueError):
        DateTime(**fields, bar_name="x")


@pytest.mark.parametrize("kwargs", [{"day": 2 ** 40}, {"day": -2 ** 40}, {"year": 2 ** 70},
                                    {"minute": -2 ** 70}, {"hour": -1}])
@pytest.mark.parametrize("cls", [DateTime, Named])
def test_replace_range_errors_read_as_the_base_s(kwargs, cls):
    source = cls(2021, 1, 4, 9, 31, bar_name="x")
    with pytest.raises((ValueError, OverflowError)) as ours:
        source.replace(**kwargs)
    with pytest.raises(type(ours.value)) as base:
        dt.datetime(2021, 1, 4, 9, 31).replace(**kwargs)
    assert str(ours.value) == str(base.value)


COPIES = [("copy", copy.copy), ("deepcopy", copy.deepcopy)] + [
    ("pickle %d" % p, lambda v, p=p: pickle.loads(pickle.dumps(v, protocol=p)))
    for p in range(pickle.HIGHEST_PROTOCOL + 1)]


@pytest.mark.parametrize("how, copier", COPIES)
@pytest.mark.parametrize("cls", [DateTime, Named])
@pytest.mark.parametrize("bar_name", ["open_auction", None, ["a", "list"]])
def test_copies_and_pickles_keep_the_bar_name(how, copier, cls, bar_name):
    value = cls(2021, 1, 4, 9, 25, 0, 17, tzinfo=TZ, bar_name=bar_name)
    value.note = "kept too"  # an attribute set by its owner travels the same way
    got = copier(value)
    plain = copier(dt.datetime(2021, 1, 4, 9, 25, 0, 17, tzinfo=TZ))
    assert type(got) is cls and got is not value
    assert got == value == plain and got.tzinfo == plain.tzinfo and got.fold == plain.fold
    assert got.bar_name == bar_name and got.note == "kept too"
    if how == "deepcopy" and bar_name is not None and not isinstance(bar_name, str):
        assert got.bar_name is not bar_name


@pytest.mark.parametrize("how, copier", COPIES)
def test_copies_of_a_value_made_past_the_constructor_have_no_bar_name(how, copier):
    bare = dt.datetime.__new__(DateTime, 2021, 1, 4, 9, 30)  # no bar_name attribute at all
    got = copier(bare)
    assert type(got) is DateTime and got == bare and got.bar_name is None
