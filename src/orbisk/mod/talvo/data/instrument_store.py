"""Stand-in for the package's instrument store (platform); keeps only what the
system calls.

The list file holds plain data: a pickled list of dicts whose values are text,
numbers and None, dates as "YYYY-MM-DD" text.  It is read by an unpickler that
refuses every global, so a file that names any class or function is refused
instead of running it.
"""
import io
import os
import pickle

import pandas as pd

# A list file larger than this is refused before it is read.
MAX_FILE_BYTES = 256 * 1024 * 1024
_DATE_FIELDS = ("listed_date", "de_listed_date", "maturity_date")


class InstrumentFileError(ValueError):
    """The instrument list file is not plain data."""


class _PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise InstrumentFileError(
            "instrument list names %s.%s: only plain data (lists, dicts, text, numbers) "
            "is read" % (module, name))


def load_plain(path, limit=MAX_FILE_BYTES):
    """The plain data of a pickle file; refuses globals and files over `limit` bytes."""
    size = os.path.getsize(path)
    if size > limit:
        raise InstrumentFileError("%s is %d bytes, more than %d" % (path, size, limit))
    with open(path, "rb") as f:
        raw = f.read(limit + 1)
    if len(raw) > limit:
        raise InstrumentFileError("%s grew past %d bytes while read" % (path, limit))
    return _PlainUnpickler(io.BytesIO(raw)).load()


def _record(fields):
    out = dict(fields)
    for name in _DATE_FIELDS:
        value = out.get(name)
        if isinstance(value, str):
            out[name] = pd.Timestamp(value).as_unit("ns")
    return out


class InstrumentStore(object):
    """The instrument records of one list file, read when the store is made."""

    def __init__(self, f, market, instrument_type):
        data = load_plain(f)
        if not isinstance(data, list) or not all(isinstance(d, dict) for d in data):
            raise InstrumentFileError("%s does not hold a list of records" % f)
        self._market = market
        self._instruments = [instrument_type(_record(d)) for d in data]

    def get_all_instruments(self):
        return list(self._instruments)
