"""Stand-in for the package's user paths (platform); keeps only what the system calls.

`User.user_id` is the current user of the process; `get_user_id()` returns it.
"""


class User(object):
    user_id = None


def get_user_id():
    return User.user_id
