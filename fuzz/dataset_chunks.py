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
    return _datasets.file_seeds(NAMES, chunk_files)


_swap = _datasets.FileSwap("chunks", NAMES, chunk_files)


def one_input(data):
    _swap.run(data)


if __name__ == "__main__":
    sys.exit(_harness.main(__file__, seeds, one_input))
