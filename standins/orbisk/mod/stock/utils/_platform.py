"""Stand-in for the package's stock utilities (platform); keeps only what the system calls."""
import functools


def update_invalid_nan(getter):
    """Wraps a property getter; the platform's filter of invalid values.

    The stand-in hands the getter's result on unchanged: a missing price stays NaN.
    """
    @functools.wraps(getter)
    def wrapper(*args, **kwargs):
        return getter(*args, **kwargs)
    return wrapper
