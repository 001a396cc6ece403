"""Core machinery of the host: events."""
