"""Stock utilities: the system's message catalogue, and the platform's helpers."""
from pkgutil import extend_path

# The platform's modules of this package may live in another folder (the
# stand-ins beside a development tree): the package spans them all.
__path__ = extend_path(__path__, __name__)

# The position models wrap their getters in the platform's decorator, which they
# look up on this package.
from orbisk.mod.stock.utils._platform import update_invalid_nan  # noqa: E402,F401
