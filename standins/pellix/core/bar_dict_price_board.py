"""Stand-in for the engine's price board over its bar collection (platform)."""
from pellix.environment import Environment


class BarDictPriceBoard(object):
    def __init__(self):
        self._env = Environment.get_instance()
        self._bar_dict = getattr(self._env, "bar_dict", None)
