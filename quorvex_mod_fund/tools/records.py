"""Holdings per day and money per fund, read from the positions for the report.

``HoldingsRecorder`` listens on the event bus: trades (after the account has booked them, to know
each fund's position even when it is emptied the same day) and the end of each settlement (the
day's holdings). The money per fund (cash in and out, dividends, fees, realised gain, what the
units held cost) is the position's own: a position keeps those totals for the life of the run,
through a full redemption and a new subscription.

``SettledDay`` is the day's holdings read once at the end of a settlement, as columns (ids,
holdings, units, prices, values, whether each fund published the day's net value, the ledger's
parts), each read when first asked; ``SettledDays`` hands the same reading to every listener of
one settlement (the daily record, the holdings record and the stale-price check), so that the
day's holdings are walked once.
"""

from __future__ import annotations

import datetime
import math
from array import array
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import pandas as pd
from quorvex.const import SIDE
from quorvex.core.events import EVENT, Event, EventBus

from quorvex_mod_fund import ledger
from quorvex_mod_fund.host_adapter import (
    HostAdapter,
    day_closes,
    holding_owed,
    position_values,
)
from quorvex_mod_fund.ledger import keeps_own_cash
from quorvex_mod_fund.position import day_rows, reads_by_row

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
    "dividends_owed",
    "fees",
    "realized_gain",
    "unrealized_gain",
    "quantity",
    "market_value",
]
#: Holding bands of redemption fees: fewest calendar days held -> label.
HOLDING_BANDS = {0: "under 7 days", 7: "7 days to a year", 365: "a year or longer"}
#: Fees of units whose holding period the position does not show.
UNKNOWN_BAND = "not known"


def _day(value: Any) -> datetime.date:
    """The calendar day of a date, datetime or Timestamp (a plain date as it is)."""
    if type(value) is datetime.date:
        return value
    day: datetime.date = pd.Timestamp(value).date()
    return day


def _owed(host: HostAdapter, position: Any) -> float:
    """Dividends of a holding declared (its ex date passed) and not yet paid: the plug-in's own
    holding says, one the host keeps itself says through the host adapter."""
    if keeps_own_cash(position):
        return float(position.value_parts()[3])
    return holding_owed(host, position)


def holding_band(days: int) -> str:
    """The band of units held ``days`` calendar days."""
    label = HOLDING_BANDS[0]
    for lower, name in HOLDING_BANDS.items():
        if days >= lower:
            label = name
    return label


def settled_day(trading_dt: Any) -> pd.Timestamp:
    """The day of a trading date-time, at midnight."""
    if type(trading_dt) is datetime.datetime and not (
        trading_dt.hour
        or trading_dt.minute
        or trading_dt.second
        or trading_dt.microsecond
    ):  # a plain date-time at midnight (a run's trading days): its day as it is
        return pd.Timestamp(trading_dt)
    day: pd.Timestamp = pd.Timestamp(trading_dt)
    if day.hour or day.minute or day.second or day.microsecond or day.nanosecond:
        return day.normalize()
    return day  # at midnight already (a run's trading days): as normalize() gives it


def _unpublished(closes: Sequence[float | None]) -> list[bool]:
    """Whether each close is missing (None) or NaN. A day on which every fund published is told by
    one sum over the closes (any NaN makes it NaN, a None makes it fail), without a test per close."""
    total: float
    try:
        total = sum(closes)  # type: ignore[arg-type]  # a None fails the sum: a missing close
    except TypeError:  # a missing close
        total = math.nan
    if total == total:
        return [False] * len(closes)
    return [c is None or c != c for c in closes]


