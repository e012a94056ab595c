"""Stand-in for the engine's data package (platform)."""
