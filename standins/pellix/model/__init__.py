"""Stand-in for the engine's models (platform)."""
