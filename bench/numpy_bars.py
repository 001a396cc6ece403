"""Day bars of an ordinary fund with status and limits, assembled with whole-column numpy operations.

The yardstick for the compiled engine: the same record, field for field, written the quickest plain-numpy
way. The record array is allocated once with its final type and every field is assigned as a whole column;
statuses become 10-byte text through ``astype("S10")`` after a missing status is mapped to b"".
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from quorvex_mod_fund.texts import HALT_STATUSES

#: Statuses on which a fund takes neither subscriptions nor redemptions when both sides show them.
HALT_TEXTS = np.array([s.encode() for s in HALT_STATUSES], dtype="S10")

#: The record of an ordinary fund with status, in the order the plug-in's field map gives.
BAR_DTYPE = np.dtype(
    [
        ("datetime", "<u8"),
        ("volume", "<f8"),
        ("total_turnover", "<f8"),
        ("limit_up", "<f8"),
        ("limit_down", "<f8"),
        ("subscribe_upper_limit", "<f8"),
        ("subscribe_lower_limit", "<f8"),
        ("redeem_lower_limit", "<f8"),
        ("open", "<f8"),
        ("high", "<f8"),
        ("low", "<f8"),
        ("close", "<f8"),
        ("prev_close", "<f8"),
        ("isnan", "<f8"),
        ("suspended", "bool"),
        ("subscribe_status", "S10"),
        ("redeem_status", "S10"),
    ]
)

_LIMITS = ("subscribe_upper_limit", "subscribe_lower_limit", "redeem_lower_limit")


def columns_of(
    frame: pd.DataFrame, nav_column: str = "unit_net_value"
) -> dict[str, Any]:
    """The plain arrays the assembly reads from a fund's joined net-value and status frame."""
    columns = {
        "dates": frame.index.to_numpy(),
        "nav": frame[nav_column].to_numpy(dtype=np.float64),
        "subscribe_status": frame["subscribe_status"].to_numpy(dtype=object),
        "redeem_status": frame["redeem_status"].to_numpy(dtype=object),
    }
    for name in _LIMITS:
        columns[name] = frame[name].to_numpy(dtype=np.float64)
    return columns


def date_ints(dates: np.ndarray) -> np.ndarray:
    """YYYYMMDDhhmmss of each datetime64 value, by integer calendar arithmetic on whole columns.

    Days since 1970 become (year, month, day) through the proleptic Gregorian calendar's 400-year
    cycles (civil-from-days); numpy's own month and year units are far slower on a column.
    """
    nanos = dates.astype("datetime64[ns]").view(np.int64)
    days = nanos // 86_400_000_000_000
    seconds = (nanos - days * 86_400_000_000_000) // 1_000_000_000
    z = days + 719_468
    era = z // 146_097
    doe = z - era * 146_097
    yoe = (doe - doe // 1_460 + doe // 36_524 - doe // 146_096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = np.where(mp < 10, mp + 3, mp - 9)
    year = yoe + era * 400 + (month <= 2)
    stamp = year * 10_000_000_000 + month * 100_000_000 + day * 1_000_000
    hours = seconds // 3600
    rest = seconds - hours * 3600
    minutes = rest // 60
    stamp += hours * 10_000 + minutes * 100 + (rest - minutes * 60)
    return stamp.astype(np.uint64)


def status_texts(values: np.ndarray) -> np.ndarray:
    """10-byte status texts; a missing status (None or NaN) is empty text."""
    return np.where(pd.isna(values), b"", values).astype("S10")


def assemble_columns(columns: dict[str, Any]) -> np.ndarray:
    """One record per row from prepared arrays, every field written as a whole column."""
    nav = columns["nav"]
    bars = np.empty(len(nav), dtype=BAR_DTYPE)
    bars["datetime"] = date_ints(columns["dates"])
    for name in ("volume", "total_turnover", "limit_up", "limit_down"):
        bars[name] = np.nan
    for name in _LIMITS:
        bars[name] = columns[name]
    for name in ("open", "high", "low", "close"):
        bars[name] = nav
    if len(nav):
        bars["prev_close"][0] = np.nan
        bars["prev_close"][1:] = nav[:-1]
    bars["isnan"] = np.isnan(nav)
    subscribe = status_texts(columns["subscribe_status"])
    redeem = status_texts(columns["redeem_status"])
    bars["suspended"] = (subscribe == redeem) & np.isin(redeem, HALT_TEXTS)
    bars["subscribe_status"] = subscribe
    bars["redeem_status"] = redeem
    return bars


def assemble_frame(
    frame: pd.DataFrame, nav_column: str = "unit_net_value"
) -> np.ndarray:
    """The whole assembly from the frame: column extraction, then the record."""
    return assemble_columns(columns_of(frame, nav_column))


def coded_columns(
    frame: pd.DataFrame, nav_column: str = "unit_net_value"
) -> dict[str, Any]:
    """The arrays of a frame whose statuses are categorical: codes (-1 missing) and their words."""
    columns = {
        "dates": frame.index.to_numpy(),
        "nav": frame[nav_column].to_numpy(dtype=np.float64),
        "words": np.array(list(frame["subscribe_status"].cat.categories), dtype="S10"),
        "subscribe_codes": frame["subscribe_status"].array.codes,
        "redeem_codes": frame["redeem_status"].array.codes,
    }
    for name in _LIMITS:
        columns[name] = frame[name].to_numpy(dtype=np.float64)
    return columns


def assemble_coded(columns: dict[str, Any]) -> np.ndarray:
    """As ``assemble_columns``, with statuses as codes into shared words (the client's form)."""
    nav = columns["nav"]
    bars = np.empty(len(nav), dtype=BAR_DTYPE)
    bars["datetime"] = date_ints(columns["dates"])
    for name in ("volume", "total_turnover", "limit_up", "limit_down"):
        bars[name] = np.nan
    for name in _LIMITS:
        bars[name] = columns[name]
    for name in ("open", "high", "low", "close"):
        bars[name] = nav
    if len(nav):
        bars["prev_close"][0] = np.nan
        bars["prev_close"][1:] = nav[:-1]
    bars["isnan"] = np.isnan(nav)
    words = np.append(
        columns["words"], b""
    )  # code -1, a missing status, is the last entry
    halt = np.append(np.isin(columns["words"], HALT_TEXTS), False)
    subscribe, redeem = columns["subscribe_codes"], columns["redeem_codes"]
    bars["suspended"] = (subscribe == redeem) & halt[redeem]
    bars["subscribe_status"] = words[subscribe]
    bars["redeem_status"] = words[redeem]
    return bars
