"""Walk-forward windows: ``TRAIN:TEST`` (for instance ``36M:12M``; a number and D (calendar
days), W, M or Y each) read, and the sweep's period cut into training and test windows: the first
training window starts on the sweep's first day, its test window starts the day after it ends,
and each next pair starts TEST later.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any

import pandas as pd

_TRAIN_TEST = re.compile(
    r"\s*(\d+)\s*([DWMY])\s*:\s*(\d+)\s*([DWMY])\s*", re.IGNORECASE
)

#: The longest a length may be written: 18 digits of days are beyond any date already.
_MOST_DIGITS = 18

_UNITS = {"D": "days", "W": "weeks", "M": "months", "Y": "years"}


@dataclass(frozen=True)
class Window:
    train_start: pd.Timestamp
    train_end: pd.Timestamp
    test_start: pd.Timestamp
    test_end: pd.Timestamp


def parse_walk_forward(text: str) -> tuple[pd.DateOffset, pd.DateOffset]:
    """``TRAIN:TEST`` as two lengths of time."""
    match = _TRAIN_TEST.fullmatch(str(text))
    if match and max(len(match[1]), len(match[3])) > _MOST_DIGITS:
        from quorvex_mod_fund.tools.sweep_grid import _shortened

        raise ValueError(
            "--walk-forward: a length of more than {} digits is beyond any date, got {}".format(
                _MOST_DIGITS, _shortened(str(text))
            )
        )
    if not match or int(match[1]) < 1 or int(match[3]) < 1:
        raise ValueError(
            "--walk-forward expects TRAIN:TEST, a whole number and D, W, M or Y each "
            f"(e.g. 36M:12M), got {text!r}"
        )
    return _offset(int(match[1]), match[2]), _offset(int(match[3]), match[4])


def _offset(count: int, unit: str) -> pd.DateOffset:
    kwds: dict[str, Any] = {_UNITS[unit.upper()]: count}
    return pd.DateOffset(**kwds)


def walk_forward_windows(
    lengths: tuple[pd.DateOffset, pd.DateOffset], start: pd.Timestamp, end: pd.Timestamp
) -> list[Window]:
    """The windows from ``start`` to ``end``: trains of the first length, tests of the second."""
    train, test = lengths
    one_day = pd.Timedelta(days=1)
    windows = []
    step = 0
    while True:
        try:
            train_start = start + test * step if step else start
            test_start = train_start + train
        except (OverflowError, ValueError):  # out of bounds: beyond any date
            break  # a length beyond any date: no further window fits in the period
        if test_start > end:
            break
        windows.append(
            Window(
                train_start,
                test_start - one_day,
                test_start,
                _window_end(test_start, test, end),
            )
        )
        step += 1
    if not windows:
        raise ValueError(
            f"--walk-forward: the period {start:%Y-%m-%d} to {end:%Y-%m-%d} holds no test window "
            f"after a training window of {_length(train)}"
        )
    return windows


def _window_end(
    test_start: pd.Timestamp, test: pd.DateOffset, end: pd.Timestamp
) -> pd.Timestamp:
    try:
        return min(test_start + test - pd.Timedelta(days=1), end)
    except (OverflowError, ValueError):  # out of bounds: beyond any date
        return end


def _length(offset: pd.DateOffset) -> str:
    return ", ".join(f"{v} {k}" for k, v in offset.kwds.items())
