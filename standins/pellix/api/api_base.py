"""Stand-in for the engine's basic strategy API (platform): placing orders, and the
wrapper of published API functions."""
import functools

from pellix.api import API_TABLE
from pellix.environment import Environment
from pellix.utils.exception import patch_user_exc


def decorate_api_exc(func):
    """The callable that stands for a strategy-API function: it forwards arguments
    and result, and marks a failure as the user's (the run then ends as a
    strategy error)."""
    @functools.wraps(func)
    def api_exc_patch(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception as exc:
            raise patch_user_exc(exc)
    return api_exc_patch


def order_shares(id_or_ins, amount, price=None, style=None):
    """Orders `amount` shares of an instrument (identifier, symbol or record): a
    positive amount buys, a negative one sells. Without a price or style the order
    is a market order; `price` makes it a limit order. Returns the order, or None for
    an amount of 0."""
    from orbisk.mod.stock.order import Order, cal_style
    from pellix.const import SIDE

    env = Environment.get_instance()
    key = getattr(id_or_ins, "order_book_id", id_or_ins)
    instrument = env.data_proxy.instruments(key)
    if instrument is None:
        raise patch_user_exc(ValueError("order_shares: unknown instrument %r" % (key,)))
    if isinstance(amount, bool) or not isinstance(amount, (int, float)) or amount != amount:
        raise patch_user_exc(ValueError("order_shares: amount must be a number, got %r" % (amount,)))
    if amount == 0:
        return None
    side = SIDE.BUY if amount > 0 else SIDE.SELL
    order = Order.__from_create__(instrument.order_book_id, abs(amount), side, cal_style(price, style), None)
    return env.broker.place_order(order)


API_TABLE["order_shares"] = order_shares
