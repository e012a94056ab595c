"""Plain-Python rendering of the quote reply readers (ElementTree and pandas), the
comparison of bench/live_quotes.py and the reference reading of the tests."""
import json
import xml.etree.ElementTree as ET

import pandas as pd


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
