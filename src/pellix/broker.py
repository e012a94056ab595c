"""Stand-in for the engine's broker (platform); keeps only what the system calls."""
from pellix.environment import Environment


class Broker(object):
    """The simulated broker of a run, with a small book of pending orders."""

    def __init__(self):
        self._open_orders = []

    def submit_order(self, order):
        """Puts `order` in the book of pending orders."""
        self._open_orders.append(order)

    def get_open_orders(self, order_book_id=None):
        """The pending orders (all of them, or those of one instrument), oldest first.
        An order leaves the book once it is no longer active (filled, cancelled, rejected)."""
        self._open_orders = [o for o in self._open_orders if _is_pending(o)]
        if order_book_id is None:
            return list(self._open_orders)
        return [o for o in self._open_orders if o.order_book_id == order_book_id]

    def get_margin_rate(self, order_book_id, direction):
        """The margin rate of a contract for "long" or "short", a fraction of its notional."""
        instrument = Environment.get_instance().get_instrument(order_book_id)
        if direction == "long":
            return instrument.long_margin_ratio
        if direction == "short":
            return instrument.short_margin_ratio
        raise ValueError("direction must be 'long' or 'short', got %r" % (direction,))


def _is_pending(order):
    from pellix.const import ORDER_STATUS
    return order.status in (ORDER_STATUS.PENDING_NEW, ORDER_STATUS.ACTIVE)
