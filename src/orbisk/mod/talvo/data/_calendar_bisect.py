"""Stand-in for the package's calendar bisection helpers (platform); keeps only
what the system calls."""


def get_divider_fdx(array, dt):
    """The index of the last row of `array` whose column 0 is at or before `dt`;
    -1 when `dt` lies before the first row.  Rows are in ascending order of column 0;
    only the rows the bisection visits are read, never the whole array."""
    lo, hi = 0, len(array)
    while lo < hi:
        mid = (lo + hi) // 2
        if array[mid][0] <= dt:
            lo = mid + 1
        else:
            hi = mid
    return lo - 1
