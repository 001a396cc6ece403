"""Public funds as host instruments, and the loader that yields them from the data service."""

from __future__ import annotations

import datetime
from collections.abc import Iterable, Iterator
from typing import Any

import lumerac
import lumerac.fund
from quorvex.const import INSTRUMENT_TYPE
from quorvex.model.instrument import Instrument

#: Usual delays of each fund type, in trading days: (subscription to the confirmation of its units,
#: redemption to the arrival of its cash). Keys are fund types in lower case, as the data names them.
SETTLEMENT_DAYS = {
    "moneymarket": (1, 1),
    "money": (1, 1),
    "bond": (1, 2),
    "equity": (1, 3),
    "stock": (1, 3),
    "mixed": (1, 3),
    "hybrid": (1, 3),
    "index": (1, 3),
    "qdii": (2, 7),
}
#: Delays of a fund whose type is none of the above.
DEFAULT_SETTLEMENT_DAYS = (1, 3)

_NO_LISTING = datetime.datetime(1999, 1, 1)
_NO_DELISTING = datetime.datetime(2999, 12, 31)


def _entry(name: str) -> property:
    """A read-only property serving the instrument dictionary's entry ``name`` (None when absent)."""

    def read(self: Instrument) -> Any:
        return self._dict.get(name)

    read.__name__ = name
    return property(
        read, doc="The fund's {} as the data service gives it.".format(name)
    )


class FundInstrument(Instrument):
    @property
    def type(self) -> INSTRUMENT_TYPE:
        return INSTRUMENT_TYPE.PUBLIC_FUND

    accrued_daily = _entry("accrued_daily")
    amc = _entry("amc")
    amc_id = _entry("amc_id")
    benchmark = _entry("benchmark")
    establishment_date = _entry("establishment_date")
    fund_manager = _entry("fund_manager")
    fund_type = _entry("fund_type")
    investment_scope = _entry("investment_scope")
    issuer = _entry("issuer")
    latest_size = _entry("latest_size")
    min_investment = _entry("min_investment")
    stop_date = _entry("stop_date")
    transition_time = _entry("transition_time")
    trustee = _entry("trustee")
    listed_date = _entry("listed_date")
    de_listed_date = _entry("de_listed_date")

    def _usual_days(self) -> tuple[int, int]:
        if self._dict.get("accrued_daily"):
            return SETTLEMENT_DAYS["moneymarket"]
        kind = str(self._dict.get("fund_type") or "").strip().lower()
        return SETTLEMENT_DAYS.get(kind, DEFAULT_SETTLEMENT_DAYS)

    def _days(self, name: str, position: int) -> int:
        given: Any = self._dict.get(name)
        try:
            return int(given)
        # not given (None, NaN or NA): the type's usual delay
        except (TypeError, ValueError):
            return self._usual_days()[position]

    @property
    def confirm_days(self) -> int:
        """Trading days from a subscription to the confirmation of its units (0: the same day)."""
        return self._days("confirm_days", 0)

    @property
    def redemption_cash_days(self) -> int:
        """Trading days from a redemption to the arrival of its cash (0: the same day)."""
        return self._days("redemption_cash_days", 1)


def get_instruments(
    id_or_syms: Iterable[str] | None = None,
) -> Iterator[FundInstrument]:
    """Every fund the data service knows, or those named by id or symbol (a symbol wins over an id).

    Lazy: the data service is asked, with two calls for the whole universe, when the first instrument is
    requested.
    """
    ins_df = lumerac.fund.all_instruments()
    all_ins = {}
    for ins in lumerac.fund.instruments(ins_df.order_book_id):
        all_ins[ins.order_book_id] = ins
    sym_id_map = {}
    for ins in all_ins.values():
        sym_id_map[ins.symbol] = ins.order_book_id

    if id_or_syms is None:
        ins_iter = iter(all_ins.values())
    else:

        def _iter() -> Iterator[Any]:
            for id_or_sym in id_or_syms:
                o = sym_id_map.get(id_or_sym, id_or_sym)
                if o in all_ins:
                    yield all_ins[o]

        ins_iter = _iter()

    for ins in ins_iter:
        # the record's attribute table, in a dictionary of its own
        ins_dict = ins.__dict__.copy()
        if not ins_dict["listed_date"]:
            ins_dict["listed_date"] = _NO_LISTING
        if not ins_dict["de_listed_date"]:
            ins_dict["de_listed_date"] = _NO_DELISTING
        ins_dict["accrued_daily"] = bool(
            getattr(ins, "accrued_daily", False) or getattr(ins, "accrued_type", False)
        )
        yield FundInstrument(ins_dict)
