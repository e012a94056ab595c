"""Plain-Python rendering of the quote reply readers (ElementTree and pandas), the
comparison of bench/live_quotes.py and the reference reading of the tests."""
import json
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd


def packed_code(text):
    """A time text as the packed minute code."""
    ts = pd.Timestamp(text)
    bits = "0000" + "{:08b}{:04b}{:05b}{:05b}{:06b}".format(ts.year - 1900, ts.month, ts.day, ts.hour, ts.minute)
    return int(bits, 2)


def decimal_time(value):
    """The decimal time form (year offset from 1990, then MMDDHHMM) as a Timestamp."""
    text = str(value)
    return pd.Timestamp("{}{} {}".format(int(text[:-8]) + 1990, text[-8:-4], text[-4:]))


def packed_time(code):
    bits = bin(code)[2:].rjust(28, "0")
    year, month, day = int(bits[0:8], 2) + 1900, int(bits[8:12], 2), int(bits[12:17], 2)
    hour, minute = int(bits[17:22], 2), int(bits[22:28], 2)
    return pd.Timestamp("{}-{}-{} {}:{}".format(year, month, day, hour, minute))


def stock_minute_time(text):
    return decimal_time(int(text))


def option_time(text):
    return pd.Timestamp(text) if len(text) == 8 else decimal_time(int(text))


def read_xml(reply, fields, fields_id, time_reader, data_fix_fn=None):
    """One row per Record of the first DataResult, then pandas' frame of the rows."""
    root = ET.fromstring(reply.decode("gb2312"))
    result = root.find("DataResult")
    if result is None or len(result) == 0:
        return pd.DataFrame()
    rows, last = [], {}
    for code_index in result.findall("CodeIndex"):
        for record in code_index.findall("Record"):
            row = {"ticker": code_index.get("Code")}
            for item in record.findall("Item"):
                id_ = item.get("Id")
                if id_ == "5":
                    continue
                try:
                    text = item.find("Value").text
                    value = time_reader(text) if id_ == "1" else float(text)
                except Exception:
                    value = None
                row[fields[fields_id.index(id_)]] = value
            try:
                kept = data_fix_fn(row, last_symbol_dict=last) if data_fix_fn else row
                rows.append(kept)
                last = kept
            except Exception:
                pass
    return pd.DataFrame(rows)


def read_json(reply, fields, fields_id, time_reader, data_fix_fn=None):
    """The futures reply's rows, then pandas' frame of them."""
    doc = json.loads(reply)
    first = doc["result"]["data"][0]
    ticker, rows = first["4"], []
    for bar in first["table"]:
        row = {"ticker": ticker}
        for key, value in bar.items():
            if key == "5":
                continue
            try:
                value = time_reader(value) if key == "1" else float(value)
            except Exception:
                value = None
            row[fields[fields_id.index(key)]] = value
        try:
            rows.append(data_fix_fn(row) if data_fix_fn else row)
        except Exception:
            pass
    return pd.DataFrame(rows)


# --- Column at a time: what a competent programmer writes for clean replies ----------

def decimal_times(values):
    """The decimal time form, a whole column at once."""
    v = np.asarray(values, dtype=np.int64)
    rest = v % 10 ** 8
    return pd.to_datetime(pd.DataFrame({"year": v // 10 ** 8 + 1990, "month": rest // 10 ** 6,
                                        "day": rest // 10 ** 4 % 100, "hour": rest // 100 % 100,
                                        "minute": rest % 100}))


def packed_times(values):
    """The packed minute code, a whole column at once."""
    v = np.asarray(values, dtype=np.int64)
    return pd.to_datetime(pd.DataFrame({"year": (v >> 20 & 0xFF) + 1900, "month": v >> 16 & 0xF,
                                        "day": v >> 11 & 0x1F, "hour": v >> 6 & 0x1F, "minute": v & 0x3F}))


def read_xml_columns(reply, fields, fields_id, times):
    """A clean reply (every Record holds its Items, each with a readable Value):
    one list per field while walking the tree, then each column converted whole."""
    root = ET.fromstring(reply.decode("gb2312"))
    names = dict(zip(fields_id, fields))
    tickers, columns = [], {}
    for code_index in root.find("DataResult").iter("CodeIndex"):
        code = code_index.get("Code")
        for record in code_index.iter("Record"):
            tickers.append(code)
            for item in record:
                id_ = item.get("Id")
                if id_ != "5":
                    columns.setdefault(names[id_], []).append(item[0].text)
    frame = {"ticker": tickers}
    for name, values in columns.items():
        frame[name] = times(values) if name == "trade_date" else np.array(values, dtype=float)
    return pd.DataFrame(frame)


def read_json_columns(reply, fields, fields_id, times):
    """A clean futures reply: pandas' frame of the bars, renamed and converted a
    column at a time."""
    first = json.loads(reply)["result"]["data"][0]
    frame = pd.DataFrame(first["table"]).drop(columns=["5"], errors="ignore")
    frame = frame.rename(columns=dict(zip(fields_id, fields)))
    for name in frame.columns:
        frame[name] = times(frame[name]) if name == "trade_date" else frame[name].astype(float)
    frame.insert(0, "ticker", first["4"])
    return frame
