"""Stock utilities: the system's message catalogue, and the platform's helpers."""
from pkgutil import extend_path

# The platform's modules of this package may live in another folder (the
# stand-ins beside a development tree): the package spans them all.
__path__ = extend_path(__path__, __name__)


# The position models wrap their getters in the platform's decorator, which they
# look up on this package.  It is taken on first use, so that the package's own
# modules (the message catalogue, the bar clock, ...) import without the platform.
def __getattr__(name):
    if name == "update_invalid_nan":
        import orbisk

        return orbisk._from_platform("orbisk.mod.stock.utils._platform", name, __name__)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
