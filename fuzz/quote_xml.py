"""Fuzzes the quote XML reader of the live quotes module against ElementTree and
pandas reading the same bytes (bench/_py_live_quotes.py).

An input is either a reply as it comes (mutated from the seeds) or a recipe for
a well-formed reply of codes, records and items whose Ids and Value texts it
chooses, so that both the typed columns and the row reading see odd values.
Each reply is read by one of the three readers (stock minute bars, stock daily
bars, option bars).  No crash, no hang, and the same frame as the reference, or
the same error with the same message; the only other outcome allowed is one of
the reader's refusals (declared entities, a reply too large).

    python fuzz/quote_xml.py [runs]
"""
import math
import os
import sys
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
import _harness  # noqa: E402
import numpy  # noqa: E402,F401  (imported before the reference: the libraries stay uninstrumented)
import pandas  # noqa: E402,F401

# An Id outside the reader's field table fails the whole reply: such Ids are rare.
ODD_IDS = ["99", "", "1 ", "01", "18", "72"]
VALUES = ["2908211430", "2908211431", "20190821", "10.5", "-3", "1e3", "", "nan", "inf", "1e400", " 7 ", "1_0",
          "-2908211430", "12345678", "2913211430", "29082114300000000000000", "٢٩٠٨٢١١٤٣٠", "平安银行", "0x10",
          "<b/>", "1<b/>2", "<!-- c -->5", "&amp;", "&#49;"]


def seeds():
    clean = ('<?xml version="1.0" encoding="gb2312"?><Quote><Source>行情</Source><DataResult>'
             '<CodeIndex Code="SZ(000001)"><Record><Item Id="5"><Value>平安银行</Value></Item>'
             '<Item Id="1"><Value>2908211430</Value></Item><Item Id="7"><Value>10.5</Value></Item></Record>'
             '<Record><Item Id="1"><Value>2908211431</Value></Item><Item Id="7"><Value>10.6</Value></Item></Record>'
             '</CodeIndex></DataResult></Quote>')
    raw = [
        clean.encode("gb2312"),
        b"<Q><DataResult><CodeIndex Code='a'><Record><Item Id='1'><Value>20190821</Value></Item></Record>"
        b"</CodeIndex><CodeIndex/></DataResult></Q>",
        b'<!DOCTYPE q [<!ENTITY a "1">]><q><DataResult>&a;</DataResult></q>',
        b'<!DOCTYPE q SYSTEM "q.dtd"><q>&x;</q>',
        b"<Q><DataResult><CodeIndex Code='a'><Record><Item Id='7'><Value>1</Value></Item></Record>"
        b"<Record><Item Id='8'><Value>2</Value></Item></Record></CodeIndex></DataResult></Q>",
        b"<Q><DataResult></Q>",
        b"<Q>\xb0\xa1\xff</Q>",
    ]
    # A recipe: the first byte chooses the reader and a structured reply.
    return [b"\x00" + s for s in raw] + [b"\xff" + bytes(range(64)), b"\xc1" + b"\x07" * 80]


def recipe(fdp, ids):
    """A well-formed reply of Items of the field table `ids` from the provider's
    choices (an exhausted provider answers zeros: those choose the plain forms)."""
    utf8 = fdp.ConsumeIntInRange(0, 15) == 15  # the GB2312 decoding refuses it where it differs
    parts = ['<?xml version="1.0" encoding="gb2312"?><Quote>']
    if fdp.ConsumeBool():
        parts.append("<Source>行情中心</Source>")
    parts.append("<DataResult>")
    for c in range(fdp.ConsumeIntInRange(1, 3)):
        code = fdp.ConsumeIntInRange(0, 7)
        parts.append("<CodeIndex>" if code == 7 else '<CodeIndex Code="SZ(%06d)">' % code)
        for r in range(fdp.ConsumeIntInRange(1, 4)):
            parts.append("<Record>")
            for i in range(fdp.ConsumeIntInRange(1, 6)):
                pick = fdp.ConsumeIntInRange(0, 255)
                if pick < 250:
                    attr = ' Id="%s"' % ids[pick % len(ids)]
                elif pick < 255:
                    attr = ' Id="%s"' % ODD_IDS[pick % len(ODD_IDS)]
                else:
                    attr = ""
                how = fdp.ConsumeIntInRange(0, 15)
                if how < 10:
                    value = "<Value>%s</Value>" % VALUES[how * 7 % len(VALUES) if how else 0]
                elif how < 12:
                    value = "<Value>%d</Value>" % fdp.ConsumeInt(8)
                elif how < 14:
                    text = fdp.ConsumeUnicodeNoSurrogates(12)
                    if how == 12:  # characters XML allows, mostly
                        text = "".join(ch for ch in text if ch >= " " or ch in "\t\n")
                    value = "<Value>%s</Value>" % escape(text)
                elif how == 14:
                    value = "<Value/>"
                else:
                    value = ""  # no Value element
                parts.append("<Item%s>%s</Item>" % (attr, value))
            parts.append("</Record>")
        parts.append("</CodeIndex>")
    parts.append("</DataResult></Quote>")
    text = "".join(parts)
    return text.encode("utf-8") if utf8 else text.encode("gb2312", errors="replace")


