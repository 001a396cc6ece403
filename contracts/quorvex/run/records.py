"""Holdings per day and money per fund, recorded from the run's events for the report.

``HoldingsRecorder`` listens on the event bus: trades (after the account has booked them), the
start of each day (dividends booked for the units held overnight), and the end of each settlement
(the day's holdings, dividends reinvested). A position that keeps its own running totals
(``cash_in``, ``cash_out``, ``dividends_received``, ``fees_paid``, ``realized_gain``, ``lots``) is
taken at its word; otherwise the figures are worked out here at average cost.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import pandas as pd

from quorvex.const import SIDE
from quorvex.core.events import EVENT, Event, EventBus
from quorvex.utils.datetime_func import convert_date_to_date_int

POSITION_COLUMNS = [
    "date",
    "order_book_id",
    "fund_type",
    "quantity",
    "price",
    "market_value",
]
FUND_COLUMNS = [
    "order_book_id",
    "symbol",
    "fund_type",
    "cash_in",
    "cash_out",
    "dividends",
    "fees",
    "realized_gain",
    "unrealized_gain",
    "quantity",
    "market_value",
]
#: Figures a position may keep itself, and the column each one fills.
_POSITION_TOTALS = {
    "cash_in": "cash_in",
    "cash_out": "cash_out",
    "dividends_received": "dividends",
    "fees_paid": "fees",
    "realized_gain": "realized_gain",
}


#: Holding bands of redemption fees: fewest calendar days held -> label.
HOLDING_BANDS = {0: "under 7 days", 7: "7 days to a year", 365: "a year or longer"}
#: Fees of units whose holding period the position does not show.
UNKNOWN_BAND = "not known"


def holding_band(days: int) -> str:
    """The band of units held ``days`` calendar days."""
    label = HOLDING_BANDS[0]
    for lower, name in HOLDING_BANDS.items():
        if days >= lower:
            label = name
    return label


@dataclass
class _FundBook:
    """Money that went into and came out of one fund; ``cost`` is what the units now held cost."""

    cash_in: float = 0.0
    cash_out: float = 0.0
    dividends: float = 0.0
    fees: float = 0.0
    realized_gain: float = 0.0
    cost: float = 0.0


class HoldingsRecorder:
    def __init__(self, env: Any) -> None:
        self._env = env
        self._rows: list[tuple[Any, ...]] = []
        self._books: dict[str, _FundBook] = {}
        self._positions: dict[str, Any] = {}  # the latest position object seen per fund
        self._kinds: dict[str, str] = {}
        self._last_day: int | None = None
        self._receivable: dict[str, float] = {}
        self._redemption_fees: dict[str, float] = {}
        self._lots_taken: list[tuple[float, Any]] = []

    def register(self, bus: EventBus) -> None:
        """Listen after the accounts, so trades and settlements are seen once booked (and once
        before them, for the lots a redemption is about to take)."""
        bus.prepend_listener(EVENT.TRADE, self._before_booking)
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._on_day_start)
        bus.add_listener(EVENT.BEFORE_TRADING, self._on_dividends_booked)
        bus.add_listener(EVENT.POST_SETTLEMENT, self._on_settled)

    # events
    def _before_booking(self, event: Event) -> None:
        """The lots a redemption is about to take (units, confirmation day), oldest first."""
        trade = event.trade
        if trade.side != SIDE.SELL:
            return
        position = self._env.portfolio.positions.get(trade.order_book_id)
        lots = getattr(position, "lots", None) or ()
        self._lots_taken = [
            (float(lot.units), pd.Timestamp(lot.confirmed_on).date()) for lot in lots
        ]

    def _band_fee(self, trade: Any) -> None:
        """A redemption's fee by how long its units were held: each band's share of the fee
        in proportion to the units the redemption took from it (confirmed lots, oldest first)."""
        fee = float(trade.transaction_cost or 0.0)
        lots, self._lots_taken = self._lots_taken, []
        if fee == 0.0:
            return
        today = pd.Timestamp(trade.trading_datetime).date()
        left = float(trade.last_quantity)
        taken: dict[str, float] = {}
        for units, confirmed in lots:
            if left <= 0 or confirmed > today:
                continue
            took = min(units, left)
            band = holding_band((today - confirmed).days)
            taken[band] = taken.get(band, 0.0) + took
            left -= took
        total = sum(taken.values())
        if total <= 0:
            self._add_band(UNKNOWN_BAND, fee)
            return
        for band, units in taken.items():
            self._add_band(band, fee * units / total)

    def _add_band(self, band: str, fee: float) -> None:
        self._redemption_fees[band] = self._redemption_fees.get(band, 0.0) + fee

    def _on_trade(self, event: Event) -> None:
        trade = event.trade
        oid = trade.order_book_id
        book = self._book(oid)
        positions = getattr(getattr(event, "account", None), "positions", {})
        position = positions.get(oid)
        if position is not None:
            self._positions[oid] = position
        value = trade.last_price * trade.last_quantity
        fee = float(trade.transaction_cost or 0.0)
        book.fees += fee
        if trade.side == SIDE.BUY:
            book.cash_in += value + fee
            book.cost += value + fee
            return
        held_after = position.quantity if position is not None else 0.0
        held_before = held_after + trade.last_quantity
        sold_cost = book.cost * (
            trade.last_quantity / held_before if held_before > 0 else 1.0
        )
        self._band_fee(trade)
        book.cash_out += value - fee
        book.realized_gain += value - fee - sold_cost
        book.cost -= sold_cost

    def _on_day_start(self, event: Event) -> None:
        """Dividends with an ex date since the last recorded day, for the units held overnight."""
        today = convert_date_to_date_int(event.trading_dt)
        since = self._last_day if self._last_day is not None else today - 1
        for oid, position in self._held().items():
            records = self._env.data_proxy.get_dividend(oid)
            if records is None or len(records) == 0:
                continue
            ex = records["ex_dividend_date"]
            due = records[(ex > since) & (ex <= today)]
            if len(due) == 0:
                continue
            lot = due["round_lot"] if "round_lot" in due.dtype.names else 1.0
            per_unit = (due["dividend_cash_before_tax"] / lot).sum()
            self._book(oid).dividends += position.quantity * float(per_unit)

    def _on_dividends_booked(self, event: Event) -> None:
        self._receivable = {
            oid: p.dividend_receivable
            for oid, p in self._env.portfolio.positions.items()
        }

    def _on_settled(self, event: Event) -> None:
        day = pd.Timestamp(event.trading_dt).normalize()
        self._last_day = convert_date_to_date_int(day)
        for oid, position in self._env.portfolio.positions.items():
            self._positions[oid] = position
            reinvested = self._receivable.get(oid, 0.0) - position.dividend_receivable
            if (
                reinvested > 1e-12
            ):  # dividends bought back into the fund are part of its cost
                self._book(oid).cost += reinvested
            if position.quantity > 0:
                price = position.last_price
                self._rows.append(
                    (
                        day,
                        oid,
                        self._kind(oid),
                        position.quantity,
                        price,
                        position.market_value,
                    )
                )
        self._receivable = {}

    # helpers
    def _held(self) -> dict[str, Any]:
        return {
            o: p for o, p in self._env.portfolio.positions.items() if p.quantity > 0
        }

    def _book(self, oid: str) -> _FundBook:
        book = self._books.get(oid)
        if book is None:
            book = self._books[oid] = _FundBook()
        return book

    def _kind(self, oid: str) -> str:
        kind = self._kinds.get(oid)
        if kind is None:
            instrument = self._env.get_instrument(oid)
            kind = getattr(instrument, "fund_type", None) or (
                instrument.type.name if instrument is not None else "unknown"
            )
            self._kinds[oid] = kind = str(kind)
        return kind

    # results
    def redemption_fees(self) -> pd.Series:
        """Redemption fees by holding band (calendar days from confirmation to redemption)."""
        bands = [*HOLDING_BANDS.values(), UNKNOWN_BAND]
        fees = pd.Series(
            [self._redemption_fees.get(b, 0.0) for b in bands],
            index=pd.Index(bands, name="held"),
            dtype="float64",
            name="fee",
        )
        return fees[(fees != 0.0) | (fees.index != UNKNOWN_BAND)]

    def positions_frame(self) -> pd.DataFrame:
        """Units and value per fund per day (funds held at that day's close)."""
        return pd.DataFrame(self._rows, columns=POSITION_COLUMNS)

    def funds_frame(self) -> pd.DataFrame:
        """Per fund: cash paid in and taken out, dividends, fees, realised and unrealised gain."""
        rows = []
        held = self._env.portfolio.positions
        for oid in sorted(set(self._books) | set(self._positions)):
            book = self._book(oid)
            figures = {
                "cash_in": book.cash_in,
                "cash_out": book.cash_out,
                "dividends": book.dividends,
                "fees": book.fees,
                "realized_gain": book.realized_gain,
            }
            position = self._positions.get(oid)
            for name, column in _POSITION_TOTALS.items():
                value = getattr(position, name, None)
                if isinstance(value, (int, float)) and math.isfinite(value):
                    figures[column] = float(value)
            current = held.get(oid)
            quantity = current.quantity if current is not None else 0.0
            value = current.market_value if current is not None else 0.0
            lots = getattr(current, "lots", None)
            cost = book.cost if lots is None else sum(float(lot.cost) for lot in lots)
            instrument = self._env.get_instrument(oid)
            rows.append(
                {
                    "order_book_id": oid,
                    "symbol": getattr(instrument, "symbol", oid),
                    "fund_type": self._kind(oid),
                    **figures,
                    "unrealized_gain": value - cost if quantity > 0 else 0.0,
                    "quantity": quantity,
                    "market_value": value,
                }
            )
        return pd.DataFrame(rows, columns=FUND_COLUMNS)
