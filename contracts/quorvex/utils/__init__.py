"""Helpers: logs, date conversions, configuration."""
