"""Stand-in for the package's argument validators (platform); keeps only what the
system calls.

`accepts(*validators)` checks the leading arguments of the function it wraps, one
validator per argument in order: a type, a tuple of types, or a `DateValidator`.
An argument left at a default of None, or given as None where the default is None,
passes.  A refused argument raises `TLInvalidArgument`.
"""
import datetime
import functools
import inspect

import numpy as np
import pandas as pd

from pellix.utils.exception import TLInvalidArgument


class DateValidator(object):
    """Takes what reads as a date: text, dates and date-times, time stamps, NumPy
    date-times and whole numbers written as yyyyMMdd; None stands for no date."""

    _TYPES = (str, datetime.date, pd.Timestamp, np.datetime64, int, np.integer)

    def validate(self, value):
        if value is None:
            return True
        return isinstance(value, self._TYPES) and not isinstance(value, bool)

    def describe(self):
        return "a date"


def _describe(validator):
    if isinstance(validator, DateValidator):
        return validator.describe()
    if isinstance(validator, tuple):
        return " or ".join(t.__name__ for t in validator)
    return validator.__name__


def _passes(validator, value):
    if isinstance(validator, DateValidator):
        return validator.validate(value)
    return isinstance(value, validator)


def accepts(*validators):
    def decorate(func):
        signature = inspect.signature(func)
        params = list(signature.parameters.values())[:len(validators)]

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            for param, validator in zip(params, validators):
                if param.name not in bound.arguments:
                    continue
                value = bound.arguments[param.name]
                if value is None and param.default is None:
                    continue
                if not _passes(validator, value):
                    raise TLInvalidArgument(
                        "%s: argument %s must be %s, not %r" % (func.__name__, param.name,
                                                                 _describe(validator), value))
            return func(*args, **kwargs)

        return wrapper

    return decorate
