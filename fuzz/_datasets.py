"""What the dataset fuzz targets share: small datasets that the real bcolz writes,
and a dataset opened through the accessor and read whole, both through the column
reader and through bcolz over the same checked chunks."""
import os
import shutil

import numpy as np

BASE = 1_600_000_000 * 10**9
MINUTE = 60 * 10**9
DAY = 86400 * 10**9
# Clear refusals of a damaged dataset: its damage named (ValueError), a file that
# cannot be read (OSError), a chunk the library's own decoder refuses (RuntimeError).
REFUSED = (ValueError, OSError, RuntimeError)


def _rows(count, width, dtype="float64", noise=False):
    rng = np.random.default_rng(count + width)
    times = BASE + np.cumsum(rng.integers(1, 4, count)) * MINUTE
    if not width:
        return times.astype(dtype)
    rows = (rng.random((count, width)) if noise else np.round(rng.random((count, width)) * 100, 2)).astype(dtype)
    rows[:, 0] = times
    return rows


def _table(count):
    rows = np.zeros(count, dtype=[("date", "f8"), ("stock_symbols", "<U20")])
    rows["date"] = BASE + np.arange(count) * float(DAY)
    rows["stock_symbols"] = ["%06d.XSHE,%06d.XSHG" % (i, i + 1) for i in range(count)]
    return rows


def _calendar(count):
    return (np.arange(count, dtype="int64") + 18000) * DAY


def _cparams(cname="lz4", shuffle=1):
    import bcolz
    return bcolz.cparams(clevel=5, shuffle=shuffle, cname=cname)


# name -> (rows, rows per chunk, codec, shuffle)
DATASETS = {
    "plain": (lambda: _rows(300, 4), 64, "lz4", 1),
    "calendar": (lambda: _calendar(500), 128, "lz4", 1),
    "table": (lambda: _table(40), 16, "lz4", 1),
    "lz4": (lambda: _rows(200, 3), 64, "lz4", 1),
    "unshuffled": (lambda: _rows(300, 0, "int64"), 128, "lz4", 0),
    "blosclz": (lambda: _rows(200, 3), 64, "blosclz", 1),
    "stored": (lambda: _rows(200, 3, noise=True), 64, "lz4", 1),
    "bitshuffle": (lambda: _rows(200, 3), 64, "lz4", 2),
    "float32": (lambda: _rows(200, 2, "float32"), 64, "lz4", 1),
}


def write(root, names):
    """The datasets `names` written anew by bcolz under `root`."""
    import bcolz

    os.makedirs(root, exist_ok=True)
    for name in names:
        make, chunklen, cname, shuffle = DATASETS[name]
        path = os.path.join(root, name)
        shutil.rmtree(path, ignore_errors=True)
        rows = make()
        if rows.dtype.names:
            bcolz.ctable(rows, rootdir=path, mode="w", chunklen=chunklen, cparams=_cparams(cname, shuffle)).flush()
        else:
            bcolz.carray(rows, rootdir=path, mode="w", chunklen=chunklen, cparams=_cparams(cname, shuffle)).flush()
            attrs = bcolz.open(path, "a").attrs
            attrs["source"] = "fuzz"


def _read_both(column):
    from orbisk.mod.talvo.utils import tlbcolz

    n = len(column)
    try:
        ours = tlbcolz.read_rows(column, 0, n)
    except REFUSED:
        ours = None
    try:
        theirs = column[:]
    except REFUSED as e:
        if ours is not None:
            raise AssertionError("the column reader read rows that bcolz refuses: %r" % e)
        theirs = None
    if ours is not None and theirs is not None and ours.tobytes() != theirs.tobytes():
        raise AssertionError("the column reader and bcolz read different rows")
    if n and column.dtype.kind in "biufmM":
        for value in (-1e30, float(BASE), float(BASE + 300 * MINUTE), 1e30, float(_calendar(1)[0])):
            for side in ("left", "right"):
                try:
                    k = tlbcolz.searchsorted(column, value, side)
                except REFUSED:
                    continue
                if not 0 <= k <= n:
                    raise AssertionError("search answered row %d of %d" % (k, n))


def open_and_read(path):
    """The dataset at `path` opened through the accessor and read whole; a damaged
    one refused clearly."""
    import bcolz
    from orbisk.mod.talvo.utils import tlbcolz

    try:
        opened = tlbcolz.attach(path)
    except REFUSED:
        return
    columns = [opened] if isinstance(opened, bcolz.carray) else [opened.cols[n] for n in opened.names]
    for column in columns:
        _read_both(column)


def file_seeds(names, files):
    """Seeds of a target that replaces one file of the datasets `names`: for each
    file of `files(root)` ((dataset, path within it) pairs), its number and its
    bytes as bcolz wrote them."""
    import tempfile

    out = []
    with tempfile.TemporaryDirectory() as root:
        write(root, names)
        for k, (name, leaf) in enumerate(files(root)):
            with open(os.path.join(root, name, leaf), "rb") as f:
                out.append(bytes([k]) + f.read())
    return out


class FileSwap(object):
    """The datasets `names` written once in the folder `sub` of the run's folder;
    each input replaces the file its first byte chooses with the rest of its
    bytes, opens and reads that dataset, and puts the file back."""

    def __init__(self, sub, names, files):
        self.sub, self.names, self.files_of = sub, names, files
        self.files = None

    def run(self, data):
        if not data:
            return
        if self.files is None:
            import _harness

            self.folder = os.path.join(_harness.work_dir(), self.sub)
            write(self.folder, self.names)
            self.files = self.files_of(self.folder)
            self.originals = []
            for name, leaf in self.files:
                with open(os.path.join(self.folder, name, leaf), "rb") as f:
                    self.originals.append(f.read())
        k = data[0] % len(self.files)
        name, leaf = self.files[k]
        path = os.path.join(self.folder, name, leaf)
        with open(path, "wb") as f:
            f.write(data[1:])
        try:
            open_and_read(os.path.join(self.folder, name))
        finally:
            with open(path, "wb") as f:
                f.write(self.originals[k])
