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
import tempfile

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


def seeds():
    out = []
    with tempfile.TemporaryDirectory() as root:
        _datasets.write(root, ("plain", "calendar", "table"))
        for k, (name, leaf) in enumerate(FILES):
            with open(os.path.join(root, name, leaf), "rb") as f:
                out.append(bytes([k]) + f.read())
    return out


_state = {}


def one_input(data):
    if not data:
        return
    if not _state:
        root = os.path.join(_harness.work_dir(), "meta")
        _datasets.write(root, ("plain", "calendar", "table"))
        originals = []
        for name, leaf in FILES:
            with open(os.path.join(root, name, leaf), "rb") as f:
                originals.append(f.read())
        _state.update(root=root, originals=originals)
    k = data[0] % len(FILES)
    name, leaf = FILES[k]
    path = os.path.join(_state["root"], name, leaf)
    with open(path, "wb") as f:
        f.write(data[1:])
    try:
        _datasets.open_and_read(os.path.join(_state["root"], name))
    finally:
        with open(path, "wb") as f:
            f.write(_state["originals"][k])


if __name__ == "__main__":
    # json's Python decoding layer gets coverage.
    sys.exit(_harness.main(__file__, seeds, one_input, instrument=("json",)))
