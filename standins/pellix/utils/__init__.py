"""Stand-in for the engine's utilities (platform)."""
import itertools


def id_gen(start=None):
    """An iterator of new ids: start, start + 1, ...; by default counted from the clock."""
    if start is None:
        import time
        start = int(time.time() * 10000) * 10000
    return itertools.count(start)
