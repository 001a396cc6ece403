"""Numeric core of the fund plug-in: rounding, subscription decisions, day-bar records."""

from collections.abc import Sequence
from typing import Final

import numpy as np
from numpy.typing import NDArray

FIELD_U8: Final[int]
FIELD_F8: Final[int]
FIELD_BOOL: Final[int]
FIELD_S10: Final[int]

RULE_UINT_COLUMN: Final[int]
RULE_NAN: Final[int]
RULE_FLOAT_COLUMN: Final[int]
RULE_FLOAT_OR_NAN: Final[int]
RULE_CONSTANT: Final[int]
RULE_SHIFTED: Final[int]
RULE_ISNAN_FLAG: Final[int]
RULE_SUSPENDED: Final[int]
RULE_STATUS_TEXT: Final[int]
RULE_DATETIME_NS: Final[int]

OUTCOME_FILL: Final[int]
OUTCOME_CAP: Final[int]
OUTCOME_REJECT: Final[int]

def round_half_even(x: float, ndigits: int) -> float:
    """x rounded to ndigits (0..22) decimal places, ties to even, as round(x, ndigits)."""

def subscription_amount(last: float, quantity: float) -> float:
    """round(last * quantity + 0.00005, 4): the amount of a subscription."""

def check_subscription(
    is_buy: bool, quantity: float, last: float, upper: float, lower: float, limit_on: bool
) -> tuple[int, float]:
    """(outcome, total_cost) of an order, without the trading lot."""

def capped_lots(upper: float, last: float, round_lot: float) -> float:
    """Whole lots under the upper limit: trunc(upper / last / round_lot)."""

def decide_subscription(
    is_buy: bool,
    quantity: float,
    last: float,
    upper: float,
    lower: float,
    round_lot: float,
    limit_on: bool,
) -> tuple[int, float, float]:
    """(outcome, total_cost, lots) of an order; lots is NaN unless capped."""

def commission(is_buy: bool, quantity: float, price: float, fee_ratio: float) -> float:
    """quantity * price * fee_ratio for a buy, 0.0 otherwise."""

def assemble_bars(
    out: NDArray[np.uint8],
    itemsize: int,
    fields: list[tuple[int, int, int, int, int, float]],
    nrows: int,
    float_columns: list[NDArray[np.float64]],
    uint_columns: list[NDArray[np.uint64]],
    datetime_columns: list[NDArray[np.int64]],
    text_columns: list[tuple[str, NDArray[np.object_] | list[object] | tuple[object, ...]]],
    halt_texts: Sequence[str],
) -> None:
    """Fill the bytes of a record array (a uint8 view) from fund columns in one pass."""
