"""Stand-in for the engine's data-source base class (platform); keeps only what the
system calls."""


class BaseDataSource(object):
    """The engine's data-source interface; a data source keeps its instrument list in
    `_instruments` (anything with `get_all_instruments()`)."""

    def get_all_instruments(self):
        """Every instrument record of the instrument list, in list order."""
        return self._instruments.get_all_instruments()
