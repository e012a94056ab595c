"""Package folder."""
from pkgutil import extend_path

# The platform's modules of this package may live in another folder (the
# stand-ins beside a development tree): the package spans them all.
__path__ = extend_path(__path__, __name__)
