"""Rows of the generations an updater writes in the reader/updater race: every row
of generation g carries g in its columns 1 to 9, and the generations differ in
length, so a read that mixes two shows it."""
import numpy as np

from dataset_tree import BASE, MINUTE

CHUNK_ROWS = 6553     # what bcolz chooses for a minute dataset of this size


def generation(g):
    count = 3 * CHUNK_ROWS + (g % 7) * 911 + 17
    rows = np.full((count, 10), float(g))
    rows[:, 0] = BASE + np.arange(count) * float(MINUTE)
    return rows


def whole(rows):
    """True when `rows` is a prefix of one generation: one value in columns 1 to 9,
    times from the first bar on."""
    if not len(rows):
        return True
    g = rows[0, 1]
    same = bool(np.all(rows[:, 1:] == g))
    return same and bool(np.all(rows[:, 0] == BASE + np.arange(len(rows)) * float(MINUTE)))
