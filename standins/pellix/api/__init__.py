"""Stand-in for the engine's strategy API (platform): the table of names that every
strategy's source code sees, filled by the modules that publish API functions."""

API_TABLE = {}
