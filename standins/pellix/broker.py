"""Stand-in for the engine's simulated broker (platform); keeps only what the system
and the run entry use.

Orders are matched at the close of the bar they were placed in: market orders
always, limit orders when the close is at or better than their limit; what is
still open at the day end is cancelled. Costs come from the system's stock
commission and tax deciders."""
import math

from pellix.environment import Environment


class Broker(object):
    """The simulated broker of a run, with a small book of pending orders."""

    def __init__(self):
        self._open_orders = []
        self._commission = None
        self._tax = None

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

    # -- the run's portfolio and orders

    def get_portfolio(self):
        """A new portfolio holding the accounts of the run configuration's `base.accounts`."""
        from pellix.portfolio import open_portfolio

        return open_portfolio(Environment.get_instance().config.base.accounts)

    def place_order(self, order):
        """Accepts a strategy's new order, or rejects it at once: a sell beyond the
        sellable shares. An accepted sell freezes its shares until it ends."""
        from pellix.const import SIDE

        env = Environment.get_instance()
        if order.order_book_id not in env.universe:
            env.universe.append(order.order_book_id)
        if order.side == SIDE.SELL:
            position = env.portfolio.stock_account.positions.get(order.order_book_id)
            sellable = position.sellable if position is not None else 0
            if order.quantity > sellable:
                order.mark_rejected("Order %s rejected: selling %s of %s, only %s sellable"
                                    % (order.order_id, order.quantity, order.order_book_id, sellable))
                return order
            position.on_order_pending_new_(order)
        order.active()
        self.submit_order(order)
        return order

    def match(self):
        """Fills the pending orders at the close of the current bar, oldest first,
        publishing a TRADE event per fill."""
        pending = self.get_open_orders()
        for order in pending:
            self._fill(Environment.get_instance(), order)
        self.get_open_orders()

    def cancel_open_orders(self, reason):
        """Cancels every pending order (the day has ended); sells release their shares."""
        from pellix.const import SIDE

        env = Environment.get_instance()
        for order in self.get_open_orders():
            order.mark_cancelled(reason % {"order_id": order.order_id}, False)
            if order.side == SIDE.SELL:
                position = env.portfolio.stock_account.positions.get(order.order_book_id)
                if position is not None:
                    position.on_order_cancel_(order)
        self.get_open_orders()

    def _deciders(self):
        if self._commission is None:
            from orbisk.mod.stock.decider.commission import StockCommission
            from orbisk.mod.stock.decider.tax import StockTax

            self._commission, self._tax = StockCommission(1), StockTax()
        return self._commission, self._tax

    def _fill(self, env, order):
        from orbisk.mod.stock.trade import Trade
        from pellix.const import ORDER_TYPE, SIDE
        from pellix.events import EVENT, Event

        order_book_id = order.order_book_id
        price = env.price_board.get_close_price(order_book_id)
        if price is None or math.isnan(price) or price <= 0:
            order.mark_rejected("Order %s rejected: %s has no close price at %s"
                                % (order.order_id, order_book_id, env.calendar_dt))
            return
        buy = order.side == SIDE.BUY
        if order.type == ORDER_TYPE.LIMIT and (price > order.frozen_price if buy else price < order.frozen_price):
            return  # not reached this bar; stays open
        quantity = order.unfilled_quantity
        probe = Trade.__from_create__(order.order_id, price, quantity, order.side, order.offset_flag,
                                      order_book_id, frozen_price=order.frozen_price)
        commission_decider, tax_decider = self._deciders()
        commission = commission_decider.get_commission(probe)
        tax = tax_decider.get_tax(probe)
        account = env.portfolio.stock_account
        if buy and price * quantity + commission + tax > account.cash:
            order.mark_rejected("Order %s rejected: buying %s of %s needs %.2f, %.2f available"
                                % (order.order_id, quantity, order_book_id,
                                   price * quantity + commission + tax, account.cash))
            return
        trade = Trade.__from_create__(order.order_id, price, quantity, order.side, order.offset_flag,
                                      order_book_id, commission, tax, probe.exec_id,
                                      frozen_price=order.frozen_price)
        order.fill(trade)
        account.apply_trade(trade)
        env.event_bus.publish_event(Event(EVENT.TRADE, account=account, trade=trade, order=order))

    # -- persistence

    def get_state(self):
        return {"open_orders": [o.get_state() for o in self.get_open_orders()]}

    def set_state(self, state):
        """Restores the book of pending orders."""
        from orbisk.mod.stock.order import Order

        restored = []
        for order_state in state["open_orders"]:
            order = Order()
            order.set_state(order_state)
            restored.append(order)
        self._open_orders = restored

    set_state_conf = set_state


def _is_pending(order):
    from pellix.const import ORDER_STATUS
    return order.status in (ORDER_STATUS.PENDING_NEW, ORDER_STATUS.ACTIVE)
