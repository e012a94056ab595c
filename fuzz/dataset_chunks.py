"""Fuzzes the checks of a dataset's chunk files and the column reader's decoding:
the container and Blosc headers, the block starts, stored, LZ4 (byte-shuffled or
not, split into streams or not) and other chunks.

Datasets that the real bcolz wrote with several codecs and layouts are kept in
the run's folder; each input replaces one of their chunk files (its first byte
chooses which, the last rows' file among them), the dataset is opened and read
whole, and the file is put back.  A damaged chunk ends in a clear refusal; what
reads is read both through the column reader and through bcolz over the same
checked bytes, and the two reads agree: the reader decodes nothing that the
library's own decoder refuses.

    python fuzz/dataset_chunks.py [runs]
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _datasets  # noqa: E402
import _harness  # noqa: E402

NAMES = ("lz4", "unshuffled", "blosclz", "stored", "bitshuffle", "float32")


def chunk_files(root):
    out = []
    for name in NAMES:
        data = os.path.join(root, name, "data")
        for leaf in sorted(os.listdir(data), key=lambda f: int(f[2:-4])):
            out.append((name, os.path.join("data", leaf)))
    return out


def seeds():
    out = []
    with tempfile.TemporaryDirectory() as root:
        _datasets.write(root, NAMES)
        for k, (name, leaf) in enumerate(chunk_files(root)):
            with open(os.path.join(root, name, leaf), "rb") as f:
                out.append(bytes([k]) + f.read())
    return out


_state = {}


def one_input(data):
    if not data:
        return
    if not _state:
        root = os.path.join(_harness.work_dir(), "chunks")
        _datasets.write(root, NAMES)
        files = chunk_files(root)
        originals = []
        for name, leaf in files:
            with open(os.path.join(root, name, leaf), "rb") as f:
                originals.append(f.read())
        _state.update(root=root, files=files, originals=originals)
    k = data[0] % len(_state["files"])
    name, leaf = _state["files"][k]
    path = os.path.join(_state["root"], name, leaf)
    with open(path, "wb") as f:
        f.write(data[1:])
    try:
        _datasets.open_and_read(os.path.join(_state["root"], name))
    finally:
        with open(path, "wb") as f:
            f.write(_state["originals"][k])


if __name__ == "__main__":
    sys.exit(_harness.main(__file__, seeds, one_input))
