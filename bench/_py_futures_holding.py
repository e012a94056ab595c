"""The futures position in plain Python, for comparison in the benchmark.

`IdiomaticFuturesHolding` is what a competent Python programmer writes for the
same job: the environment, the contract multiplier and the margin rate asked
once per fill, locals instead of property chains, the margin a close frees
taken from the lots it consumes, and the same checks of the fill.  It is the
comparison that counts.  `FuturesHolding` is the literal rendering
(every value read anew through properties, the multiplier looked up per
holding); it is kept beside it to show what the literal reading costs."""
import math

from pellix.const import SIDE, DEFAULT_ACCOUNT_TYPE
from pellix.environment import Environment
from pellix.model.base_position import BasePosition

from orbisk.mod.stock.model import INSTRUMENT_TYPE
from orbisk.mod.stock.utils import update_invalid_nan
from orbisk.mod.stock.utils.const import POSITION_EFFECT


class FuturesHolding(BasePosition):
    __abandon_properties__ = []

    def __init__(self, order_book_id):
        super(FuturesHolding, self).__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = 0.
        self._sell_transaction_cost = 0.
        self._buy_realized_pnl = 0.
        self._sell_realized_pnl = 0.
        self._buy_avg_open_price = 0.
        self._sell_avg_open_price = 0.
        self._settle_price = 0.
        self._is_settled = False
        self._is_trading = False
        self._position_days = None
        self._max_profit_rate = 0

    def get_state(self):
        return {
            "order_book_id": self._order_book_id,
            "buy_old_holding_list": list(self._buy_old_holding_list),
            "sell_old_holding_list": list(self._sell_old_holding_list),
            "buy_today_holding_list": list(self._buy_today_holding_list),
            "sell_today_holding_list": list(self._sell_today_holding_list),
            "buy_transaction_cost": self._buy_transaction_cost,
            "sell_transaction_cost": self._sell_transaction_cost,
            "buy_avg_open_price": self._buy_avg_open_price,
            "sell_avg_open_price": self._sell_avg_open_price,
            "settle_price": self._settle_price,
            "is_settled": self._is_settled,
            "is_trading": self._is_trading,
            "positions_days": self._position_days,
            "max_profit_rate": self._max_profit_rate,
        }

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.FUTURE.name

    @property
    def long_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self.order_book_id, "long")

    @property
    def short_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self.order_book_id, "short")

    @property
    def symbol(self):
        return self._order_book_id

    @property
    @update_invalid_nan
    def market_value(self):
        return (self.long_amount - self.short_amount) * self.last_price * self.contract_multiplier

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self.order_book_id).contract_multiplier

    @property
    @update_invalid_nan
    def buy_holding_pnl(self):
        return (self.last_price - self.buy_avg_holding_price) * self.long_amount * self.contract_multiplier

    @property
    @update_invalid_nan
    def sell_holding_pnl(self):
        return (self.sell_avg_holding_price - self.last_price) * self.short_amount * self.contract_multiplier

    @property
    def holding_pnl(self):
        return self.buy_holding_pnl + self.sell_holding_pnl

    @property
    def realized_pnl(self):
        return self._buy_realized_pnl + self._sell_realized_pnl

    @property
    def daily_pnl(self):
        return self.holding_pnl + self.realized_pnl

    @property
    @update_invalid_nan
    def buy_pnl(self):
        return (self.last_price - self._buy_avg_open_price) * self.long_amount * self.contract_multiplier

    @property
    @update_invalid_nan
    def sell_pnl(self):
        return (self._sell_avg_open_price - self.last_price) * self.short_amount * self.contract_multiplier

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def avg_price(self):
        prices = [self.short_cost_basis, self.long_cost_basis]
        count = len([p for p in prices if p != 0])
        if count == 0:
            return 0
        return sum(prices) / count

    @property
    def profit_rate(self):
        if self.cost == 0:
            return 0
        return self.pnl / self.cost

    @property
    def cost(self):
        return self.avg_price * self.quantity + self.transaction_cost

    @property
    def quantity(self):
        return self.long_amount + self.short_amount

    @property
    def draw_down(self):
        return abs((self.profit_rate + 1) / (self._max_profit_rate + 1) - 1)

    @property
    def buy_old_quantity(self):
        return sum(amount for price, amount in self._buy_old_holding_list)

    @property
    def sell_old_quantity(self):
        return sum(amount for price, amount in self._sell_old_holding_list)

    @property
    def long_today_amount(self):
        return sum(amount for price, amount in self._buy_today_holding_list)

    @property
    def short_today_amount(self):
        return sum(amount for price, amount in self._sell_today_holding_list)

    @property
    def long_amount(self):
        return self.buy_old_quantity + self.long_today_amount

    @property
    def short_amount(self):
        return self.sell_old_quantity + self.short_today_amount

    @property
    def long_margin(self):
        if self._is_settled:
            return sum(self._settle_price * amount * self.contract_multiplier
                       for price, amount in self.buy_holding_list) * self.long_margin_rate
        return self._buy_holding_cost * self.long_margin_rate

    @property
    def short_margin(self):
        if self._is_settled:
            return sum(self._settle_price * amount * self.contract_multiplier
                       for price, amount in self.sell_holding_list) * self.short_margin_rate
        return self._sell_holding_cost * self.short_margin_rate

    @property
    def margin(self):
        return self.long_margin + self.short_margin

    @property
    def buy_avg_holding_price(self):
        return 0 if self.long_amount == 0 else self._buy_holding_cost / self.long_amount / self.contract_multiplier

    @property
    def sell_avg_holding_price(self):
        return 0 if self.short_amount == 0 else self._sell_holding_cost / self.short_amount / self.contract_multiplier

    @property
    def _buy_holding_cost(self):
        return sum(p * a * self.contract_multiplier for p, a in self.buy_holding_list)

    @property
    def _sell_holding_cost(self):
        return sum(p * a * self.contract_multiplier for p, a in self.sell_holding_list)

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def long_cost_basis(self):
        return self._buy_avg_open_price

    @property
    def short_cost_basis(self):
        return self._sell_avg_open_price

    @property
    def transaction_cost(self):
        return self._buy_transaction_cost + self._sell_transaction_cost

    def cal_close_today_amount(self, trade_amount, trade_side):
        if trade_side == SIDE.SELL:
            close_today_amount = trade_amount - self.buy_old_quantity
        else:
            close_today_amount = trade_amount - self.sell_old_quantity
        return max(close_today_amount, 0)

    def apply_settlement(self):
        self.start_settlement()
        self.update_settle_price()
        self._max_profit_rate = self._max_profit_rate if self._max_profit_rate > self.profit_rate \
            else self.profit_rate

    def _init_position(self):
        self._buy_old_holding_list = [(self._settle_price, self.long_amount)]
        self._sell_old_holding_list = [(self._settle_price, self.short_amount)]
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = 0.
        self._sell_transaction_cost = 0.
        self._buy_realized_pnl = 0.
        self._sell_realized_pnl = 0.

    def _margin_of(self, quantity, price):
        env = Environment.get_instance()
        instrument = env.data_proxy.instruments(self.order_book_id)
        return quantity * instrument.contract_multiplier * price

    def apply_trade(self, trade):
        trade_quantity = trade.last_quantity
        if self._position_days is None:
            self._position_days = self.datetime
        if trade.side == SIDE.BUY:
            if trade.position_effect == POSITION_EFFECT.OPEN:
                self._buy_avg_open_price = (self._buy_avg_open_price * self.long_amount +
                                            trade_quantity * trade.last_price) / (self.long_amount + trade_quantity)
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (trade.last_price, trade_quantity))
                return -1 * self._margin_of(trade_quantity, trade.last_price) * self.long_margin_rate
            old_margin = self.margin
            self._sell_transaction_cost += trade.transaction_cost
            if trade.position_effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
                delta_realized_pnl = self._close_today_holding(trade)
            else:
                delta_realized_pnl = self._close_holding(trade)
            self._sell_realized_pnl += delta_realized_pnl
            return old_margin - self.margin + delta_realized_pnl
        if trade.position_effect == POSITION_EFFECT.OPEN:
            self._sell_avg_open_price = (self._sell_avg_open_price * self.short_amount +
                                         trade_quantity * trade.last_price) / (self.short_amount + trade_quantity)
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (trade.last_price, trade_quantity))
            return -1 * self._margin_of(trade_quantity, trade.last_price) * self.short_margin_rate
        old_margin = self.margin
        self._buy_transaction_cost += trade.transaction_cost
        if trade.position_effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
            delta_realized_pnl = self._close_today_holding(trade)
        else:
            delta_realized_pnl = self._close_holding(trade)
        self._buy_realized_pnl += delta_realized_pnl
        return old_margin - self.margin + delta_realized_pnl

    def _close_today_holding(self, trade):
        left_quantity = trade.last_quantity
        delta = 0
        if trade.side == SIDE.BUY:
            holding_list = self._sell_today_holding_list
        else:
            holding_list = self._buy_today_holding_list
        while len(holding_list) > 0 and left_quantity > 0:
            oldest_price, oldest_quantity = holding_list.pop()
            if oldest_quantity > left_quantity:
                consumed_quantity = left_quantity
                holding_list.append((oldest_price, oldest_quantity - left_quantity))
            else:
                consumed_quantity = oldest_quantity
            left_quantity -= consumed_quantity
            delta += self._cal_realized_pnl(oldest_price, trade.last_price, trade.side, consumed_quantity)
        return delta

    def _close_today_first(self, trade):
        left_quantity = trade.last_quantity
        delta = 0
        if trade.side == SIDE.BUY:
            holding_list = self._sell_today_holding_list
            old_list = self._sell_old_holding_list
        else:
            holding_list = self._buy_today_holding_list
            old_list = self._buy_old_holding_list
        while len(holding_list) > 0 and left_quantity > 0:
            oldest_price, oldest_quantity = holding_list.pop()
            if oldest_quantity > left_quantity:
                consumed_quantity = left_quantity
                holding_list.append((oldest_price, oldest_quantity - left_quantity))
            else:
                consumed_quantity = oldest_quantity
            left_quantity -= consumed_quantity
            delta += self._cal_realized_pnl(oldest_price, trade.last_price, trade.side, consumed_quantity)
        if len(old_list) > 0 and left_quantity >= 0:
            old_price, old_quantity = old_list.pop()
            if old_quantity > left_quantity:
                consumed_quantity = left_quantity
                if trade.side == SIDE.BUY:
                    self._sell_old_holding_list = [(old_price, old_quantity - left_quantity)]
                else:
                    self._buy_old_holding_list = [(old_price, old_quantity - left_quantity)]
            else:
                consumed_quantity = old_quantity
            left_quantity -= consumed_quantity
            delta += self._cal_realized_pnl(old_price, trade.last_price, trade.side, consumed_quantity)
        return delta

    def _close_holding(self, trade):
        instrument = Environment.get_instance().get_instrument(self._order_book_id)
        if instrument.type == INSTRUMENT_TYPE.FUTURES.value or \
                instrument.type == INSTRUMENT_TYPE.BOND_FUTURES.value:
            return self._close_today_first(trade)
        left_quantity = trade.last_quantity
        delta = 0
        if trade.side == SIDE.BUY:
            if len(self._sell_old_holding_list) != 0:
                old_price, old_quantity = self._sell_old_holding_list.pop()
                if old_quantity > left_quantity:
                    consumed_quantity = left_quantity
                    self._sell_old_holding_list = [(old_price, old_quantity - left_quantity)]
                else:
                    consumed_quantity = old_quantity
                left_quantity -= consumed_quantity
                delta += self._cal_realized_pnl(old_price, trade.last_price, trade.side, consumed_quantity)
            holding_list = self._sell_today_holding_list
        else:
            if len(self._buy_old_holding_list) != 0:
                old_price, old_quantity = self._buy_old_holding_list.pop()
                if old_quantity > left_quantity:
                    consumed_quantity = left_quantity
                    self._buy_old_holding_list = [(old_price, old_quantity - left_quantity)]
                else:
                    consumed_quantity = old_quantity
                left_quantity -= consumed_quantity
                delta += self._cal_realized_pnl(old_price, trade.last_price, trade.side, consumed_quantity)
            holding_list = self._buy_today_holding_list
        while len(holding_list) > 0 and left_quantity > 0:
            oldest_price, oldest_quantity = holding_list.pop()
            if oldest_quantity > left_quantity:
                consumed_quantity = left_quantity
                holding_list.append((oldest_price, oldest_quantity - left_quantity))
            else:
                consumed_quantity = oldest_quantity
            left_quantity -= consumed_quantity
            delta += self._cal_realized_pnl(oldest_price, trade.last_price, trade.side, consumed_quantity)
        return delta

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    def update_settle_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        self._settle_price = env.data_source.get_settle_price(instrument, env.calendar_dt)

    @property
    @update_invalid_nan
    def last_price(self):
        if self._is_settled:
            return self._settle_price
        return Environment.get_instance().price_board.get_last_price(self._order_book_id)

    @property
    def datetime(self):
        return Environment.get_instance().calendar_dt

    def start_settlement(self):
        self._is_settled = True

    def end_settlement(self):
        self._is_settled = False

    def init_position_state(self):
        self._init_position()