class AccountDay:
    """One account's holdings at the end of a day's settlement, as columns: their ids and the
    holdings in the account's order, read once; the held ones (units above zero) with their units,
    prices and values, whether their funds published the day's net value, and the ledger's parts
    of every holding, each read when first asked.

    Holdings that are all the plug-in's fund positions are read in one pass (``day_rows``): each
    gives its units, last price and parts in one call, and the columns come from those rows."""

    __slots__ = (
        "account",
        "ids",
        "holdings",
        "_rows",
        "_held",
        "_values",
        "_unpublished",
        "_parts",
    )

    def __init__(self, account: Any) -> None:
        positions = account.positions
        self.account = account
        self.ids: list[str] = list(positions)
        self.holdings: list[Any] = list(positions.values())
        # the columns of the one-pass reading (units, last prices, the four parts); None: not
        # read yet; (): the holdings are not all read by rows
        self._rows: tuple[Sequence[float], ...] | None = None
        self._held: tuple[list[str], list[Any], list[float], list[float]] | None = None
        self._values: list[float] | None = None
        self._unpublished: list[bool] | None = None
        self._parts: tuple[Any, ledger.HoldingParts] | None = None

    def _columns(self) -> tuple[Sequence[float], ...]:
        """The columns of the one-pass reading; () when some holding is not a fund position
        read by rows."""
        rows = self._rows
        if rows is None:
            holdings = self.holdings
            if holdings and all(map(reads_by_row, set(map(type, holdings)))):
                rows = tuple(zip(*day_rows(holdings), strict=True))
            else:
                rows = ()
            self._rows = rows
        return rows

    def held(self) -> tuple[list[str], list[Any], list[float], list[float]]:
        """(ids, holdings, units, last prices) of the holdings with units above zero, in order."""
        held = self._held
        if held is None:
            columns = self._columns()
            if columns:
                units: list[float] = list(columns[0])
                prices: list[float] | None = list(columns[1])
            else:
                units, prices = [p.quantity for p in self.holdings], None
            keep = [u > 0 for u in units]
            if False not in keep:
                ids, holdings = self.ids, self.holdings
            else:
                ids = [oid for oid, k in zip(self.ids, keep, strict=True) if k]
                holdings = [p for p, k in zip(self.holdings, keep, strict=True) if k]
                units = [u for u, k in zip(units, keep, strict=True) if k]
                if prices is not None:
                    prices = [c for c, k in zip(prices, keep, strict=True) if k]
            if prices is None:
                prices = [p.last_price for p in holdings]
            held = self._held = (ids, holdings, units, prices)
        return held

    def values(self, env: Any) -> list[float]:
        """The market value of each held holding as the settlement valued it (its own
        ``market_value`` where the host's valuation does not name it)."""
        values = self._values
        if values is None:
            ids, holdings, _, _ = self.held()
            valued = position_values(env, self.account)
            if valued is None:
                values = [p.market_value for p in holdings]
            else:
                found = list(map(valued.get, ids))
                if None in found:
                    found = [
                        p.market_value if v is None else v
                        for v, p in zip(found, holdings, strict=True)
                    ]
                values = found
            self._values = values
        return values

    def unpublished(self, env: Any) -> list[bool]:
        """Whether each held holding's fund published no net value of the day (no close, or a
        NaN one), from the day's closes of all of them read in one call."""
        missing = self._unpublished
        if missing is None:
            ids = self.held()[0]
            closes = day_closes(env, ids) if ids else []
            if len(closes) != len(ids):
                raise ValueError(
                    "the day's closes name {} funds of {} held".format(
                        len(closes), len(ids)
                    )
                )
            missing = self._unpublished = _unpublished(closes)
        return missing

    def parts(
        self, beside: Callable[[Any], tuple[float, float]] | None = None
    ) -> ledger.HoldingParts:
        """The ledger's parts of every holding (``ledger.holding_parts``)."""
        kept = self._parts
        if kept is None or kept[0] is not beside:
            columns = self._columns()
            if columns:  # fund positions only: nothing beside them
                parts = ledger.HoldingParts(
                    self.ids, self.holdings, None, 0.0, 0.0, columns[2:]
                )
            else:
                parts = ledger.holding_parts(self.ids, self.holdings, beside)
            kept = self._parts = (beside, parts)
        return kept[1]


class SettledDay:
    """Every account's holdings at the end of one day's settlement (``AccountDay``), and the day."""

    __slots__ = ("day", "accounts")

    def __init__(self, env: Any, trading_dt: Any) -> None:
        self.day = settled_day(trading_dt)
        self.accounts = [AccountDay(a) for a in env.portfolio.accounts.values()]


class SettledDays:
    """The reading of the holdings of the settlement being published: the same for every
    listener of one event, read when the first of them asks."""

    def __init__(self, env: Any) -> None:
        self._env = env
        self._event: Any = None
        self._day: SettledDay | None = None

    def of(self, event: Any) -> SettledDay:
        day = self._day
        if day is None or event is not self._event:
            day = self._day = SettledDay(self._env, event.trading_dt)
            self._event = event
        return day


