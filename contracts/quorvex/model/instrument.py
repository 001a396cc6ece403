"""The instrument model: a read-only view of a dictionary of reference data."""

from __future__ import annotations

from typing import Any

from quorvex.const import INSTRUMENT_TYPE


class Instrument:
    """One tradable instrument; subclasses add properties that read more entries of ``_dict``."""

    def __init__(self, dic: dict[str, Any]) -> None:
        self._dict = dic

    @property
    def order_book_id(self) -> str:
        order_book_id: str = self._dict["order_book_id"]
        return order_book_id

    @property
    def symbol(self) -> str:
        symbol: str = self._dict.get("symbol", self.order_book_id)
        return symbol

    @property
    def round_lot(self) -> float:
        value = self._dict.get("round_lot")
        return 1.0 if value is None else value

    @property
    def exchange(self) -> str:
        value = self._dict.get("exchange")
        return "" if value is None else value

    @property
    def type(self) -> INSTRUMENT_TYPE:
        value = self._dict.get("type")
        if value is None:
            raise ValueError(
                f"instrument {self._dict.get('order_book_id')!r} has no type"
            )
        return value if isinstance(value, INSTRUMENT_TYPE) else INSTRUMENT_TYPE(value)

    @property
    def listed_date(self) -> Any:
        return self._dict.get("listed_date")

    @property
    def de_listed_date(self) -> Any:
        return self._dict.get("de_listed_date")

    def __repr__(self) -> str:
        return f"{type(self).__name__}(order_book_id={self._dict.get('order_book_id')!r}, symbol={self._dict.get('symbol')!r})"
