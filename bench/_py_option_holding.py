"""The option position's members that the benchmark times, in plain Python.

`IdiomaticOptionHolding` is what a competent Python programmer writes for the
same job: the environment and the contract multiplier asked once per call,
locals instead of property chains, a closing fill reading only the parcels it
takes out (the margin it frees is their value), and the same checks of a fill.
It is the comparison that counts.  `PyOptionHolding` is the
literal, attribute-chained rendering, kept beside it to show what that
reading costs."""
import math

from _py_futures_holding import _take, book_close, check_fill
from orbisk.mod.stock.utils.const import POSITION_EFFECT
from pellix.const import SIDE, DEFAULT_ACCOUNT_TYPE
from pellix.environment import Environment
from pellix.model.base_position import BasePosition


class PyOptionHolding(BasePosition):
    def __init__(self, order_book_id):
        super(PyOptionHolding, self).__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_avg_open_price = 0.0
        self._sell_avg_open_price = 0.0
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._history_buy_holding_list = []
        self._history_sell_holding_list = []
        self._is_settled = False
        self._is_pre_before_trading = False
        self._is_before_trading = False
        self._settle_price = self.NaN
        self._buy_realized_pnl_before_settle = 0.0
        self._sell_realized_pnl_before_settle = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0
        self._buy_avg_holding_price_before_settle = 0.0
        self._sell_avg_holding_price_before_settle = 0.0
        self._old_buy_pnl = 0.0
        self._old_sell_pnl = 0.0

    def get_state(self):
        return {
            "order_book_id": self._order_book_id, "last_price": self.last_price,
            "buy_old_holding_list": self._buy_old_holding_list,
            "sell_old_holding_list": self._sell_old_holding_list,
            "buy_today_holding_list": self._buy_today_holding_list,
            "sell_today_holding_list": self._sell_today_holding_list,
            "buy_avg_open_price": self._buy_avg_open_price, "sell_avg_open_price": self._sell_avg_open_price,
            "buy_transaction_cost": self._buy_transaction_cost,
            "sell_transaction_cost": self._sell_transaction_cost,
            "history_buy_holding_list": self._history_buy_holding_list,
            "history_sell_holding_list": self._history_sell_holding_list,
            "is_settled": self._is_settled, "is_pre_before_trading": self._is_pre_before_trading,
            "is_before_trading": self._is_before_trading,
            "buy_realized_pnl_before_settle": self._buy_realized_pnl_before_settle,
            "sell_realized_pnl_before_settle": self._sell_realized_pnl_before_settle,
            "buy_realized_pnl": self._buy_realized_pnl, "sell_realized_pnl": self._sell_realized_pnl,
            "buy_avg_holding_price_before_settle": self._buy_avg_holding_price_before_settle,
            "sell_avg_holding_price_before_settle": self._sell_avg_holding_price_before_settle,
            "old_buy_pnl": self._old_buy_pnl, "old_sell_pnl": self._old_sell_pnl,
        }

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.OPTION.name

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def _buy_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.buy_holding_list)

    @property
    def _sell_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.sell_holding_list)

    @property
    def buy_margin(self):
        return self._buy_holding_cost

    @property
    def sell_margin(self):
        return self._sell_holding_cost

    @property
    def margin(self):
        return self.buy_margin + self.sell_margin

    @property
    def buy_old_quantity(self):
        return sum(q for p, q in self._buy_old_holding_list)

    @property
    def sell_old_quantity(self):
        return sum(q for p, q in self._sell_old_holding_list)

    @property
    def buy_today_quantity(self):
        return sum(q for p, q in self._buy_today_holding_list)

    @property
    def sell_today_quantity(self):
        return sum(q for p, q in self._sell_today_holding_list)

    @property
    def buy_quantity(self):
        return self.buy_old_quantity + self.buy_today_quantity

    @property
    def sell_quantity(self):
        return self.sell_old_quantity + self.sell_today_quantity

    @property
    def buy_avg_holding_price(self):
        if self.buy_quantity == 0:
            return 0
        return self._buy_holding_cost / self.contract_multiplier / self.buy_quantity

    @property
    def sell_avg_holding_price(self):
        if self.sell_quantity == 0:
            return 0
        return self._sell_holding_cost / self.contract_multiplier / self.sell_quantity

    @property
    def buy_realized_pnl(self):
        return self._buy_realized_pnl_before_settle if self._is_settled else self._buy_realized_pnl

    @property
    def sell_realized_pnl(self):
        return self._sell_realized_pnl_before_settle if self._is_settled else self._sell_realized_pnl

    @property
    def buy_avg_holding_price_before_settle(self):
        return self._buy_avg_holding_price_before_settle if self._is_settled else self.buy_avg_holding_price

    @property
    def sell_avg_holding_price_before_settle(self):
        return self._sell_avg_holding_price_before_settle if self._is_settled else self.sell_avg_holding_price

    @property
    def buy_holding_pnl(self):
        return (self.last_price - self.buy_avg_holding_price_before_settle) * self.buy_quantity * \
            self.contract_multiplier

    @property
    def sell_holding_pnl(self):
        return (self.sell_avg_holding_price_before_settle - self.last_price) * self.sell_quantity * \
            self.contract_multiplier

    @property
    def buy_daily_pnl(self):
        return self.buy_holding_pnl + self.buy_realized_pnl

    @property
    def sell_daily_pnl(self):
        return self.sell_holding_pnl + self.sell_realized_pnl

    @property
    def buy_pnl(self):
        return self._old_buy_pnl if self._is_settled else self._old_buy_pnl + self.buy_daily_pnl

    @property
    def sell_pnl(self):
        return self._old_sell_pnl if self._is_settled else self._old_sell_pnl + self.sell_daily_pnl

    @property
    def buy_avg_open_price(self):
        return self._buy_avg_open_price

    @property
    def sell_avg_open_price(self):
        return self._sell_avg_open_price

    @property
    def last_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        if self._is_settled:
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, env.calendar_dt)
        if self._is_pre_before_trading:
            pre = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._last_price == self._last_price:
                return self._last_price
            return env.data_source.get_settle_price(instrument, pre)
        if self._is_before_trading:
            pre = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, pre)
        if self._last_price == self._last_price:
            return self._last_price
        return env.price_board.get_open_price(self._order_book_id)

    @property
    def prev_settle_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        return env.data_source.get_pre_settle_price(instrument, env.calendar_dt)

    @property
    def markup(self):
        return (self.last_price - self.prev_settle_price) / self.prev_settle_price

    def _margin_of(self, quantity, price):
        return quantity * self.contract_multiplier * price

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    def _close_holding(self, trade):
        left_quantity = trade.last_quantity
        delta = 0
        if trade.side == SIDE.BUY:
            old_list, today_list = self._sell_old_holding_list, self._sell_today_holding_list
        else:
            old_list, today_list = self._buy_old_holding_list, self._buy_today_holding_list
        if old_list:
            old_price, old_quantity = old_list.pop()
            if old_quantity > left_quantity:
                consumed = left_quantity
                rest = [(old_price, old_quantity - left_quantity)]
                if trade.side == SIDE.BUY:
                    self._sell_old_holding_list = rest
                else:
                    self._buy_old_holding_list = rest
            else:
                consumed = old_quantity
            left_quantity -= consumed
            delta += self._cal_realized_pnl(old_price, trade.last_price, trade.side, consumed)
        while left_quantity > 0 and today_list:
            oldest_price, oldest_quantity = today_list.pop()
            if oldest_quantity > left_quantity:
                consumed = left_quantity
                today_list.append((oldest_price, oldest_quantity - left_quantity))
            else:
                consumed = oldest_quantity
            left_quantity -= consumed
            delta += self._cal_realized_pnl(oldest_price, trade.last_price, trade.side, consumed)
        return delta

    def apply_trade(self, trade):
        env = Environment.get_instance()
        trade_quantity = trade.last_quantity
        avg_commission = trade.commission / trade_quantity
        if trade.side == SIDE.BUY:
            if trade.position_effect == POSITION_EFFECT.OPEN:
                self._buy_avg_open_price = (self._buy_avg_open_price * self.buy_quantity +
                                            trade_quantity * trade.last_price) / \
                    (self.buy_quantity + trade_quantity)
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (trade.last_price, trade_quantity))
                self._history_buy_holding_list.insert(
                    0, (trade.last_price, trade_quantity, env.trading_dt, avg_commission))
                return -1 * self._margin_of(trade_quantity, trade.last_price)
            old_margin = self.margin
            self._sell_transaction_cost += trade.transaction_cost
            delta = self._close_holding(trade)
            self._sell_realized_pnl += delta
            return old_margin - self.margin
        if trade.position_effect == POSITION_EFFECT.OPEN:
            self._sell_avg_open_price = (self._sell_avg_open_price * self.sell_quantity +
                                         trade_quantity * trade.last_price) / \
                (self.sell_quantity + trade_quantity)
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (trade.last_price, trade_quantity))
            self._history_sell_holding_list.insert(
                0, (trade.last_price, trade_quantity, env.trading_dt, avg_commission))
            return -1 * self._margin_of(trade_quantity, trade.last_price)
        old_margin = self.margin
        self._buy_transaction_cost += trade.transaction_cost
        delta = self._close_holding(trade)
        self._buy_realized_pnl += delta
        return old_margin - self.margin

    def output_json(self):
        markup = self.markup
        rows = []
        for direction, pnl, avg, quantity, margin in (
                ("LONG", self.buy_pnl, self.buy_avg_open_price, self.buy_quantity, self.buy_margin),
                ("SHORT", self.sell_pnl, self.sell_avg_open_price, self.sell_quantity, self.sell_margin)):
            rows.append({
                "symbol_ty": "CUSTOM", "asset_code": self.order_book_id, "profit_and_loss": pnl,
                "avg_price": avg, "close_price": self.last_price, "pos_amount": quantity,
                "pos_value": quantity * self.last_price * self.contract_multiplier,
                "pos_type": "OPTION", "pos_direction": direction, "margin": margin, "markup": markup})
        return [r for r in rows if r["pos_amount"]]


