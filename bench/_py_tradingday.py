"""The trading-calendar questions as a competent Python programmer answers them,
the comparison of the calendar benchmark: the calendar read once into a pandas
DatetimeIndex and a sorted list (and set) of its day texts, then a binary search
or a set lookup per question."""
import bisect


class Calendar(object):
    def __init__(self, index):
        self.index = index
        self.texts = list(index.strftime("%Y%m%d"))
        self.text_set = set(self.texts)

    def prev_trade_day(self, moment):
        i = self.index.searchsorted(moment) - 1
        return self.index[i if i >= 0 else 0]

    def next_trade_day(self, moment):
        return self.index[self.index.searchsorted(moment, side="right")]

    def judgeTradeDay(self, moment):
        return moment.strftime("%Y%m%d") in self.text_set

    def isMarketOpen(self, moment):
        return self.judgeTradeDay(moment) and moment.hour * 100 + moment.minute >= 930

    def getLastTradeDay(self, moment):
        i = bisect.bisect_left(self.texts, moment.strftime("%Y%m%d"))
        return self.texts[i - 1 if i > 0 else 0]

    def getDateRange(self, start, end):
        lo = bisect.bisect_left(self.texts, start.strftime("%Y%m%d"))
        hi = bisect.bisect_right(self.texts, end.strftime("%Y%m%d"))
        return self.texts[lo:hi]

    def getDateCount(self, start, count):
        text = start.strftime("%Y%m%d")
        i = bisect.bisect_left(self.texts, text)
        if count >= 0:
            return self.texts[i:i + count]
        end = i + 1 if i < len(self.texts) and self.texts[i] == text else i
        return self.texts[max(end + count, 0):end]
