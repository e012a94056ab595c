"""Plain-Python renderings of the two broker APIs' row handling, for the
benchmark only: futures positions and fills over the gateway's streamed replies,
margin positions over one terminal reply, as a careful Python programmer would
write them."""
import traceback

import pandas as pd

from orbisk.mod.tradeapi.sdk.utils import NameDict
from orbisk.utils.exception import TradeException
from orbisk.utils.logger import system_log

EMPTY = "参数输入有误"
SIDE_FIELDS = (("amount", "position"), ("today_amount", "today_position"), ("margin", "use_margin"),
               ("frozen_margin", "frozen_margin"), ("avg_price", "average_position_cost"),
               ("pnl", "position_profit"))
SIDE_KEYS = {side: tuple(("{}_{}".format(side, base), field) for base, field in SIDE_FIELDS)
             for side in ("long", "short")}


def _stamp(row, date_key, time_key):
    date = row.get(date_key, "")
    return pd.Timestamp("{}{}{}".format(date, " " if date else date, row[time_key]))


class FuturesRows:
    """The futures broker's streamed queries; `rpc` is the gateway client."""

    def __init__(self, rpc, side):
        self._trader_rpc = rpc
        self.SIDE = side

    def _stream(self, method, stem, prefix, result, fold):
        params = {}
        try:
            rpc = self._trader_rpc
            for meta, data in rpc.call_rpc(method, params, stream=True):
                reply = rpc.make_return(meta, data)
                if reply["success"]:
                    fold(result, reply["result"])
                elif "结果为空" in reply["msg"]:
                    continue
                else:
                    raise TradeException("%s: %s" % (prefix, reply["msg"] or EMPTY))
            system_log.info(stem + "_success", extra=dict({"status": "success"}, **params))
            return result
        except Exception:
            system_log.error(stem + "_fail", extra=dict({"status": "fail"}, **params))
            raise TradeException("%s: %s" % (prefix, traceback.format_exc()))

    @staticmethod
    def _fold_position(result, row):
        symbol = row["instrument_id"].upper()
        record = result.get(symbol)
        if record is None:
            record = NameDict()
        record["symbol"] = symbol
        record["amount"] = record.get("amount", 0) + row["position"]
        record["open_amount"] = record.get("open_amount", 0) + row["open_volume"]
        record["close_amount"] = record.get("close_amount", 0) + row["close_volume"]
        for key, field in SIDE_KEYS["long" if row["posi_direction"] == 2 else "short"]:
            record[key] = record.get(key, 0) + row[field]
        result[symbol] = record

    @property
    def positions(self):
        return self._stream("query_position", "positions", "账号持仓查询失败", {}, self._fold_position)

    def get_tradelogs(self):
        revert = self.SIDE.revert

        def fold(result, row):
            result.append(NameDict(symbol=row["instrument_id"].upper(), secondary_order_id=row["order_no"],
                                   amount=row["volume"], offset_flag=row["offset_flag"],
                                   side=revert(row["direction"]), trade_price=row["price"],
                                   datetime=_stamp(row, "trade_date", "trade_time"), commission=row["commission"]))
        return self._stream("query_trade", "tradelogs", "账号成交查询失败", [], fold)


class MarginRows:
    """The margin broker's positions query; `rpc` answers call_rpc_json."""

    def __init__(self, rpc, market, token):
        self._trader_rpc = rpc
        self.MARKET = market
        self._token = token

    def _get_account_token(self):
        return self._token

    @property
    def positions(self):
        request = {"ReqType": 1206, "method": "stockzub",
                   "params": {"FunID": 501002, "fund_token": self._get_account_token()}}
        extra = {"ReqType": 1206, "method": "stockzub", "params": {"FunID": 501002}}
        try:
            reply = self._trader_rpc.call_rpc_json(request)
            result = reply.get("result")
            if not result:
                raise TradeException("账号持仓查询失败({}): {}".format(
                    reply.get("id"), reply.get("error", {}).get("message") or EMPTY))
            system_log.info("positions_success", extra=dict(status="success", **extra))
            positions = {}
            revert = self.MARKET.revert
            for row in result.get("Array", ()):
                suffix = revert(row["SecurityID"])
                symbol = "{}{}".format(row["SecurityID"], ".%s" % suffix if suffix else "")
                last, avg, amount = row["LastPx"], row["AvgPx"], row["ActualAmt"]
                pnl = row.get("NetMoney") or (last - avg) * amount
                positions[symbol] = NameDict(
                    symbol=symbol, name=row["Symbol"], amount=amount, frozen_amount=row["FrozenAmt"],
                    available_amount=row["AvailableAmt"], market_value=row["OutMainCntryUIndex"], cost_basis=avg,
                    last_price=last, pnl=round(pnl, 4), profit_rate=round((last - avg) / avg, 4) if avg else None)
            return positions
        except Exception:
            system_log.error("positions_fail", extra=dict(status="fail", **extra))
            raise TradeException("账号持仓查询失败: %s" % traceback.format_exc())
