"""orbisk: native core of a quantitative trading and research kit."""
from pkgutil import extend_path

# The platform's modules of this package may live in another folder (the
# stand-ins beside a development tree): the package spans them all.
__path__ = extend_path(__path__, __name__)

__version__ = "0.1.0"
