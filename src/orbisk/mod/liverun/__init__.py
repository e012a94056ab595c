"""The real-time run: its service, engine plug-in, run logs and statistics."""
from pkgutil import extend_path

# The platform's modules of this package may live in another folder (the
# stand-ins beside a development tree): the package spans them all.
__path__ = extend_path(__path__, __name__)

# The engine asks the package for its plug-in factory, which the platform owns.
from orbisk.mod.liverun._platform import load_mod  # noqa: E402,F401
