"""Stand-in for the package's data proxy (platform); keeps only what the system calls."""


class DataProxy(object):
    """The research and engine view of a data source."""

    def __init__(self, data_source):
        self._data_source = data_source

    def instruments(self, order_book_id):
        """The instrument record of `order_book_id`; None when the data source has none."""
        return self._data_source.instrument_dict.get(order_book_id, None)

    def public_fund_commission(self, order_book_id, buy):
        """A fund's fee rate: the front-end rate for a buy, the redemption rate for a sale."""
        instrument = self.instruments(order_book_id)
        if instrument is None:
            raise KeyError(order_book_id)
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
        return self._data_source.get_settle_price(self.instruments(order_book_id), date)