class HoldingsRecorder:
    def __init__(
        self,
        env: Any,
        host: HostAdapter | None = None,
        days: SettledDays | None = None,
    ) -> None:
        self._env = env
        self._host = HostAdapter(env) if host is None else host
        # the reading of each settlement's holdings, shared with the run's other listeners
        self._days = SettledDays(env) if days is None else days
        # the day's holdings, one column each of positions.csv after the date: the figures as
        # packed doubles (copies, so that the record holds no float objects of the positions or
        # the data); the dates as each day and its number of rows
        self._dates: list[tuple[pd.Timestamp, int]] = []
        self._columns: tuple[Any, ...] = (
            [],
            [],
            array("d"),
            array("d"),
            array("d"),
        )
        self._positions: dict[
            str, Any
        ] = {}  # the position of each fund held at some time
        self._kinds: dict[str, str] = {}
        self._redemption_fees: dict[str, float] = {}
        self._lots_taken: list[tuple[float, Any]] = []

    def register(self, bus: EventBus) -> None:
        """Listen after the accounts, so trades and settlements are seen once booked (and once
        before them, for the lots a redemption is about to take)."""
        bus.prepend_listener(EVENT.TRADE, self._before_booking)
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.POST_SETTLEMENT, self._on_settled)

    # events
    def _before_booking(self, event: Event) -> None:
        """The units a redemption is about to take from each lot, with the lot's confirmation day."""
        trade = event.trade
        if trade.side != SIDE.SELL:
            return
        position = self._env.portfolio.positions.get(trade.order_book_id)
        lots: Any = getattr(position, "lots", None)
        if not hasattr(lots, "plan_take"):
            self._lots_taken = []
            return
        today = pd.Timestamp(trade.trading_datetime).date()
        plan = lots.plan_take(float(trade.last_quantity), today)
        self._lots_taken = [(p.units, _day(p.lot.confirmed_on)) for p in plan]

    def _band_fee(self, trade: Any) -> None:
        """A redemption's fee by how long its units were held: each band's share of the fee
        in proportion to the units the redemption takes from it (the lots' own first-in-first-out
        plan, made before the booking takes them)."""
        fee = float(trade.transaction_cost or 0.0)
        lots, self._lots_taken = self._lots_taken, []
        if fee == 0.0:
            return
        today = pd.Timestamp(trade.trading_datetime).date()
        taken: dict[str, float] = {}
        for units, confirmed in lots:
            band = holding_band((today - confirmed).days)
            taken[band] = taken.get(band, 0.0) + units
        total = sum(taken.values())
        if total <= 0:
            self._add_band(UNKNOWN_BAND, fee)
            return
        for band, units in taken.items():
            self._add_band(band, fee * units / total)

    def _add_band(self, band: str, fee: float) -> None:
        self._redemption_fees[band] = self._redemption_fees.get(band, 0.0) + fee

    def _on_trade(self, event: Event) -> None:
        oid = event.trade.order_book_id
        positions = getattr(getattr(event, "account", None), "positions", {})
        position = positions.get(oid)
        if position is not None:
            self._positions[oid] = position
        if event.trade.side == SIDE.SELL:
            self._band_fee(event.trade)

    def _on_settled(self, event: Event) -> None:
        self.record_day(self._days.of(event))

    def record_day(self, settled: SettledDay) -> None:
        """The holdings of a settled day: each held fund's units, price and value."""
        oids, kinds, units, prices, values = self._columns
        known = self._kinds
        env = self._env
        for account in settled.accounts:
            self._positions.update(account.account.positions)
            ids, _, quantities, last_prices = account.held()
            if not ids:
                continue
            self._dates.append((settled.day, len(ids)))
            oids.extend(ids)
            found = list(map(known.get, ids))
            if None in found:
                found = [
                    k or self._kind(oid) for k, oid in zip(found, ids, strict=True)
                ]
            kinds.extend(found)
            units.fromlist(quantities)
            prices.fromlist(last_prices)
            # the values of the settlement's valuation, which nothing has changed since
            values.fromlist(account.values(env))

    # helpers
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
        dates: Any = []
        if self._dates:
            days, rows = zip(*self._dates, strict=True)
            dates = np.repeat(pd.Series(list(days)).to_numpy(), rows)
        columns = [
            dates,
            *(
                np.frombuffer(c, dtype=np.float64).copy() if isinstance(c, array) else c
                for c in self._columns
            ),
        ]
        return pd.DataFrame(dict(zip(POSITION_COLUMNS, columns, strict=True)))

    def funds_frame(self) -> pd.DataFrame:
        """Per fund: cash paid in and taken out, dividends paid and owed (declared, not yet paid),
        fees, realised and unrealised gain."""
        rows = []
        host = self._host
        held = self._env.portfolio.positions
        for oid in sorted(self._positions):
            position = self._positions[oid]
            current = held.get(oid)
            quantity = current.quantity if current is not None else 0.0
            value = current.market_value if current is not None else 0.0
            instrument = self._env.get_instrument(oid)
            rows.append(
                {
                    "order_book_id": oid,
                    "symbol": getattr(instrument, "symbol", oid),
                    "fund_type": self._kind(oid),
                    "cash_in": float(position.cash_in),
                    "cash_out": float(position.cash_out),
                    "dividends": float(position.dividends_received),
                    "dividends_owed": _owed(
                        host, current if current is not None else position
                    ),
                    "fees": float(position.fees_paid),
                    "realized_gain": float(position.realized_gain),
                    "unrealized_gain": value - position.held_cost()
                    if quantity > 0
                    else 0.0,
                    "quantity": quantity,
                    "market_value": value,
                }
            )
        return pd.DataFrame(rows, columns=FUND_COLUMNS)