_state = {}


def setup():
    import xml.etree.ElementTree as ET

    import pandas as pd
    from _py_live_quotes import option_time, read_xml, stock_minute_time

    from orbisk.mod.stock.data import live_quotes as lq
    from orbisk.mod.stock.model import Instrument

    lq.system_log = type("Quiet", (), {"info": lambda *a, **k: None})()

    class Stub:
        reply = b""

        def depot_request(self, **kwargs):
            return self.reply

    stub = Stub()
    stock = lq.StockBaseDataRequest(Instrument(order_book_id="000001.XSHE", market_hq="SZ", symbol_hq="000001"))
    option = lq.OptionBaseDataRequest(Instrument(order_book_id="10001913.XSHG", market_hq="SHO", symbol_hq="1"))
    for req in (stock, option):
        req.tl_api = stub
        req.set_start("20190821093000")
        req.set_end("20190821150000")
    _state.update(pd=pd, ET=ET, read_xml=read_xml, stub=stub, readers=[
        (lambda: stock.handle_minute("m"), stock, stock_minute_time),
        (lambda: stock.handle_minute("d"), stock, pd.Timestamp),
        (lambda: option.parse_result(stub.reply), option, option_time),
    ])


def outcome(fn):
    try:
        return fn()
    except RecursionError:
        raise
    except Exception as e:  # noqa: BLE001
        return e


def same_cell(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a is b or a == b or (a is _state["pd"].NaT and b is _state["pd"].NaT)


def check(ours, theirs, reply):
    ET = _state["ET"]
    if isinstance(ours, Exception) and "refused" in str(ours) and isinstance(ours, (ValueError, ET.ParseError)):
        return  # declared entities, or a reply too large
    if isinstance(theirs, Exception) or isinstance(ours, Exception):
        if type(ours) is not type(theirs) or str(ours) != str(theirs):
            raise AssertionError("%r != %r for %r" % (ours, theirs, reply))
        if isinstance(theirs, ET.ParseError) and (ours.code, ours.position) != (theirs.code, theirs.position):
            raise AssertionError("%r != %r for %r" % ((ours.code, ours.position), (theirs.code, theirs.position),
                                                      reply))
        return
    if list(ours.columns) != list(theirs.columns) or list(ours.dtypes) != list(theirs.dtypes):
        raise AssertionError("%r != %r for %r" % (ours.dtypes, theirs.dtypes, reply))
    for col in theirs.columns:
        a, b = ours[col].tolist(), theirs[col].tolist()
        if len(a) != len(b) or not all(same_cell(x, y) for x, y in zip(a, b)):
            raise AssertionError("column %r: %r != %r for %r" % (col, a, b, reply))


def one_input(data):
    if not _state:
        setup()
    if len(data) < 1:
        return
    import atheris
    choice, rest = data[0], data[1:]
    read, request, time_reader = _state["readers"][choice % 3]
    if choice & 0x80:
        reply = recipe(atheris.FuzzedDataProvider(rest), request.fields_id)
    else:
        reply = rest
    _state["stub"].reply = reply
    ours = outcome(read)
    theirs = outcome(lambda: _state["read_xml"](reply, request.fields, request.fields_id, time_reader))
    check(ours, theirs, reply)


if __name__ == "__main__":
    # ElementTree's Python layer and the reference reading get coverage.
    sys.exit(_harness.main(__file__, seeds, one_input, instrument=("xml.etree.ElementTree", "_py_live_quotes")))
