"""Stand-in for the engine's position base class (platform)."""
from pellix.environment import Environment


class BasePosition(object):
    NaN = float("NaN")

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._env = Environment.get_instance()
        self._instrument = self._env.get_instrument(order_book_id) if self._env else None
        self._last_price = self.NaN

    @property
    def order_book_id(self):
        return self._order_book_id
