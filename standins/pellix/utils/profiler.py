"""Stand-in for the engine's line profiler (platform): it counts the calls and the
time of the strategy functions it wraps and prints them as text."""
import functools
import sys
import time


class LineProfiler(object):
    def __init__(self):
        self._stats = {}  # function name -> [calls, seconds]

    def wrap(self, func):
        """`func` timed on every call."""
        stats = self._stats.setdefault(func.__name__, [0, 0.0])

        @functools.wraps(func)
        def profiled(*args, **kwargs):
            started = time.perf_counter()
            try:
                return func(*args, **kwargs)
            finally:
                stats[0] += 1
                stats[1] += time.perf_counter() - started
        return profiled

    def print_stats(self, stream=None):
        """Writes the statistics into `stream` (standard output by default): a
        heading, then one paragraph per function, each followed by blank lines."""
        stream = sys.stdout if stream is None else stream
        stream.write("Timer unit: 1e-06 s\n\n")
        for name, (calls, seconds) in self._stats.items():
            stream.write("Function: %s\nCalls: %d\nTotal time: %.6f s\n\n\n" % (name, calls, seconds))
