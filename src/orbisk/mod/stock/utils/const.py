"""Stand-in for the package's constants (platform).

``POSITION_EFFECT`` offers the engine's members under their own names (so they
compare equal) and adds ``CLOSE_ONLY_TODAY``.
"""
from pellix.const import POSITION_EFFECT as _ENGINE_EFFECT


class _Effect(object):
    def __init__(self, name):
        self.name = name
        self.value = name

    def __repr__(self):
        return "POSITION_EFFECT.%s" % self.name


class POSITION_EFFECT(object):
    OPEN = _ENGINE_EFFECT.OPEN
    CLOSE = _ENGINE_EFFECT.CLOSE
    CLOSE_TODAY = _ENGINE_EFFECT.CLOSE_TODAY
    CLOSE_ONLY_TODAY = _Effect("CLOSE_ONLY_TODAY")

    __members__ = {
        "OPEN": OPEN,
        "CLOSE": CLOSE,
        "CLOSE_TODAY": CLOSE_TODAY,
        "CLOSE_ONLY_TODAY": CLOSE_ONLY_TODAY,
    }
