"""
Numeric core of the fund plug-in: day-bar records from fund columns, trailing metrics of fund panels.
"""

from collections.abc import Sequence
from typing import Annotated

import numpy
from numpy.typing import NDArray


FIELD_U8: int = 0

FIELD_F8: int = 1

FIELD_BOOL: int = 2

FIELD_S10: int = 3

RULE_UINT_COLUMN: int = 0

RULE_NAN: int = 1

RULE_FLOAT_COLUMN: int = 2

RULE_FLOAT_OR_NAN: int = 3

RULE_CONSTANT: int = 4

RULE_SHIFTED: int = 5

RULE_ISNAN_FLAG: int = 6

RULE_SUSPENDED: int = 7

RULE_STATUS_TEXT: int = 8

RULE_DATETIME_NS: int = 9

class BarPlan:
    """
    A record layout's fields, checked once, for filling the records of
    many funds.
    """

    def __init__(self, itemsize: int, fields: Sequence[tuple[int, int, int, int, int, float]], halt_texts: Sequence[str]) -> None:
        """Fields as (type, kind, offset, source, source2, constant) tuples."""

    @property
    def itemsize(self) -> int: ...

    def fill(self, out: Annotated[NDArray[numpy.uint8], dict(shape=(None,), order='C', device='cpu')], nrows: int, float_columns: Sequence[Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu', writable=False)]], uint_columns: Sequence[Annotated[NDArray[numpy.uint64], dict(shape=(None,), order='C', device='cpu', writable=False)]], datetime_columns: Sequence[Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)]], text_columns: Sequence[tuple[str, object, object]]) -> None:
        """
        Fill the bytes of a record array (a uint8 view) from one fund's columns in
        one pass; text columns as assemble_bars takes them.
        """

def assemble_bars(out: Annotated[NDArray[numpy.uint8], dict(shape=(None,), order='C', device='cpu')], itemsize: int, fields: Sequence[tuple[int, int, int, int, int, float]], nrows: int, float_columns: Sequence[Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu', writable=False)]], uint_columns: Sequence[Annotated[NDArray[numpy.uint64], dict(shape=(None,), order='C', device='cpu', writable=False)]], datetime_columns: Sequence[Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)]], text_columns: Sequence[tuple[str, object, object]], halt_texts: Sequence[str]) -> None:
    """
    Fill the bytes of a record array (a uint8 view) from fund columns in one pass.

    A text column is (name, buffer of objects, None) with one text per row, or
    (name, int8 codes, dictionary) with -1 for a missing text.
    """

def metric_names() -> list[str]:
    """The metrics trailing_metrics writes, in its order."""

def trailing_metrics(values: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu', writable=False)], rows: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], ends: Annotated[NDArray[numpy.int64], dict(shape=(None,), order='C', device='cpu', writable=False)], window: int, min_periods: int, periods_per_year: float, threads: int = 0) -> tuple[Annotated[NDArray[numpy.float64], dict(shape=(None, None, None))], tuple[int, int, float] | None]:
    """
    Trailing metrics of panel rows (funds x days, NaN where none) over the window
    ending on each day of ends: (array of ends x metrics x rows, None), or
    (array, (row, day, value)) naming the first value that is not a positive
    number. Metrics in the order of metric_names().
    """
