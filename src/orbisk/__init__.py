"""orbisk: native core of a quantitative trading and research kit."""
from pkgutil import extend_path

# The platform's modules of this package may live in another folder (the
# stand-ins beside a development tree): the package spans them all.
__path__ = extend_path(__path__, __name__)

__version__ = "0.1.0"


def _platform_missing(error, needed_by):
    """The error to raise for `error`, a ModuleNotFoundError met while `needed_by`
    imports a piece of the platform: the same error for the same name, saying
    where the piece comes from; None when the missing module is no piece of the
    platform (a library) or the error says so already (a deeper import)."""
    name = error.name or ""
    if getattr(error, "_platform_piece", False) or name.split(".")[0] not in ("pellix", "orbisk"):
        return None
    # The product ships every system module: a missing name of either package is
    # the engine's or one of the platform's pure-script modules.
    explained = ModuleNotFoundError(
        "No module named %r: %s needs it, and it belongs to the orbisk platform (the engine pellix and the "
        "package's pure-script modules), which this package does not include; install the platform, or "
        "orbisk-platform-standins, which stands in for it" % (name, needed_by), name=name)
    explained._platform_piece = True
    return explained


def _from_platform(module, name, package):
    """`name` of the platform's `module`, offered by `package` (a package's
    module-level __getattr__): kept there after the first use; a missing
    platform raises as _platform_missing says."""
    import importlib
    import sys

    try:
        value = getattr(importlib.import_module(module), name)
    except ModuleNotFoundError as e:
        explained = _platform_missing(e, "%s.%s" % (package, name))
        if explained is None:
            raise
        raise explained from None
    setattr(sys.modules[package], name, value)
    return value
