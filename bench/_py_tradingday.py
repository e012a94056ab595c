"""A plain-Python rendering of the trading-calendar helpers over pandas, the
comparison of the calendar benchmark."""
import datetime

from cachetools.func import lru_cache

from orbisk.mod.talvo.research.lab_api import get_all_trade_days
from orbisk.mod.talvo.utils.deco_utils import copy_val

Market_Calendar_API = {m: get_all_trade_days for m in (None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND")}


@copy_val
@lru_cache(maxsize=len(Market_Calendar_API))
def getRawTradeDays(market="A"):
    return Market_Calendar_API[market]()


def prev_trade_day(myTime=None, market="A"):
    if not myTime:
        myTime = datetime.datetime.now()
    date_index = getRawTradeDays(market)
    i = date_index.searchsorted(myTime) - 1
    return date_index[i if i >= 0 else 0]


def next_trade_day(myTime=None, market="A"):
    if not myTime:
        myTime = datetime.datetime.now()
    date_index = getRawTradeDays(market)
    return date_index[date_index.searchsorted(myTime, side="right")]


@copy_val
@lru_cache(maxsize=len(Market_Calendar_API))
def getAllTradeDays(market="A"):
    return list(Market_Calendar_API[market]().strftime("%Y%m%d"))


def judgeTradeDay(myTime=None, market="A"):
    myTimeStr = (myTime or datetime.datetime.now()).strftime("%Y%m%d")
    return myTimeStr in getAllTradeDays(market)


def getLastTradeDay(myTime=None, market="A"):
    myTimeStr = (myTime or datetime.datetime.now()).strftime("%Y%m%d")
    sortDays = getAllTradeDays(market)
    appended = myTimeStr not in sortDays
    if appended:
        sortDays.append(myTimeStr)
    sortDays.sort()
    i = sortDays.index(myTimeStr) - 1
    if i < 0:  # nothing before: the first trading day
        return sortDays[1 if appended else 0]
    return sortDays[i]


def getDateRange(startTime, endTime, market="A"):
    sortDays = getAllTradeDays(market)
    startTime = startTime.strftime("%Y%m%d")
    soff = 0
    if startTime not in sortDays:
        sortDays.append(startTime)
        soff = 1
    endTime = endTime.strftime("%Y%m%d")
    eoff = 1
    if endTime not in sortDays:
        sortDays.append(endTime)
        eoff = 0
    sortDays.sort()
    return sortDays[sortDays.index(startTime) + soff:sortDays.index(endTime) + eoff]


def getDateCount(startTime, count, market="A"):
    sortDays = getAllTradeDays(market)
    startTime = startTime.strftime("%Y%m%d")
    offset = 1 if count < 0 else 0
    if startTime not in sortDays:
        sortDays.append(startTime)
        offset += -1 if count < 0 else (1 if count > 0 else 0)
    sortDays.sort()
    ix = sortDays.index(startTime) + offset
    if count < 0:
        return sortDays[max(ix + count, 0):ix]
    return sortDays[ix:ix + count]


def isMarketOpen(myTime=None, market="A"):
    if not myTime:
        myTime = datetime.datetime.now()
    if not judgeTradeDay(myTime, market):
        return False
    return int(myTime.strftime("%H%M")) >= 930
