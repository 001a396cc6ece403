"""The bar object that strategies, matchers and positions read: one day of one instrument."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from quorvex.utils.datetime_func import convert_int_to_datetime

NAN = float("nan")


def _python_value(value: Any) -> Any:
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="replace")
    if isinstance(value, np.generic):
        return value.item()
    return value


class BarObject:
    """Every field of the day's record as an attribute; a field the record lacks reads as NaN.

    ``datetime`` is a ``datetime.datetime`` (None without a record), byte texts are decoded,
    ``last`` is ``close``. A bar made without a record (no data that day) has NaN prices.
    """

    def __init__(self, instrument: Any, record: Any) -> None:
        self._instrument = instrument
        self._record = record
        # fields converted to Python values as they are read
        self._data: dict[str, Any] = {}

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        data = self._data
        if name in data:
            return data[name]
        record = self._record
        value: Any
        if record is None or name not in record.dtype.names:
            value = None if name == "datetime" else NAN
        elif name == "datetime":
            value = convert_int_to_datetime(record[name])
        else:
            value = _python_value(record[name])
        data[name] = value
        return value

    @property
    def instrument(self) -> Any:
        return self._instrument

    @property
    def order_book_id(self) -> str | None:
        return None if self._instrument is None else self._instrument.order_book_id

    @property
    def last(self) -> float:
        data = self._data
        close: float = data["close"] if "close" in data else self.__getattr__("close")
        return close

    @property
    def isnan(self) -> bool:
        """True when the bar carries no usable price."""
        flag = self.__getattr__("isnan")
        if (
            flag is not None
            and not (isinstance(flag, float) and math.isnan(flag))
            and bool(flag)
        ):
            return True
        last = self.last
        return last is None or (isinstance(last, float) and math.isnan(last))

    def __repr__(self) -> str:
        return f"BarObject({self.order_book_id!r}, datetime={self.datetime}, last={self.last})"
