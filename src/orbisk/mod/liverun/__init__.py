"""The real-time run: its service, engine plug-in, run logs and statistics."""
from pkgutil import extend_path

# The platform's modules of this package may live in another folder (the
# stand-ins beside a development tree): the package spans them all.
__path__ = extend_path(__path__, __name__)


# The engine asks the package for its plug-in factory, which the platform owns.
# It is taken on first use, so that the package's own modules (the statistics,
# the order relay) import without the platform.
def __getattr__(name):
    if name == "load_mod":
        import orbisk

        return orbisk._from_platform("orbisk.mod.liverun._platform", name, __name__)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