_FUTURES_KINDS = (INSTRUMENT_TYPE.FUTURES.value, INSTRUMENT_TYPE.BOND_FUTURES.value)
_EFFECTS = (POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY,
            POSITION_EFFECT.CLOSE_ONLY_TODAY)


def _take(lot, left, trade_price, buy, multiplier):
    """One piece of `lot`: (consumed, rest or None, realized, released cost)."""
    price, quantity = lot
    if quantity > left:
        consumed, rest = left, (price, quantity - left)
    else:
        consumed, rest = quantity, None
    pnl = ((price - trade_price) if buy else (trade_price - price)) * consumed * multiplier
    return consumed, rest, pnl, price * consumed * multiplier


def check_fill(quantity, price, side):
    """Whether a fill buys, once its quantity, price and side are checked."""
    buy = side == SIDE.BUY
    if not buy and side != SIDE.SELL:
        raise ValueError("side must be SIDE.BUY or SIDE.SELL, not %r" % (side,))
    if not (math.isfinite(quantity) and quantity >= 0):
        raise ValueError("last_quantity must be a count of contracts, not %s" % quantity)
    if not math.isfinite(price):
        raise ValueError("last_price must be a finite price, not %s" % price)
    return buy


def book_close(holding, buy, fee, delta):
    """A closing fill's fee and realized profit, booked to the side it closes."""
    if buy:
        holding._sell_transaction_cost += fee
        holding._sell_realized_pnl += delta
    else:
        holding._buy_transaction_cost += fee
        holding._buy_realized_pnl += delta


