"""Stand-in for the package's calendar bisection helpers (platform); keeps only
what the system calls."""
from orbisk.mod.talvo.utils.tlbcolz import searchsorted


def get_divider_fdx(array, dt):
    """The index of the last row of `array` whose column 0 is at or before `dt`;
    -1 when `dt` lies before the first row.  Rows are in ascending order of column 0;
    only the rows the bisection visits are read, never the whole array (of a dataset,
    only the chunks it visits)."""
    return searchsorted(array, dt, "right") - 1
