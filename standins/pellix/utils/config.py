"""Stand-in for the engine's run configuration (platform): `parse_config` turns the
nested dictionary of `base`, `extra` and `mod` sections into an object read by
attribute, with the engine's defaults filled in."""
import datetime

from pellix.const import RUN_TYPE
from pellix.utils.dict_func import deep_update

FREQUENCIES = ("1d", "1m")
PERSIST_MODES = ("on_normal_exit",)


def default_config():
    return {
        "base": {
            "start_date": None,
            "end_date": None,
            "frequency": "1d",
            "accounts": {},
            "data_bundle_path": None,
            "benchmark": None,
            "current_dt": None,
            "run_type": RUN_TYPE.BACKTEST,
            "resume_mode": False,
            "persist": False,
            "persist_mode": "on_normal_exit",
            "source_code": None,
            "trading_calendar": None,
        },
        "extra": {
            "force_run_init_when_pt_resume": False,
            "enable_profiler": False,
            "profiler_functions": [],
        },
        "mod": {},
    }


class RunConfig(dict):
    """A configuration section: a dictionary whose keys also read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError("configuration has no key %r" % (name,)) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None


def _sections(value):
    if isinstance(value, dict):
        return RunConfig((k, _sections(v)) for k, v in value.items())
    return value


def _moment(value, key):
    """A date, date-time, time stamp or text as a date-time; None stays None."""
    if value is None or type(value) is datetime.datetime:
        return value
    if isinstance(value, datetime.datetime):  # pandas time stamps among them
        return datetime.datetime(value.year, value.month, value.day, value.hour, value.minute,
                                 value.second, value.microsecond)
    if isinstance(value, datetime.date):
        return datetime.datetime(value.year, value.month, value.day)
    if isinstance(value, str):
        import pandas as pd
        try:
            return pd.Timestamp(value).to_pydatetime()
        except ValueError as exc:
            raise ValueError("base.%s: not a date: %r" % (key, value)) from exc
    raise TypeError("base.%s: not a date: %r" % (key, value))


def parse_config(config_dict, source_code=None):
    """The engine configuration of `config_dict` (left unchanged), with defaults.

    Dates become date-times; `source_code`, when given, is kept as
    `base.source_code`. Dictionaries are copied, every other value is kept as the
    object itself (broker APIs, event members)."""
    if not isinstance(config_dict, dict):
        raise TypeError("a run configuration is a dictionary, not %s" % type(config_dict).__name__)
    merged = default_config()
    deep_update(config_dict, merged)
    for name in merged:
        if name not in ("base", "extra", "mod"):
            raise ValueError("unknown configuration section %r" % (name,))
        if not isinstance(merged[name], dict):
            raise TypeError("configuration section %r must be a dictionary" % (name,))
    base = merged["base"]
    for key in ("start_date", "end_date", "current_dt"):
        base[key] = _moment(base[key], key)
    if base["frequency"] not in FREQUENCIES and base["frequency"] != "tick":
        raise ValueError("base.frequency: %r is none of %s" % (base["frequency"], ", ".join(FREQUENCIES)))
    if base["persist_mode"] not in PERSIST_MODES:
        raise ValueError("base.persist_mode: %r is none of %s" % (base["persist_mode"], ", ".join(PERSIST_MODES)))
    if source_code is not None:
        base["source_code"] = source_code
    return _sections(merged)
