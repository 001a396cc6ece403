"""Conversions between dates and the host's integer date forms.

``convert_date_to_int`` gives YYYYMMDDhhmmss, ``convert_date_to_date_int`` gives YYYYMMDD.
Both take one date-like value (and return a Python ``int``) or a whole column of them: a
``DatetimeIndex``, a datetime ``Series`` or a Series' ``.dt`` accessor (and return an int64
numpy array). Columns are converted in one vectorised step from their date parts.
"""

from __future__ import annotations

import datetime
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

_SCALAR_TYPES = (datetime.date, pd.Timestamp, np.datetime64, str)


def _scalar_parts(value: Any) -> tuple[int, int, int, int, int, int]:
    if value is pd.NaT or (isinstance(value, np.datetime64) and np.isnat(value)):
        raise ValueError("cannot convert a missing date (NaT) to an integer date")
    if isinstance(value, (np.datetime64, str)):
        value = pd.Timestamp(value)
    hour = getattr(value, "hour", 0)
    minute = getattr(value, "minute", 0)
    second = getattr(value, "second", 0)
    return value.year, value.month, value.day, hour, minute, second


def _column_parts(values: Any) -> list[np.ndarray]:
    """Date parts of a column as int64 arrays; a missing date is an error naming its position."""
    if isinstance(values, pd.Series):
        if not pd.api.types.is_datetime64_any_dtype(values.dtype):
            values = pd.to_datetime(values)
        values = values.dt
    elif isinstance(values, (np.ndarray, list, tuple)):
        values = pd.DatetimeIndex(values)
    if not hasattr(values, "year"):
        raise TypeError(f"cannot convert {type(values).__name__} to integer dates")
    parts: list[np.ndarray] = []
    for name in ("year", "month", "day", "hour", "minute", "second"):
        field = getattr(values, name, None)
        if field is None:  # plain dates have no time of day
            parts.append(np.zeros(len(parts[0]), dtype=np.int64))
            continue
        arr = np.asarray(field, dtype=np.float64)
        missing = np.flatnonzero(np.isnan(arr))
        if missing.size:
            raise ValueError(
                f"cannot convert a missing date (NaT) to an integer date: position {int(missing[0])}"
            )
        parts.append(arr.astype(np.int64))
    return parts


def _is_scalar(value: Any) -> bool:
    return isinstance(value, _SCALAR_TYPES) or value is pd.NaT


def convert_date_to_int(value: Any) -> Any:
    """Date-time to YYYYMMDDhhmmss: an ``int`` for one value, an int64 array for a column."""
    parts: Sequence[Any] = (
        _scalar_parts(value) if _is_scalar(value) else _column_parts(value)
    )
    y, mo, d, h, mi, s = parts
    return (
        y * 10_000_000_000
        + mo * 100_000_000
        + d * 1_000_000
        + h * 10_000
        + mi * 100
        + s
    )


def convert_date_to_date_int(value: Any) -> Any:
    """Date to YYYYMMDD: an ``int`` for one value, an int64 array for a column."""
    parts: Sequence[Any] = (
        _scalar_parts(value) if _is_scalar(value) else _column_parts(value)
    )
    y, mo, d, *_ = parts
    return y * 10_000 + mo * 100 + d


def convert_int_to_datetime(value: int) -> datetime.datetime:
    """YYYYMMDD or YYYYMMDDhhmmss integer to a ``datetime``."""
    value = int(value)
    if value < 100_000_000:  # YYYYMMDD
        value *= 1_000_000
    date_part, time_part = divmod(value, 1_000_000)
    y, md = divmod(date_part, 10_000)
    mo, d = divmod(md, 100)
    h, ms = divmod(time_part, 10_000)
    mi, s = divmod(ms, 100)
    try:
        return datetime.datetime(y, mo, d, h, mi, s)
    except ValueError as exc:
        raise ValueError(f"not an integer date: {value}") from exc


def convert_int_to_date(value: int) -> datetime.date:
    """YYYYMMDD or YYYYMMDDhhmmss integer to a ``date``."""
    return convert_int_to_datetime(value).date()


def convert_date_time_ms_int_to_datetime(value: int) -> datetime.datetime:
    """YYYYMMDDhhmmssmmm integer to a ``datetime`` with milliseconds."""
    seconds, ms = divmod(int(value), 1000)
    return convert_int_to_datetime(seconds).replace(microsecond=ms * 1000)


#: A date in a form that is not read; formatted with the value given.
NOT_A_DATE = "not a date: {!r} (use YYYYMMDD or YYYY-MM-DD)"


def to_timestamp(value: Any) -> pd.Timestamp:
    """A date given as date, datetime, Timestamp, numpy datetime, YYYYMMDD int or text, at midnight."""
    if type(value) is pd.Timestamp and value.tzinfo is None and _at_midnight(value):
        return value  # already what is asked for (the common case: a trading day)
    if (
        type(value) is datetime.datetime
        and value.tzinfo is None
        and not (value.hour or value.minute or value.second or value.microsecond)
    ):
        return pd.Timestamp(value)  # the run's day as a datetime: at midnight already
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return pd.Timestamp(convert_int_to_datetime(int(value))).normalize()
    if isinstance(value, str):
        text = value.strip()
        try:
            ts = pd.Timestamp(text)
        except ValueError as exc:
            raise ValueError(NOT_A_DATE.format(value)) from exc
    else:
        ts = pd.Timestamp(value)
    if pd.isna(ts):
        raise ValueError(f"not a date: {value!r}")
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return ts.normalize()


def _at_midnight(ts: pd.Timestamp) -> bool:
    return (
        ts.hour == 0
        and ts.minute == 0
        and ts.second == 0
        and ts.microsecond == 0
        and ts.nanosecond == 0
    )
