"""Shared parts of the data client: its error classes."""

from . import errors

__all__ = ["errors"]