_EFFECTS = (POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY,
            POSITION_EFFECT.CLOSE_ONLY_TODAY)


class IdiomaticOptionHolding(PyOptionHolding):
    def _multiplier(self, env=None):
        env = env or Environment.get_instance()
        return env.get_instrument(self._order_book_id).contract_multiplier

    @property
    def buy_quantity(self):
        return sum(q for _, q in self._buy_old_holding_list) + sum(q for _, q in self._buy_today_holding_list)

    @property
    def sell_quantity(self):
        return sum(q for _, q in self._sell_old_holding_list) + sum(q for _, q in self._sell_today_holding_list)

    def _side(self, buy, last_price, multiplier):
        """(quantity, holding cost, pnl) of a side."""
        if buy:
            parcels = self._buy_old_holding_list + self._buy_today_holding_list
            old_pnl, realized, before = self._old_buy_pnl, self._buy_realized_pnl, \
                self._buy_avg_holding_price_before_settle
        else:
            parcels = self._sell_old_holding_list + self._sell_today_holding_list
            old_pnl, realized, before = self._old_sell_pnl, self._sell_realized_pnl, \
                self._sell_avg_holding_price_before_settle
        quantity = sum(q for _, q in parcels)
        cost = sum(p * q * multiplier for p, q in parcels)
        if self._is_settled:
            return quantity, cost, old_pnl
        avg = 0 if quantity == 0 else cost / multiplier / quantity
        holding = ((last_price - avg) if buy else (avg - last_price)) * quantity * multiplier
        return quantity, cost, old_pnl + (holding + realized)

    @property
    def margin(self):
        parcels = (self._buy_old_holding_list + self._buy_today_holding_list,
                   self._sell_old_holding_list + self._sell_today_holding_list)
        if not (parcels[0] or parcels[1]):
            return 0
        multiplier = self._multiplier()
        return sum(p * q * multiplier for p, q in parcels[0]) + sum(p * q * multiplier for p, q in parcels[1])

    @property
    def buy_pnl(self):
        if self._is_settled:
            return self._old_buy_pnl
        return self._side(True, self.last_price, self._multiplier())[2]

    def output_json(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        multiplier = instrument.contract_multiplier
        last = self.last_price
        prev = env.data_source.get_pre_settle_price(instrument, env.calendar_dt)
        markup = float("nan") if prev == 0 else (last - prev) / prev
        rows = []
        for buy, direction, avg_open in ((True, "LONG", self._buy_avg_open_price),
                                         (False, "SHORT", self._sell_avg_open_price)):
            quantity, cost, pnl = self._side(buy, last, multiplier)
            if quantity:
                rows.append({
                    "symbol_ty": "CUSTOM", "asset_code": self._order_book_id, "profit_and_loss": pnl,
                    "avg_price": avg_open, "close_price": last, "pos_amount": quantity,
                    "pos_value": quantity * last * multiplier, "pos_type": "OPTION",
                    "pos_direction": direction, "margin": cost, "markup": markup})
        return rows

    def apply_trade(self, trade):
        quantity, price, side = trade.last_quantity, trade.last_price, trade.side
        buy = check_fill(quantity, price, side)
        commission = trade.commission
        if not math.isfinite(commission):
            raise ValueError("commission must be a finite amount, not %s" % commission)
        avg_commission = commission / quantity
        effect = trade.position_effect
        if effect not in _EFFECTS:
            raise ValueError("position_effect must be OPEN, CLOSE or CLOSE_TODAY, not %r" % (effect,))
        fee = trade.transaction_cost
        if not math.isfinite(fee):
            raise ValueError("transaction_cost must be a finite amount, not %s" % fee)
        env = Environment.get_instance()
        if effect == POSITION_EFFECT.OPEN:
            multiplier = self._multiplier(env)
            if buy:
                held = self.buy_quantity
                self._buy_avg_open_price = (self._buy_avg_open_price * held + quantity * price) / (held + quantity)
                self._buy_transaction_cost += fee
                self._buy_today_holding_list.insert(0, (price, quantity))
                self._history_buy_holding_list.insert(0, (price, quantity, env.trading_dt, avg_commission))
            else:
                held = self.sell_quantity
                self._sell_avg_open_price = (self._sell_avg_open_price * held + quantity * price) / (held + quantity)
                self._sell_transaction_cost += fee
                self._sell_today_holding_list.insert(0, (price, quantity))
                self._history_sell_holding_list.insert(0, (price, quantity, env.trading_dt, avg_commission))
            return -1 * (quantity * multiplier * price)
        old = self._sell_old_holding_list if buy else self._buy_old_holding_list
        today = self._sell_today_holding_list if buy else self._buy_today_holding_list
        multiplier = self._multiplier(env) if old or today else 1
        left, delta, released, dropped = quantity, 0, 0, ()
        if old:
            consumed, rest, pnl, cost = _take(old.pop(), left, price, buy, multiplier)
            if rest:
                dropped = list(old)  # the rest replaces the whole list: the others leave
                if buy:
                    self._sell_old_holding_list = [rest]
                else:
                    self._buy_old_holding_list = [rest]
            left -= consumed
            delta += pnl
            released += cost
        while left > 0 and today:
            consumed, rest, pnl, cost = _take(today.pop(), left, price, buy, multiplier)
            if rest:
                today.append(rest)
            left -= consumed
            delta += pnl
            released += cost
        for p, q in dropped:
            released += p * q * multiplier
        book_close(self, buy, fee, delta)
        return released
