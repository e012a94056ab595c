"""Fuzzes the checks of a dataset's metadata: the `meta/sizes` and `meta/storage`
files of a column, a table's `__rootdirs__` and the user attributes `__attrs__`.

Three datasets that the real bcolz wrote (rows of floats, one int64 per row as
the trading calendar, a table of a float and a text column) are kept in the
run's folder; each input replaces one of their metadata files (its first byte
chooses which), the dataset is opened and read whole, and the file is put back.
An opening ends in the dataset or in a clear refusal (ValueError naming the
damage, OSError); what opens is read both through the column reader and through
bcolz over the same checked chunks, and the two reads agree.

    python fuzz/dataset_meta.py [runs]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _datasets  # noqa: E402
import _harness  # noqa: E402

FILES = [
    ("plain", "meta/sizes"), ("plain", "meta/storage"), ("plain", "__attrs__"),
    ("calendar", "meta/sizes"), ("calendar", "meta/storage"),
    ("table", "__rootdirs__"), ("table", "__attrs__"),
    ("table", "date/meta/sizes"), ("table", "date/meta/storage"),
    ("table", "stock_symbols/meta/sizes"), ("table", "stock_symbols/meta/storage"),
]
NAMES = ("plain", "calendar", "table")


def seeds():
    return _datasets.file_seeds(NAMES, lambda root: FILES)


_swap = _datasets.FileSwap("meta", NAMES, lambda root: FILES)


def one_input(data):
    _swap.run(data)


if __name__ == "__main__":
    # json's Python decoding layer gets coverage.
    sys.exit(_harness.main(__file__, seeds, one_input, instrument=("json",)))
