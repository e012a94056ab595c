"""Threads for the tests: callables run at once, each on a thread of its own,
for what concurrent callers do to one object; the threads a module makes,
followed one by one; waiting for a state with a deadline; a loopback
listener stopped under its accept loop."""
import socket
import sys
import threading
import time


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


def wait_until(cond, timeout=10.0):
    """Waits until `cond()` is true; AssertionError after `timeout` seconds."""
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise AssertionError("condition not met in %.1f s" % timeout)
        time.sleep(0.005)


def stop_listening(listener, accepting, timeout=10):
    """Closes `listener`, whose accept loop runs on the thread `accepting`: shut
    down first, so accept() wakes and the loop ends before the descriptor is
    closed (a loop left blocked would accept on its number once reused, taking
    another peer's connections)."""
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    accepting.join(timeout)
    listener.close()


class ThreadsMade:
    """Stands for `threading` in the given modules (a module reads its global
    `threading` at each use) and keeps every thread made through it, so that a
    test follows the threads those modules start and no other thread of the
    process."""

    def __init__(self, monkeypatch, *modules):
        self.made = []
        for module in modules:
            monkeypatch.setattr(module, "threading", self)

    def __getattr__(self, name):
        return getattr(threading, name)

    def Thread(self, *args, **kwargs):  # noqa: N802  (the name it stands for)
        thread = threading.Thread(*args, **kwargs)
        self.made.append(thread)
        return thread
