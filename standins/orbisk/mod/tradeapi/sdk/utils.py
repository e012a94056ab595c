"""Stand-in for the platform's broker-SDK utilities; keeps only `NameDict`."""


class NameDict(dict):
    """A dictionary whose keys also read and write as attributes."""

    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None
