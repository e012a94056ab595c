"""Stand-in for the engine's failures (platform)."""


class TLInvalidArgument(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


def patch_user_exc(exc, force=False):
    """Marks an exception as the user's and hands it back to be raised."""
    exc.__user_exc__ = True
    return exc
