"""Quote reply reading: one reply of 5,000 securities with several bars each, read
by the option request's parser and by the stock request's minute read, against
ElementTree collecting a list per field and pandas converting each column whole;
and a futures JSON reply against the json module, pandas' frame of the bars and
column-wise conversion.  Every frame is first checked equal to ours and to the
row-by-row reference reading of the tests."""
import json
import os
import random
import sys

import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _py_live_quotes import (decimal_times, option_time, packed_time, packed_times, read_json,  # noqa: E402
                             read_json_columns, read_xml, read_xml_columns, stock_minute_time)
from _timing import interleaved, row  # noqa: E402

from orbisk.mod.stock.data import live_quotes as lq  # noqa: E402
from orbisk.mod.stock.model import Instrument  # noqa: E402

SECURITIES, RECORDS = 5000, 5


def reply(ids):
    rnd = random.Random(3)
    parts = ['<?xml version="1.0" encoding="gb2312"?><Quote><Source>行情中心</Source><DataResult>']
    for s in range(SECURITIES):
        parts.append('<CodeIndex Code="SZ(%06d)">' % s)
        for r in range(RECORDS):
            parts.append("<Record>")
            for id_ in ids:
                if id_ == "1":
                    value = "29082114%02d" % (30 + r)
                elif id_ == "5":
                    value = "平安银行"
                else:
                    value = "%.2f" % rnd.uniform(1, 100)
                parts.append('<Item Id="%s"><Value>%s</Value></Item>' % (id_, value))
            parts.append("</Record>")
        parts.append("</CodeIndex>")
    parts.append("</DataResult></Quote>")
    return "".join(parts).encode("gb2312")


class Stub:
    def __init__(self, data):
        self.data = data

    def depot_request(self, **kwargs):
        return self.data


def main():
    option_reply = reply(lq.OPTION_FIELDS_REMOTE_ID)
    option = lq.OptionBaseDataRequest(Instrument(order_book_id="10001913.XSHG", market_hq="SHO", symbol_hq="1"))
    ours = lambda: option.parse_result(option_reply)  # noqa: E731
    theirs = lambda: read_xml_columns(option_reply, lq.OPTION_FIELDS_REMOTE,  # noqa: E731
                                      lq.OPTION_FIELDS_REMOTE_ID, decimal_times)
    reference = read_xml(option_reply, lq.OPTION_FIELDS_REMOTE, lq.OPTION_FIELDS_REMOTE_ID, option_time)
    pd.testing.assert_frame_equal(ours(), reference, check_exact=True)
    pd.testing.assert_frame_equal(theirs(), reference, check_exact=True)
    o, t = interleaved([ours, theirs], repeat=5)
    row("option reply, 5000 securities x %d bars (vs ElementTree, columns)" % RECORDS, o, t)

    stock_reply = reply(lq.STOCK_FIELDS_REMOTE_ID)
    stock = lq.StockBaseDataRequest(Instrument(order_book_id="000001.XSHE", market_hq="SZ", symbol_hq="000001"))
    stock.tl_api = Stub(stock_reply)
    stock.set_start("20190821093000")
    stock.set_end("20190821150000")
    ours = stock.handle_minute
    theirs = lambda: read_xml_columns(stock_reply, lq.STOCK_FIELDS_REMOTE,  # noqa: E731
                                      lq.STOCK_FIELDS_REMOTE_ID, decimal_times)
    reference = read_xml(stock_reply, lq.STOCK_FIELDS_REMOTE, lq.STOCK_FIELDS_REMOTE_ID, stock_minute_time)
    pd.testing.assert_frame_equal(ours(), reference, check_exact=True)
    pd.testing.assert_frame_equal(theirs(), reference, check_exact=True)
    o, t = interleaved([ours, theirs], repeat=5)
    row("stock minute read, 5000 securities x %d bars (vs ElementTree, columns)" % RECORDS, o, t)

    first = (2019 - 1900) << 20 | 8 << 16 | 21 << 11 | 9 << 6
    rnd = random.Random(5)
    table = [{"1": first + (i % 600 // 60) * 64 + i % 60, "7": rnd.uniform(3000, 4000), "8": 3551.0, "9": 3549.0,
              "11": 3550.0, "13": rnd.randint(1, 500), "19": 1e6, "14": 3, "15": 4, "18": 5, "65": 9000}
             for i in range(2000)]
    futures_reply = json.dumps({"error": None, "result": {"data": [{"4": "IF1909", "table": table}]}}).encode()
    futures = lq.FutureBaseDataRequest(Instrument(order_book_id="IF1909.CCFX", market_hq="UGFF", symbol_hq="IF1909"))
    futures.tl_api = Stub(futures_reply)
    futures.set_start("20190821090000")
    futures.set_end("20190821150000")
    ours = futures.handle_minute
    theirs = lambda: read_json_columns(futures_reply, lq.FUTURE_FIELDS_REMOTE,  # noqa: E731
                                       lq.FUTURE_FIELDS_ID, packed_times)
    reference = read_json(futures_reply, lq.FUTURE_FIELDS_REMOTE, lq.FUTURE_FIELDS_ID, packed_time)
    pd.testing.assert_frame_equal(ours(), reference, check_exact=True)
    pd.testing.assert_frame_equal(theirs(), reference, check_exact=True)
    o, t = interleaved([ours, theirs], repeat=7)
    row("futures minute read, 2000 bars (vs json, pandas columns)", o, t)


if __name__ == "__main__":
    main()