class IdiomaticFuturesHolding(FuturesHolding):
    """Fields, state, the last price and the members the cycle does not reach as
    the literal rendering."""

    @property
    @update_invalid_nan
    def buy_pnl(self):
        quantity = sum(q for _, q in self._buy_old_holding_list) + sum(q for _, q in self._buy_today_holding_list)
        multiplier = Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier
        return (self.last_price - self._buy_avg_open_price) * quantity * multiplier

    @property
    @update_invalid_nan
    def sell_pnl(self):
        quantity = sum(q for _, q in self._sell_old_holding_list) + sum(q for _, q in self._sell_today_holding_list)
        multiplier = Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier
        return (self._sell_avg_open_price - self.last_price) * quantity * multiplier

    @property
    def profit_rate(self):
        prices = [p for p in (self._sell_avg_open_price, self._buy_avg_open_price) if p != 0]
        avg = sum(prices, 0) / len(prices) if prices else 0
        quantity = sum(q for lots in (self._buy_old_holding_list, self._buy_today_holding_list,
                                      self._sell_old_holding_list, self._sell_today_holding_list)
                       for _, q in lots)
        cost = avg * quantity + (self._buy_transaction_cost + self._sell_transaction_cost)
        if cost == 0:
            return 0
        return (self.buy_pnl + self.sell_pnl) / cost

    def apply_trade(self, trade):
        quantity, price, side = trade.last_quantity, trade.last_price, trade.side
        effect, fee = trade.position_effect, trade.transaction_cost
        buy = check_fill(quantity, price, side)
        if effect not in _EFFECTS:
            raise ValueError("position_effect must be OPEN, CLOSE, CLOSE_TODAY or CLOSE_ONLY_TODAY, not %r"
                             % (effect,))
        if not math.isfinite(fee):
            raise ValueError("transaction_cost must be a finite amount, not %s" % fee)
        env = Environment.get_instance()
        order_book_id = self._order_book_id
        if self._position_days is None:
            self._position_days = env.calendar_dt
        if effect == POSITION_EFFECT.OPEN:
            multiplier = env.data_proxy.instruments(order_book_id).contract_multiplier
            rate = env.broker.get_margin_rate(order_book_id, "long" if buy else "short")
            if buy:
                held = sum(q for _, q in self._buy_old_holding_list) + \
                    sum(q for _, q in self._buy_today_holding_list)
                self._buy_avg_open_price = (self._buy_avg_open_price * held + quantity * price) / (held + quantity)
                self._buy_transaction_cost += fee
                self._buy_today_holding_list.insert(0, (price, quantity))
            else:
                held = sum(q for _, q in self._sell_old_holding_list) + \
                    sum(q for _, q in self._sell_today_holding_list)
                self._sell_avg_open_price = (self._sell_avg_open_price * held + quantity * price) / (held + quantity)
                self._sell_transaction_cost += fee
                self._sell_today_holding_list.insert(0, (price, quantity))
            return -(quantity * multiplier * price) * rate

        instrument = env.get_instrument(order_book_id)
        multiplier = instrument.contract_multiplier
        rate = env.broker.get_margin_rate(order_book_id, "short" if buy else "long")
        if buy:
            old, today = self._sell_old_holding_list, self._sell_today_holding_list
        else:
            old, today = self._buy_old_holding_list, self._buy_today_holding_list
        if effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
            old_first, old_last = False, False
        elif instrument.type in _FUTURES_KINDS:
            old_first, old_last = False, True
        else:
            old_first, old_last = True, False
        totals = [quantity, 0, 0, 0]  # left, realized, released cost, released quantity

        def take(lots):
            consumed, rest, pnl, cost = _take(lots.pop(), totals[0], price, buy, multiplier)
            if rest:
                lots.append(rest)
            totals[0] -= consumed
            totals[1] += pnl
            totals[2] += cost
            totals[3] += consumed

        if old_first and old:
            take(old)
        while totals[0] > 0 and today:
            take(today)
        if old_last and old and totals[0] >= 0:
            take(old)
        left, delta, released, released_quantity = totals
        if self._is_settled:
            freed = self._settle_price * released_quantity * multiplier * rate
        else:
            freed = released * rate
        book_close(self, buy, fee, delta)
        return freed + delta

    def update_settle_price(self):
        env = Environment.get_instance()
        price = env.data_source.get_settle_price(env.get_instrument(self._order_book_id), env.calendar_dt)
        if price is not None and price == price:
            self._settle_price = price
            return
        last = env.price_board.get_last_price(self._order_book_id)
        if last is not None and last == last:
            self._settle_price = last

    def apply_settlement(self):
        self._is_settled = True
        self.update_settle_price()
        rate = self.profit_rate
        if not self._max_profit_rate > rate:
            self._max_profit_rate = rate

    def init_position_state(self):
        settle = self._settle_price
        self._buy_old_holding_list = [(settle, sum(q for _, q in self._buy_old_holding_list) +
                                       sum(q for _, q in self._buy_today_holding_list))]
        self._sell_old_holding_list = [(settle, sum(q for _, q in self._sell_old_holding_list) +
                                        sum(q for _, q in self._sell_today_holding_list))]
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = self._sell_transaction_cost = 0.
        self._buy_realized_pnl = self._sell_realized_pnl = 0.

    def end_settlement(self):
        self._is_settled = False
