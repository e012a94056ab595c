"""Stand-in for the engine's disk persistence (platform): one JSON file per key in
one directory.

States are plain data (dictionaries, lists, text, numbers, None) plus dates and
date-times, which are written as tagged objects and read back as such. Files are
replaced whole, so a reader sees the old state or the new one, never a part; only
regular files of bounded size are read, and nothing is ever unpickled. A writer
killed mid-write leaves its temporary ".<key>.<pid>.<random>.tmp"; the next write
of the key removes it once that writer is gone."""
import datetime
import json
import os
import re
import stat
import tempfile
import time

# A state larger than this is refused on reading: a run's portfolio is far smaller.
MAX_STATE_BYTES = 64 * 1024 * 1024
_KEY = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*\Z")
_TAG = "__pellix__"
# A temporary whose writer's pid is alive (a writer at work, or a reused pid) is
# kept this long.
STALE_TEMPORARY_SECONDS = 24 * 60 * 60


class PersistError(ValueError):
    """A stored state that cannot be read back."""


def _encode(value):
    if isinstance(value, datetime.datetime):
        return {_TAG: "datetime", "value": value.isoformat()}
    if isinstance(value, datetime.date):
        return {_TAG: "date", "value": value.isoformat()}
    raise TypeError("cannot persist a value of type %s: %r" % (type(value).__name__, value))


def _decode(obj):
    kind = obj.get(_TAG)
    if kind is None:
        return obj
    if kind == "datetime":
        return datetime.datetime.fromisoformat(obj["value"])
    if kind == "date":
        return datetime.date.fromisoformat(obj["value"])
    raise ValueError("unknown tag %r" % (kind,))


def _writer_gone(pid):
    if pid <= 0 or pid > 0x7FFFFFFF:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # another user's process
        return False
    return False


def _remove_stale_temporaries(folder, key):
    ours = re.compile(r"\.%s\.([0-9]+)\.[a-z0-9_]{8}\.tmp\Z" % re.escape(key))
    try:
        listing = os.scandir(folder)
    except OSError:
        return
    with listing:
        for entry in listing:
            found = ours.match(entry.name)
            if not found:
                continue
            try:
                st = entry.stat(follow_symlinks=False)
                if not stat.S_ISREG(st.st_mode):
                    continue
                if _writer_gone(int(found.group(1))) or time.time() - st.st_mtime > STALE_TEMPORARY_SECONDS:
                    os.unlink(entry.path)
            except OSError:  # removed meanwhile
                pass


class DiskPersistProvider(object):
    """Persists states under keys in the directory `path`; constructing one touches
    nothing on disk."""

    def __init__(self, path):
        self._path = os.fspath(path)

    def _file(self, key):
        if not isinstance(key, str) or not _KEY.match(key):
            raise ValueError("invalid persist key %r" % (key,))
        return os.path.join(self._path, key)

    def store(self, key, value):
        """Writes `value` under `key`, replacing the stored state whole."""
        target = self._file(key)
        data = json.dumps(value, default=_encode, ensure_ascii=False).encode("utf-8")
        os.makedirs(self._path, exist_ok=True)
        _remove_stale_temporaries(self._path, key)
        fd, tmp = tempfile.mkstemp(prefix=".%s.%d." % (key, os.getpid()), suffix=".tmp", dir=self._path)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, target)
        except BaseException:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
            raise

    def load(self, key):
        """The state stored under `key`, or None when none is stored."""
        target = self._file(key)
        try:
            fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK)
        except FileNotFoundError:
            return None
        except OSError as exc:
            raise PersistError("cannot open the state %r in %s: %s" % (key, self._path, exc)) from exc
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise PersistError("the state %r in %s is not a regular file" % (key, self._path))
            data = b""
            while len(data) <= MAX_STATE_BYTES:
                chunk = os.read(fd, MAX_STATE_BYTES + 1 - len(data))
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(fd)
        if len(data) > MAX_STATE_BYTES:
            raise PersistError("the state %r in %s is larger than %d bytes" % (key, self._path, MAX_STATE_BYTES))
        try:
            return json.loads(data.decode("utf-8"), object_hook=_decode)
        except (UnicodeDecodeError, ValueError, KeyError, TypeError) as exc:
            raise PersistError("the state %r in %s is corrupt: %s" % (key, self._path, exc)) from exc
