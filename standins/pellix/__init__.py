"""Stand-in for the strategy engine ``pellix``.

The real engine is a platform component outside this package.  These modules keep
only the names the system's modules call, small and faithful to what they rely on.
"""


def export_as_api(func):
    """Publishes `func` into the strategy API under its name: into the current run's
    table (what its strategy sees) while a run is set up, else into the engine's
    own table of every run. Returns `func`."""
    from pellix.api import API_TABLE
    from pellix.environment import Environment

    env = Environment.get_instance()
    table = env.api_table if env is not None else API_TABLE
    table[func.__name__] = func
    return func
