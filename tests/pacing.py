"""A writer process paced by its reader processes, through empty files in a folder
they share: after each step the writer marks it and waits until every reader has
acknowledged a read that began after the mark.  So every step is read as it
stands, however the processes are scheduled, while the readers keep reading
through the writer's next step."""
import os
import time

DEADLINE = 120.0        # seconds a writer waits for the readers at one step


def _file(folder, *parts):
    return os.path.join(folder, "-".join(str(p) for p in parts))


def step_done(folder, step, readers):
    """Writer: marks `step` (1, 2, ...) done, then waits until each of the
    `readers` has acknowledged it or left."""
    open(_file(folder, "mark", step), "w").close()
    waiting = list(range(readers))
    deadline = time.monotonic() + DEADLINE
    while True:
        waiting = [r for r in waiting
                   if not (os.path.exists(_file(folder, "ack", step, r)) or os.path.exists(_file(folder, "left", r)))]
        if not waiting:
            return
        if time.monotonic() > deadline:
            raise TimeoutError("readers %s did not acknowledge step %d" % (waiting, step))
        time.sleep(0.001)


class Reader(object):
    """Reader number `me`: `begin()` before each read, `read()` after one that
    succeeded, `leave()` when it stops early."""

    def __init__(self, folder, me):
        self.folder, self.me, self.acked, self.pending = folder, me, 0, 0

    def begin(self):
        step = self.acked + 1
        self.pending = step if os.path.exists(_file(self.folder, "mark", step)) else 0

    def read(self):
        if self.pending:
            open(_file(self.folder, "ack", self.pending, self.me), "w").close()
            self.acked, self.pending = self.pending, 0

    def leave(self):
        open(_file(self.folder, "left", self.me), "w").close()
