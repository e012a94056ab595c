"""Stand-in for the engine's data access (platform)."""
