"""A holding's lots, oldest first, and the walks over them.

Each subscription (or reinvested dividend) adds a lot. Two walks answer every question asked of the lots:
what is confirmed by a day (redeemable, earning), and which units a first-in-first-out redemption takes
(planned, for its fee and the fee's holding bands, then committed by the booking). The fee, the booking and
the fee bands read the same plan, so they cannot disagree about which units went.

A holding's lots can be built from plain values: ``Lots([Lot(units, trade_date, confirmed_on, cost),
...])``.
"""

from __future__ import annotations

import datetime
import math
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any

#: A lot smaller than this many units is gone (what float arithmetic leaves of a lot redeemed whole).
EMPTY = 1e-9

#: No day's figures worked out (``Lots.day_held``).
_NO_DAY: tuple[Any, tuple[bool, float, float]] = (object(), (True, 0.0, 0.0))


@dataclass(slots=True)
class Lot:
    """Units of one subscription (or of one reinvested dividend)."""

    units: float
    trade_date: datetime.date
    #: the trading day from which the units are redeemable (and earn, in a money-market fund)
    confirmed_on: datetime.date
    #: cash paid for the units still in the lot, fee included
    cost: float


@dataclass(slots=True, frozen=True)
class Portion:
    """Units a redemption takes from one lot: all of it (``whole``) or a part."""

    lot: Any
    units: float
    cost: float
    whole: bool


class Lots:
    """The lots of one holding, oldest first."""

    __slots__ = ("_lots", "quantity", "last_confirmation", "day_held")

    def __init__(self, lots: Iterable[Lot] = ()) -> None:
        self._lots: list[Lot] = list(lots)
        self.quantity = 0.0
        # the latest confirmation date: from then on every unit is confirmed
        self.last_confirmation = datetime.date.min
        #: the figures of one day (``held``) and the key they were asked under, kept until the
        #: lots are counted again (a lot changed in place is counted again: ``recount``)
        self.day_held = _NO_DAY
        self.recount()

    # --- the lots as a sequence ----------------------------------------------------------------

    def __iter__(self) -> Iterator[Lot]:
        return iter(self._lots)

    def __len__(self) -> int:
        return len(self._lots)

    def __getitem__(self, index: int) -> Lot:
        return self._lots[index]

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Lots):
            return self._lots == other._lots
        if isinstance(other, list):
            return self._lots == other
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return "Lots({!r})".format(self._lots)

    def add(self, lot: Lot) -> None:
        self._lots.append(lot)
        self.recount()

    def recount(self) -> None:
        """Drop emptied lots; count the units and the last confirmation again."""
        lots = self._lots
        units = [lot.units for lot in lots]
        if units and not min(units) > EMPTY:
            lots, units = self._drop_emptied()
        total = math.fsum(units)
        if total != total:  # a count that is not a number: its lot goes too
            lots, units = self._drop_emptied()
            total = math.fsum(units)
        self.quantity = total
        self.last_confirmation = max(
            [lot.confirmed_on for lot in lots], default=datetime.date.min
        )
        self.day_held = _NO_DAY

    def grow(self, rate: float) -> float:
        """Every lot's units grown by ``rate`` (a day's income paid as new units), counted again
        in the same pass: the new units, summed in the lots' order."""
        new_units = 0.0
        units = []
        for lot in self._lots:
            more = lot.units * rate
            lot.units += more
            new_units += more
            units.append(lot.units)
        total = math.fsum(units)
        if units and min(units) > EMPTY and total == total:
            # no lot emptied, no confirmation day changed: the count as ``recount`` makes it
            self.quantity = total
            self.day_held = _NO_DAY
        else:
            self.recount()
        return new_units

    def _drop_emptied(self) -> tuple[list[Lot], list[float]]:
        lots = self._lots = [lot for lot in self._lots if lot.units > EMPTY]
        return lots, [lot.units for lot in lots]

    # --- confirmed by a day --------------------------------------------------------------------

    def held(
        self, key: Any, day_of: Callable[[Any], datetime.date]
    ) -> tuple[bool, float, float]:
        """(every unit confirmed, units confirmed, cost of the units awaiting confirmation) on the
        day ``day_of(key)``; kept under ``key`` (the trading date-time the day is of) until the
        lots change."""
        kept = self.day_held
        if kept[0] is key:
            return kept[1]
        day = day_of(key)
        if self.all_confirmed(day):
            held = (True, self.quantity, 0.0)
        else:
            held = (False, self.confirmed_units(day), self.awaiting_cost(day))
        self.day_held = (key, held)
        return held

    def all_confirmed(self, day: datetime.date) -> bool:
        return self.last_confirmation <= day

    def confirmed_units(self, day: datetime.date) -> float:
        """Units confirmed by ``day``: those that can be redeemed."""
        if self.all_confirmed(day):
            return self.quantity
        return math.fsum(lot.units for lot in self._lots if lot.confirmed_on <= day)

    def awaiting_units(self, day: datetime.date) -> float:
        if self.all_confirmed(day):
            return 0.0
        return math.fsum(lot.units for lot in self._lots if lot.confirmed_on > day)

    def awaiting_cost(self, day: datetime.date) -> float:
        """What the units awaiting confirmation on ``day`` cost."""
        if self.all_confirmed(day):
            return 0.0
        return math.fsum(lot.cost for lot in self._lots if lot.confirmed_on > day)

    def held_cost(self) -> float:
        return sum(float(lot.cost) for lot in self._lots)

    # --- a first-in-first-out take -------------------------------------------------------------

    def plan_take(self, amount: float, day: datetime.date) -> list[Portion]:
        """The portions a redemption of ``amount`` units on ``day`` takes (``plan_take``)."""
        return plan_take(self._lots, amount, day)

    def commit(self, plan: list[Portion]) -> float:
        """Take the planned portions out of their lots: the cost of what was taken."""
        cost = 0.0
        for portion in plan:
            lot = portion.lot
            if portion.whole:
                lot.units, lot.cost = 0.0, 0.0
            else:
                lot.units -= portion.units
                lot.cost -= portion.cost
            cost += portion.cost
        self.recount()
        return cost

    def scale(self, ratio: float) -> None:
        """Every lot's units times ``ratio`` (a split)."""
        for lot in self._lots:
            lot.units *= ratio
        self.recount()


def _day(value: Any) -> datetime.date:
    day: datetime.date = value.date() if isinstance(value, datetime.datetime) else value
    return day


def plan_take(lots: Iterable[Any], amount: float, day: datetime.date) -> list[Portion]:
    """The portions a redemption of ``amount`` units on ``day`` takes from ``lots`` (oldest first;
    each with ``units``, ``confirmed_on`` and ``cost``): lots confirmed by then, first in first out.
    Nothing changes until the plan is committed; units beyond the confirmed lots are left out of it."""
    left = amount
    plan: list[Portion] = []
    for lot in lots:
        if left <= EMPTY:
            break
        if _day(lot.confirmed_on) > day:
            continue
        units = float(lot.units)
        cost = float(getattr(lot, "cost", 0.0))
        if left >= units * (1 - 1e-12):
            plan.append(Portion(lot, units, cost, True))
            left -= units
        else:
            plan.append(Portion(lot, left, cost * left / units, False))
            left = 0.0
    return plan


def plan_units(plan: list[Portion]) -> float:
    return math.fsum(portion.units for portion in plan)
