"""Stand-in for the engine's broker (platform); keeps only what the system calls."""
from pellix.environment import Environment


class Broker(object):
    """The simulated broker of a run."""

    def get_margin_rate(self, order_book_id, direction):
        """The margin rate of a contract for "long" or "short", a fraction of its notional."""
        instrument = Environment.get_instance().get_instrument(order_book_id)
        if direction == "long":
            return instrument.long_margin_ratio
        if direction == "short":
            return instrument.short_margin_ratio
        raise ValueError("direction must be 'long' or 'short', got %r" % (direction,))
