"""A plain-Python rendering of the bar clock's DateTime, for comparison only."""
import datetime


class DateTime(datetime.datetime):
    def __new__(cls, *args, **kwargs):
        bar_name = kwargs.pop("bar_name", None)
        value = datetime.datetime.__new__(cls, *args, **kwargs)
        value.bar_name = bar_name
        return value

    def replace(self, year=None, month=None, day=None, hour=None, minute=None, second=None,
                microsecond=None, tzinfo=True):
        year = self.year if year is None else year
        month = self.month if month is None else month
        day = self.day if day is None else day
        hour = self.hour if hour is None else hour
        minute = self.minute if minute is None else minute
        second = self.second if second is None else second
        microsecond = self.microsecond if microsecond is None else microsecond
        tzinfo = self.tzinfo if tzinfo is True else tzinfo
        return type(self)(year, month, day, hour, minute, second, microsecond, tzinfo,
                          bar_name=self.bar_name)
