"""Week, month and year windows up to an end date."""
import calendar
import datetime

import pytest

FMT = "%Y-%m-%d %H:%M:%S"


@pytest.fixture(autouse=True)
def _imported(lab):
    """The module imports over a data source; the windows themselves read nothing."""
    return lab


@pytest.mark.parametrize("name, end, n, expected", [
    ("get_wek_interval", "20180103", 3, [("2017-12-18 00:00:00", "2017-12-24 23:59:59", 6),
                                         ("2017-12-25 00:00:00", "2017-12-31 23:59:59", 6),
                                         ("2018-01-01 00:00:00", "2018-01-03 23:59:59", 2)]),
    ("get_mon_interval", "20180115", 3, [("2017-11-01 00:00:00", "2017-11-30 23:59:59", 29),
                                         ("2017-12-01 00:00:00", "2017-12-31 23:59:59", 30),
                                         ("2018-01-01 00:00:00", "2018-01-15 23:59:59", 14)]),
    ("get_mon_interval", "20160315", 2, [("2016-02-01 00:00:00", "2016-02-29 23:59:59", 28),
                                         ("2016-03-01 00:00:00", "2016-03-15 23:59:59", 14)]),
    ("get_yea_interval", "20180115", 2, [("2017-01-01 00:00:00", "2017-12-31 23:59:59", 364),
                                         ("2018-01-01 00:00:00", "2018-01-15 23:59:59", 14)]),
    ("get_wek_interval", "20190102", 2, [("2018-12-24 00:00:00", "2018-12-30 23:59:59", 6),
                                         ("2018-12-31 00:00:00", "2019-01-02 23:59:59", 2)]),
    # A time after the date changes nothing; n of 1, 0 or below gives the current window.
    ("get_wek_interval", "20180103 15:00:00", 1, [("2018-01-01 00:00:00", "2018-01-03 23:59:59", 2)]),
    ("get_mon_interval", "20210301", 0, [("2021-03-01 00:00:00", "2021-03-01 23:59:59", 0)]),
    ("get_yea_interval", "20201231", -3, [("2020-01-01 00:00:00", "2020-12-31 23:59:59", 365)]),
    ("get_wek_interval", "20210110", 1, [("2021-01-04 00:00:00", "2021-01-10 23:59:59", 6)]),
    ("get_wek_interval", "20210111", 1, [("2021-01-11 00:00:00", "2021-01-11 23:59:59", 0)]),
])
def test_worked_windows(name, end, n, expected):
    from orbisk.mod.stock import lab_api

    assert getattr(lab_api, name)(end, n) == expected


def _window(first, last):
    start = datetime.datetime.combine(first, datetime.time())
    stop = datetime.datetime.combine(last, datetime.time(23, 59, 59))
    return (start.strftime(FMT), stop.strftime(FMT), (stop - start).days)


def _months(day, n):
    out = []
    for k in range(n - 2, -1, -1):
        total = day.year * 12 + day.month - 1 - (k + 1)
        y, m = divmod(total, 12)
        m += 1
        out.append(_window(datetime.date(y, m, 1), datetime.date(y, m, calendar.monthrange(y, m)[1])))
    out.append(_window(day.replace(day=1), day))
    return out


def _years(day, n):
    out = [_window(datetime.date(day.year - k - 1, 1, 1), datetime.date(day.year - k - 1, 12, 31))
           for k in range(n - 2, -1, -1)]
    out.append(_window(day.replace(month=1, day=1), day))
    return out


def _weeks(day, n):
    monday = day - datetime.timedelta(days=calendar.weekday(day.year, day.month, day.day))
    out = [_window(monday - datetime.timedelta(days=7 * (k + 1)), monday - datetime.timedelta(days=7 * k + 1))
           for k in range(n - 2, -1, -1)]
    out.append(_window(monday, day))
    return out


@pytest.mark.parametrize("first_year, last_year", [(1999, 2002), (2015, 2017), (2099, 2101)])
def test_every_day_against_the_calendar_module(first_year, last_year):
    from orbisk.mod.stock.lab_api import get_mon_interval, get_wek_interval, get_yea_interval

    day = datetime.date(first_year, 1, 1)
    while day.year <= last_year:
        text = day.strftime("%Y%m%d")
        assert get_mon_interval(text, 14) == _months(day, 14), text
        assert get_yea_interval(text, 3) == _years(day, 3), text
        assert get_wek_interval(text, 6) == _weeks(day, 6), text
        day += datetime.timedelta(days=1)


@pytest.mark.parametrize("year, last", [(2000, 29), (2016, 29), (2017, 28), (2100, 28)])
def test_february_follows_the_gregorian_rule(year, last):
    from orbisk.mod.stock.lab_api import get_mon_interval

    february = get_mon_interval("%d0310" % year, 2)[0]
    assert february[1] == "%d-02-%02d 23:59:59" % (year, last)
    assert calendar.monthrange(year, 2)[1] == last


@pytest.mark.parametrize("dtstr, n, error", [
    ("2018-01-01", 2, ValueError),   # its first eight characters are no date
    ("20181301", 2, ValueError),
    (20180101, 2, TypeError),
    ("20180101", 2.0, TypeError),
    ("20180101", None, TypeError),
    ("00010103", 2, OverflowError),
])
def test_refusals(dtstr, n, error):
    from orbisk.mod.stock import lab_api

    for name in ("get_wek_interval", "get_mon_interval", "get_yea_interval"):
        if error is OverflowError and name != "get_wek_interval":
            continue
        with pytest.raises(error):
            getattr(lab_api, name)(dtstr, n)


def test_windows_before_the_year_one_fail():
    from orbisk.mod.stock.lab_api import get_mon_interval, get_yea_interval

    with pytest.raises((OverflowError, ValueError)):
        get_mon_interval("00010315", 4)
    with pytest.raises((OverflowError, ValueError)):
        get_yea_interval("00030315", 4)


@pytest.mark.parametrize("dtstr", ["20240229", "20230229", "20250230", "20251231", "2025123199", "20250001",
                                   "20250100", "2025 1 1", "2025011", "20251301", "２０２５0101", "00000101"])
def test_end_dates_read_as_strptime_reads_them(dtstr):
    import datetime

    from orbisk.mod.stock.lab_api import get_mon_interval

    try:
        want = datetime.datetime.strptime(dtstr[:8], "%Y%m%d")
    except ValueError:
        with pytest.raises(ValueError):
            get_mon_interval(dtstr, 1)
        return
    assert get_mon_interval(dtstr, 1)[0][1] == want.strftime("%Y-%m-%d 23:59:59")
