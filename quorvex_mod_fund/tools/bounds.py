"""Checks of the tools' options where they are read, before any work: each a bound that follows
from the work the option asks for, and one error naming the option and the value."""

from __future__ import annotations

import numbers
import threading
from typing import Any

import pandas as pd

#: The largest starting cash whose cents a float still holds exactly (2**53 cents).
MAX_CASH = float(2**53 // 100)


def longest_wait(option: str, value: float) -> float:
    """A positive number of seconds no longer than the longest wait the system can be given."""
    if value > threading.TIMEOUT_MAX:
        raise ValueError(
            f"{option} {value!r}: at most {threading.TIMEOUT_MAX:,.0f} seconds"
        )
    return value


def cash(option: str, value: Any) -> float:
    """A starting cash: from 0 up to the largest amount whose cents are kept exactly."""
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        amount = float(value)
        if 0 <= amount <= MAX_CASH:
            return amount
    raise ValueError(
        f"{option} must be an amount from 0 to {MAX_CASH:,.0f}, got {value!r}"
    )


def day(option: str, value: Any) -> pd.Timestamp:
    """A date (a date, a timestamp, or text such as 2024-01-02 or 20240102)."""
    stamp: pd.Timestamp | None
    try:
        stamp = pd.Timestamp(value)
    except (TypeError, ValueError, OverflowError):
        stamp = None
    if stamp is None or pd.isna(stamp):
        raise ValueError(f"{option} is not a date: {value!r}")
    day_start: pd.Timestamp = stamp.normalize()
    return day_start


def period(start: Any, end: Any) -> tuple[pd.Timestamp, pd.Timestamp]:
    """``start`` and ``end`` as dates, the end not before the start (in the words of a run)."""
    first, last = day("--start", start), day("--end", end)
    if last < first:
        raise ValueError(
            f"start date {first:%Y-%m-%d} is after end date {last:%Y-%m-%d}"
        )
    return first, last
