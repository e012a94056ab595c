"""Stand-in for the package's data proxy (platform); keeps only what the system calls."""


class DataProxy(object):
    """The research and engine view of a data source."""

    def __init__(self, data_source):
        self._data_source = data_source

    def instruments(self, order_book_id):
        """The instrument record of `order_book_id` (an identifier, else a symbol); None when
        the data source has none."""
        found = self._data_source.instrument_dict.get(order_book_id, None)
        return found if found is not None else self._instrument_by_symbol(order_book_id)

    def _known(self, order_book_id):
        """The instrument record of `order_book_id`; KeyError naming it when there is none."""
        instrument = self.instruments(order_book_id)
        if instrument is None:
            raise KeyError("unknown order_book_id %r: the data source's instrument list holds no such "
                           "instrument or symbol (an identifier of the list is expected, such as "
                           "'600000.XSHG' or '000001.XSHE')" % (order_book_id,))
        return instrument

    def public_fund_commission(self, order_book_id, buy):
        """A fund's fee rate: the front-end rate for a buy, the redemption rate for a sale."""
        instrument = self._known(order_book_id)
        return instrument.purchase_fee_rate if buy else instrument.redemption_fee_rate

    def get_dividend_by_book_date(self, order_book_id, date):
        """The cash dividend record of `order_book_id` for the day `date` (carrying `amount`,
        cash per share), or None; the data source's `get_dividend` answers it."""
        return self._data_source.get_dividend(order_book_id, date)

    def get_split_by_ex_date(self, order_book_id, date):
        """The share ratio of the splits effective on `date`, or None; the data source's
        `get_split` answers it."""
        return self._data_source.get_split(order_book_id, date)

    def get_settle_price(self, order_book_id, date):
        """The settlement price of `order_book_id` on the day `date`, from the data source
        (NaN when the day has no bar)."""
        return self._data_source.get_settle_price(self._known(order_book_id), date)

    def _instrument_by_symbol(self, symbol):
        for instrument in self._data_source.instrument_dict.values():
            if getattr(instrument, "symbol", None) == symbol:
                return instrument
        return None

    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The bar of `order_book_id` at `dt` in `frequency`: a BarObject over the data
        source's record, or None when the instrument or the record is unknown."""
        instrument = self.instruments(order_book_id)
        if instrument is None:
            return None
        record = self._data_source.get_bar(instrument, dt, frequency)
        if not record:
            return None
        from orbisk.mod.stock.bar import BarObject
        return BarObject(instrument, record)

    def get_prev_close(self, order_book_id, dt, frequency=None):
        """The close of the trading day before `dt`."""
        return self._data_source.get_pre_close_price(self._known(order_book_id), dt)

    def get_prev_settlement(self, order_book_id, dt):
        """The settlement price of the trading day before `dt`."""
        return self._data_source.get_pre_settle_price(self._known(order_book_id), dt)

    def raza_history(self, order_book_id, bar_count, frequency, fields, dt):
        """The last `bar_count` bars up to `dt`: for one field (text) a NumPy array, for a
        list of fields a frame with those columns."""
        import pandas as pd
        names = [fields] if isinstance(fields, str) else list(fields)
        result = self._data_source.history_bars(
            self._known(order_book_id), bar_count, frequency, names, dt)
        frame = pd.DataFrame(result["data"], index=result["index"], columns=names)
        return frame[fields].to_numpy() if isinstance(fields, str) else frame

    def get_previous_trading_date(self, date):
        """The trading date before `date` (a date, or a date-time whose date counts),
        a time stamp at midnight; None when the calendar has none."""
        import pandas as pd
        # The data source reads the calendar date of a date-time: a plain date is
        # given to it as its midnight.
        return self._data_source.get_pre_trade_date(pd.Timestamp(date))

    # Research look-ups.

    def previous_execution_day(self, dt):
        """The trading date before the calendar day of `dt`, a time stamp at midnight."""
        return self._data_source.get_pre_trade_date(dt)

    def ensure_execution_day(self, dt, direction=-1):
        """The day of `dt` at midnight when it trades; otherwise the trading date
        before it (`direction` -1) or after it (1)."""
        import pandas as pd

        day = pd.Timestamp(dt).normalize()
        calendar = self._data_source.get_trading_calendar()
        if day in calendar:
            return day
        if direction < 0:
            return self._data_source.get_pre_trade_date(day)
        return self._data_source.get_after_trade_date(day)

    def get_future_contracts(self, underlying_symbol, dt):
        """Identifiers of the variety's futures listed on the day of `dt`, nearest
        delivery first."""
        import pandas as pd

        day = pd.Timestamp(dt).normalize()
        found = []
        for ins in self._data_source.get_all_instruments():
            if getattr(ins, "type", None) != "futures":
                continue
            if getattr(ins, "underlying_symbol", None) != underlying_symbol:
                continue
            listed = getattr(ins, "listed_date", None)
            delisted = getattr(ins, "de_listed_date", None)
            if listed is None or delisted is None or not (listed <= day <= delisted):
                continue
            found.append((getattr(ins, "maturity_date", None) or delisted, ins.order_book_id))
        found.sort()
        return [oid for _, oid in found]

    def get_futures_info(self, symbol, date):
        """The variety record of `symbol`, or None."""
        return self._data_source.get_futures_info(symbol, date)

    def get_ticks(self, order_book_id, start_dt, end_dt, fields):
        """The ticks of `order_book_id` between two moments, a frame with "trade_date"."""
        return self._data_source.get_ticks(self._known(order_book_id), start_dt, end_dt, fields)

    @property
    def _dividends(self):
        """The dividend store of the data source."""
        return self._data_source._dividends
