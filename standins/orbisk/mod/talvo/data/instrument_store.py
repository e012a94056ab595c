"""Stand-in for the package's instrument store (platform); keeps only what the
system calls.

The list file holds plain data: a pickled list of dicts whose values are text,
numbers and None, dates as "YYYY-MM-DD" text.  It is read by an unpickler that
refuses every global, so a file that names any class or function is refused
instead of running it.  The list is bounded: at most MAX_RECORDS records, each a
record of its own (a file repeating references to one record is refused before
any record is built) with at most MAX_FIELDS plain values.
"""
import io
import os
import pickle

import pandas as pd

# A list file larger than this is refused before it is read.
MAX_FILE_BYTES = 256 * 1024 * 1024
# Records of one list, and fields of one record, accepted at most.
MAX_RECORDS = 500_000
MAX_FIELDS = 256
_PLAIN = (str, int, float, bool, type(None))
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


def check_records(data, path):
    """Refuses a list that is not plain records within the bounds."""
    if not isinstance(data, list) or not all(isinstance(d, dict) for d in data):
        raise InstrumentFileError("%s does not hold a list of records" % path)
    if len(data) > MAX_RECORDS:
        raise InstrumentFileError("%s holds %d records, more than %d" % (path, len(data), MAX_RECORDS))
    if len(set(map(id, data))) != len(data):
        raise InstrumentFileError("%s repeats references to one record" % path)
    for d in data:
        if len(d) > MAX_FIELDS:
            raise InstrumentFileError("%s holds a record of %d fields, more than %d" % (path, len(d), MAX_FIELDS))
        for key, value in d.items():
            if not isinstance(key, str) or not isinstance(value, _PLAIN):
                raise InstrumentFileError("%s holds a record field %r that is not a plain value" % (path, key))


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
        check_records(data, f)
        self._market = market
        self._instruments = [instrument_type(_record(d)) for d in data]

    def get_all_instruments(self):
        return list(self._instruments)
