"""Checks against the real wall clock that hold within one calendar day."""
import datetime


def on_one_day(check):
    """What `check(day)` gives, `day` being today's local date; made again when
    the clock passed midnight meanwhile, so that `day` is also the date the code
    under test saw."""
    while True:
        day = datetime.date.today()
        got = check(day)
        if datetime.date.today() == day:
            return got
