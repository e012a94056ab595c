"""Stand-in for the engine's bar collection (platform): the engine uses the
system's own `BarMap`."""
from orbisk.mod.stock.bar import BarMap

__all__ = ["BarMap"]
