"""Errors raised by the data client."""


class LumeraError(Exception):
    """Base class of every error the data service reports."""


class PermissionDenied(LumeraError):
    """The account may not read the requested data."""


class BadRequest(LumeraError):
    """The request was malformed (an argument of the wrong kind or form)."""
