"""Stand-in for the package's calendar adapter (platform); keeps only what the
system calls."""
from orbisk.mod.talvo.data._calendar_bisect import get_divider_fdx


def ensure_divider_fdx(array, dt, offset=0, step=0):
    """The row of `array` at or before `dt` (see `get_divider_fdx`) moved by `offset`
    rows; may be negative or past the last row."""
    return int(get_divider_fdx(array, dt)) + int(offset)
