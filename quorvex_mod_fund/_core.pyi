"""Numeric core of the fund plug-in: day-bar records from fund columns."""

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

def assemble_bars(
    out: NDArray[np.uint8],
    itemsize: int,
    fields: list[tuple[int, int, int, int, int, float]],
    nrows: int,
    float_columns: list[NDArray[np.float64]],
    uint_columns: list[NDArray[np.uint64]],
    datetime_columns: list[NDArray[np.int64]],
    text_columns: list[
        tuple[str, NDArray[np.object_], None] | tuple[str, NDArray[np.int8], Sequence[object]]
    ],
    halt_texts: Sequence[str],
) -> None:
    """Fill the bytes of a record array (a uint8 view) from fund columns in one pass.

    A text column is (name, buffer of objects, None) with one text per row, or (name, int8 codes,
    dictionary) with -1 for a missing text.
    """
