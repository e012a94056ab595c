"""Side-by-side timing helpers for the benchmark scripts."""
import statistics
import time


def interleaved(funcs, repeat=7, number=1):
    """Median seconds per call of each function, runs interleaved so that machine
    noise falls on all of them alike."""
    times = [[] for _ in funcs]
    for _ in range(repeat):
        for i, fn in enumerate(funcs):
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            times[i].append((time.perf_counter() - t0) / number)
    return [statistics.median(t) for t in times]


def fmt(seconds):
    """A duration with a readable unit."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def row(measure, ours, comparison, ratio=None):
    """Prints one table row; `ratio` defaults to ours / comparison."""
    if ratio is None:
        ratio = ours / comparison if comparison else float("nan")
    print("%s\t%s\t%s\t%.3g" % (measure, fmt(ours), fmt(comparison), ratio))
