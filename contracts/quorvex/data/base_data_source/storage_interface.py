"""Interfaces of the stores that a data source reads, one set registered per instrument type.

Day bars are numpy record arrays with at least a ``datetime`` field holding the
``convert_date_to_int`` value of each date, sorted ascending. Dividend records carry
``ex_dividend_date`` and ``payable_date`` as YYYYMMDD ints, ``dividend_cash_before_tax`` and
``round_lot``; split records carry ``ex_date`` (``convert_date_to_int`` form) and ``split_factor``.
"""

from __future__ import annotations

import abc
from collections.abc import Iterable
from typing import Any

import numpy as np


class AbstractInstrumentStore(abc.ABC):
    """Yields instruments of one kind."""

    @abc.abstractmethod
    def get_instruments(self, id_or_syms: Iterable[str] | None = None) -> Iterable[Any]:
        """The instruments named (all when None)."""


class AbstractDayBarStore(abc.ABC):
    """Day bars of one instrument type."""

    @abc.abstractmethod
    def get_bars(self, order_book_id: str) -> np.ndarray | None:
        """All day-bar records of the instrument, by ascending ``datetime``."""

    def get_date_range(self, order_book_id: str) -> tuple[int, int]:
        """First and last ``datetime`` of the instrument's bars."""
        raise NotImplementedError


class AbstractDividendStore(abc.ABC):
    """Cash dividends of one instrument type."""

    @abc.abstractmethod
    def get_dividend(self, order_book_id: str) -> np.ndarray | None:
        """The instrument's dividend records, or None when there are none."""


class AbstractSimpleFactorStore(abc.ABC):
    """A table of factors per instrument (e.g. split factors)."""

    @abc.abstractmethod
    def get_factors(self, order_book_id: str) -> np.ndarray | None:
        """The instrument's factor records, or None when there are none."""
