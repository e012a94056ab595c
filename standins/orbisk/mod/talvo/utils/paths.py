"""Stand-in for the package's user paths (platform); keeps only what the system calls.

The process acts for one current user at a time (`User.user_id`). Each user has a
directory under the users' root, `USER_ROOT` when set, else ~/.pellix/users, read
at every call. Data bundles lie under the data root of the user configuration
(the directory that holds `setting.INFO_PATH`)."""
import os
import re
import shutil
import tempfile

# The directory the process returns to after acting for a user.
WORK_DIR = os.getcwd()

# The users' root; None: ~/.pellix/users of the home directory at the time of the call.
USER_ROOT = None

_USER_ID = re.compile(r"[A-Za-z0-9_@-][A-Za-z0-9_.@-]*\Z")


class User(object):
    """Holds the current user of the process."""
    user_id = "default"


def get_user_id():
    """The current user's identifier."""
    return User.user_id


def _user_root():
    if USER_ROOT is not None:
        return os.fspath(USER_ROOT)
    return os.path.join(os.path.expanduser("~"), ".pellix", "users")


def _user_dir():
    user_id = str(User.user_id)
    if not _USER_ID.match(user_id):
        raise ValueError("invalid user id %r" % (User.user_id,))
    return os.path.join(_user_root(), user_id)


def get_user_path(path=None):
    """Without `path` the current user's directory, made when missing; with a
    relative `path`, that path inside it, whether or not it exists. A path that would
    leave the user's directory is refused."""
    user_dir = _user_dir()
    if path is None:
        os.makedirs(user_dir, exist_ok=True)
        return user_dir
    path = os.fspath(path)
    if os.path.isabs(path):
        raise ValueError("user path %r is not relative" % (path,))
    joined = os.path.normpath(os.path.join(user_dir, path))
    if os.path.commonpath([joined, os.path.normpath(user_dir)]) != os.path.normpath(user_dir):
        raise ValueError("user path %r leaves the user's directory" % (path,))
    # A link inside the user's directory must not lead out of it either.
    real_dir = os.path.realpath(user_dir)
    if os.path.commonpath([os.path.realpath(joined), real_dir]) != real_dir:
        raise ValueError("user path %r leaves the user's directory" % (path,))
    return joined


def backtest_path(parts):
    """The directory of a data bundle: `parts` (as ["pellix", "stock"]) under the
    data root."""
    from orbisk.mod.talvo import setting

    return os.path.join(os.path.dirname(setting.INFO_PATH), *parts)


class TempDir(object):
    """A temporary directory for the time of a `with` block: made on entry (the
    entry's value is its path) and removed with its content on exit; an error of
    the block passes on."""

    def __init__(self):
        self.path = None

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="orbisk-")
        return self.path

    def __exit__(self, exc_type, exc, tb):
        path, self.path = self.path, None
        if path is not None:
            shutil.rmtree(path, ignore_errors=True)
        return False
