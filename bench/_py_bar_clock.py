"""The bar clock's DateTime as a competent Python programmer writes it, the
comparison of bench/bar_clock.py: the bar name a keyword-only argument of
__new__, replace building the new value through the class (the faster of that
and the base's replace), the bar name carried into pickles."""
import datetime


class DateTime(datetime.datetime):
    def __new__(cls, *args, bar_name=None, **kwargs):
        value = super().__new__(cls, *args, **kwargs)
        value.bar_name = bar_name
        return value

    def replace(self, year=None, month=None, day=None, hour=None, minute=None, second=None,
                microsecond=None, tzinfo=True):
        return type(self)(self.year if year is None else year, self.month if month is None else month,
                          self.day if day is None else day, self.hour if hour is None else hour,
                          self.minute if minute is None else minute, self.second if second is None else second,
                          self.microsecond if microsecond is None else microsecond,
                          self.tzinfo if tzinfo is True else tzinfo, bar_name=self.bar_name)

    def __reduce_ex__(self, protocol):
        cls, args = super().__reduce_ex__(protocol)
        return cls, args, vars(self)
