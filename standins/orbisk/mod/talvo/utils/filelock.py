"""Stand-in for the package's file lock (platform); keeps only what the system calls.

`FileLock(path, share=False)` is a context manager over `fcntl.flock` on the file
`path`, created when missing: entering waits until the lock is held, shared when
`share` is true and exclusive otherwise; leaving releases it on every path and
lets any error of the guarded block pass.  Each lock object opens its own file
description, so the lock orders threads of one process as well as processes.

The lock file must be a regular file: it is opened without waiting (a FIFO in its
place is refused at once) and without following a link (a dangling link would
otherwise create a file wherever it points).
"""
import errno
import fcntl
import os
import stat


class FileLock(object):
    def __init__(self, path, share=False):
        self.path = path
        self.share = bool(share)
        self._fd = None

    def acquire(self):
        if self._fd is not None:
            raise RuntimeError("lock %s is already held by this object" % self.path)
        # Read-only suffices for flock and works on a dataset tree the user may only read.
        flags = os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK
        try:
            fd = os.open(self.path, flags, 0o666)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise OSError(errno.ELOOP, "lock file is a link, not a regular file", self.path) from None
            raise
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(errno.EINVAL, "lock file is not a regular file", self.path)
            fcntl.flock(fd, fcntl.LOCK_SH if self.share else fcntl.LOCK_EX)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd

    def release(self):
        fd, self._fd = self._fd, None
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.release()
        return None
