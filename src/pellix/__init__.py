"""Stand-in for the strategy engine ``pellix``.

The real engine is a platform component outside this package.  These modules keep
only the names the system's modules call, small and faithful to what they rely on.
"""
