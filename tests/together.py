"""Callables run at once, each on a thread of its own, for the tests of what
concurrent callers do to one object."""
import sys
import threading


def run_together(*calls, switch_interval=None, timeout=300):
    """Starts every callable on its own thread, waits for all of them, and
    raises the first exception any of them raised.  `switch_interval` (seconds)
    makes the interpreter switch threads that often meanwhile, so that races show."""
    errors = []

    def guarded(call):
        try:
            call()
        except BaseException as exc:  # noqa: BLE001  (reported below, in the test's thread)
            errors.append(exc)

    old = sys.getswitchinterval()
    if switch_interval is not None:
        sys.setswitchinterval(switch_interval)
    try:
        threads = [threading.Thread(target=guarded, args=(call,)) for call in calls]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout)
    finally:
        sys.setswitchinterval(old)
    stuck = [t for t in threads if t.is_alive()]
    assert not stuck, "%d of %d threads still running after %s s" % (len(stuck), len(threads), timeout)
    if errors:
        raise errors[0]
