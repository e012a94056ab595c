"""Stand-in for the package's live quotation proxy (platform); keeps only what the
system calls.

`quotation_get_remote` completes a stored bar array with live bars: here the live
bars come from `FEED`, a table that tests and demos fill per instrument and
frequency, in place of the platform's quote services.
"""
import numpy as np
import pandas as pd

# (order_book_id, fre) -> 2-D float64 array of bars, column 0 the bar time in
# nanoseconds, ascending.
FEED = {}


def feed(order_book_id, fre, rows):
    """Sets the live bars of one instrument and frequency."""
    FEED[(order_book_id, fre)] = np.asarray(rows, dtype=np.float64)


def quotation_get_remote(instrument, start, end, last_data, fre, fields):
    """The stored bars `last_data` followed by the fed bars of `instrument` at `fre`
    whose times lie from `start` to `end` (texts "%Y%m%d %H:%M:%S", both included);
    an inverted range adds none.  Columns are those of `fields`."""
    width = len(fields)
    stored = np.asarray(last_data[:], dtype=np.float64).reshape(-1, width)
    rows = FEED.get((instrument.order_book_id, fre))
    if rows is None or not len(rows):
        return stored
    first = pd.Timestamp(start).value
    last = pd.Timestamp(end).value
    times = rows[:, 0]
    picked = rows[(times >= first) & (times <= last)]
    return np.vstack([stored, picked.reshape(-1, width)])
