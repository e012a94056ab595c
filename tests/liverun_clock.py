"""A virtual clock for the real-time run service: the module's `pd` answers `now`
(and the text "now") from the clock, and its `time.sleep` advances the clock, so
the trigger loops run a whole day without waiting. Also a recording stand-in for
the engine's operator logger."""
from types import SimpleNamespace

import pandas as pd


class Clock(object):
    def __init__(self, start):
        self.now = pd.Timestamp(start)
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += pd.Timedelta(seconds=seconds)

    def advance(self, **delta):
        self.now += pd.Timedelta(**delta)


def virtual_pd(clock):
    class Timestamp(object):
        def __new__(cls, *args, **kwargs):
            if args == ("now",) and not kwargs:
                return clock.now
            return pd.Timestamp(*args, **kwargs)

        @staticmethod
        def now(tz=None):
            return clock.now

    return SimpleNamespace(Timestamp=Timestamp, Timedelta=pd.Timedelta, NaT=pd.NaT)


class OperatorLog(object):
    """Stands in for the engine's operator logger: (level, text, extra) in order."""

    def __init__(self):
        self.lines = []

    def info(self, text, extra=None):
        self.lines.append(("info", text, extra))

    def warn(self, text):
        self.lines.append(("warn", text, None))


def install_clock(monkeypatch, module, start):
    clock = Clock(start)
    monkeypatch.setattr(module, "pd", virtual_pd(clock))
    monkeypatch.setattr(module, "time", SimpleNamespace(sleep=clock.sleep))
    return clock
