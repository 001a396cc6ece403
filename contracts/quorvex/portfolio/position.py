"""Positions (long only) and the registry of position models by instrument type."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TypeVar

from quorvex.const import INSTRUMENT_TYPE, SIDE

if TYPE_CHECKING:
    from quorvex.model.trade import Trade

NAN = float("nan")


class Position:
    """Units held of one instrument, their average cost and the latest price, and the money of the
    holding's life: cash paid in (fees included) and taken out, fees, dividends, realised gain.

    An account keeps a position it has emptied and books a new purchase of the instrument on it
    again, so these totals cover every round of the holding.
    """

    def __init__(self, order_book_id: str) -> None:
        self.order_book_id = order_book_id
        self.quantity = 0.0
        self.avg_price = 0.0
        self.last_price = NAN
        # dividends booked on the ex date and not yet paid, and those paid so far
        self.dividend_receivable = 0.0
        self.dividends_received = 0.0
        # money of the holding's life; ``_cost`` what the units now held cost, at average cost
        self.cash_in = 0.0
        self.cash_out = 0.0
        self.fees_paid = 0.0
        self.realized_gain = 0.0
        self._cost = 0.0

    def held_cost(self) -> float:
        """What the units now held cost: purchases (fees included) and dividends reinvested."""
        return self._cost

    @property
    def valuation_price(self) -> float:
        """The price units are valued at: the latest price, else (never priced) the average cost."""
        return self.last_price if math.isfinite(self.last_price) else self.avg_price

    @property
    def market_value(self) -> float:
        if self.quantity == 0:
            return 0.0
        return self.quantity * self.valuation_price

    # What a position model may refine: units that can be sold now, the value of units bought
    # but not yet delivered.
    @property
    def closable_quantity(self) -> float:
        """Units that can be sold now."""
        return self.quantity

    @property
    def unconfirmed_value(self) -> float:
        """Value of units bought and not yet delivered (not in ``market_value``)."""
        return 0.0

    def values(self) -> tuple[float, float]:
        """``(market_value, unconfirmed_value)`` together: what the day's valuation reads."""
        return self.market_value, self.unconfirmed_value

    def reinvest(self, units: float, amount: float, trading_date: Any) -> None:
        """Add ``units`` bought with a dividend of ``amount`` (no fee)."""
        total = self.quantity + units
        self.avg_price = (self.avg_price * self.quantity + amount) / total
        self.quantity = total
        self._cost += amount

    def apply_trade(self, trade: Trade) -> None:
        """Add a buy, take away a sell; selling more than is held is an error."""
        amount = trade.last_quantity
        if amount == 0:
            return
        value = trade.last_price * amount
        fee = float(getattr(trade, "transaction_cost", 0.0) or 0.0)
        self.fees_paid += fee
        if trade.side == SIDE.BUY:
            total = self.quantity + amount
            self.avg_price = (
                self.avg_price * self.quantity + trade.last_price * amount
            ) / total
            self.quantity = total
            self.cash_in += value + fee
            self._cost += value + fee
        else:
            if amount > self.quantity * (1 + 1e-12) + 1e-12:
                raise ValueError(
                    f"{self.order_book_id}: cannot sell {amount}, only {self.quantity} held"
                )
            self.quantity -= amount
            if abs(self.quantity) <= 1e-9 * max(1.0, amount):
                self.quantity = 0.0
            held_before = self.quantity + amount
            sold_cost = self._cost * (amount / held_before if held_before > 0 else 1.0)
            self.cash_out += value - fee
            self.realized_gain += value - fee - sold_cost
            self._cost -= sold_cost
        self.last_price = trade.last_price

    def apply_split(self, ratio: float) -> None:
        """``ratio`` new units per old unit: quantity up, prices down, value unchanged."""
        if not (isinstance(ratio, (int, float)) and math.isfinite(ratio) and ratio > 0):
            raise ValueError(
                f"{self.order_book_id}: split factor must be a positive number, got {ratio!r}"
            )
        self.quantity *= ratio
        self.avg_price /= ratio
        self.last_price /= ratio

    def settle(self, env: Any, trading_date: Any, last: float | None = None) -> None:
        """End of day: take the day's price when the day has one.

        ``last`` is the day's close when the caller has read it already (NaN: none that day).
        """
        if last is None:
            last = env.get_bar(self.order_book_id).last
        if isinstance(last, (int, float)) and math.isfinite(last):
            self.last_price = float(last)

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}({self.order_book_id!r}, quantity={self.quantity}, "
            f"avg_price={self.avg_price}, last_price={self.last_price})"
        )


_P = TypeVar("_P", bound=type[Position])

_POSITION_MODELS: dict[INSTRUMENT_TYPE, type[Position]] = {}


def register_position_model(instrument_type: INSTRUMENT_TYPE) -> Callable[[_P], _P]:
    """Class decorator: use the class for positions of ``instrument_type``."""

    def decorator(cls: _P) -> _P:
        _POSITION_MODELS[instrument_type] = cls
        return cls

    return decorator


def get_position_model(instrument_type: INSTRUMENT_TYPE | None) -> type[Position]:
    return (
        _POSITION_MODELS.get(instrument_type, Position)
        if instrument_type is not None
        else Position
    )
