"""An account: cash, positions, fees, deposits, dividends and splits.

A position may keep its own cash rules (a plug-in's holding with settlement delays, say). The account
then books the cash of its trades as the position says (``trade_cash``), collects what it pays out
(``released_cash``: at the start of each day and after each settlement), values it by its parts
(``value_parts``), lets it go once ``finished``, and leaves its dividends and splits to it.
"""

from __future__ import annotations

import bisect
import inspect
import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from quorvex.const import DEFAULT_ACCOUNT_TYPE, SIDE
from quorvex.core.events import EVENT, Event, EventBus
from quorvex.interface import TransactionCost, TransactionCostArgs
from quorvex.model.trade import Trade
from quorvex.portfolio.position import Position, get_position_model
from quorvex.utils.datetime_func import convert_date_to_date_int
from quorvex.utils.logger import system_log


@dataclass
class _DividendDue:
    order_book_id: str
    payable_date: int  # YYYYMMDD; 0 when the data gives none
    amount: float


def _field(record: np.void, name: str, default: Any) -> Any:
    return record[name] if name in (record.dtype.names or ()) else default


_KEEPS_OWN: dict[type, bool] = {}


def _keeps_own(position: Position) -> bool:
    """Whether the position keeps its own cash rules, dividends and splits (asked once per class)."""
    model = type(position)
    keeps = _KEEPS_OWN.get(model)
    if keeps is None:
        keeps = _KEEPS_OWN[model] = callable(getattr(model, "trade_cash", None))
    return keeps


def _as_day(date_int: int) -> int:
    """YYYYMMDD from either integer date form."""
    return date_int // 1_000_000 if date_int >= 100_000_000 else date_int


class Account:
    """Cash and positions; books the trades published for it on the environment's event bus.

    An account made while an environment exists listens on that environment's bus at once.
    """

    #: whether dividends buy units instead of being paid in cash (``set_dividend_reinvestment``)
    dividend_reinvestment = False

    def __init__(self, account_type: DEFAULT_ACCOUNT_TYPE, cash: float) -> None:
        cash = float(cash)
        if not (math.isfinite(cash) and cash >= 0):
            raise ValueError(
                f"starting cash of the {account_type.name} account must be >= 0, got {cash!r}"
            )
        self.account_type = account_type
        self.cash = cash
        self.cash_in = cash
        self.positions: dict[str, Position] = {}
        self.dividends_received = 0.0
        self.dividend_reinvestment = False
        self._transaction_cost = 0.0
        self._dividends_due: list[_DividendDue] = []
        # per dividend array seen: the array and its ex dates when sorted
        self._ex_date_cache: dict[int, tuple[np.ndarray, np.ndarray | None]] = {}
        # ex days (YYYYMMDD) of the dividends and splits of every fund held so far, indexed once
        # per fund when it is first held: the day's start looks up the days, never the arrays
        self._ex_funds: dict[int, set[str]] = {}
        self._ex_days: list[int] = []
        self._indexed: set[str] = set()
        # the market value of each position at the last valuation (the day's, after settlement)
        self.position_values: dict[str, float] = {}
        # per instrument, its position and whether its settlement only takes the close (asked once)
        self._close_only: dict[str, tuple[Position, bool]] = {}
        # positions emptied and dropped, kept with their totals for a new purchase
        self._emptied: dict[str, Position] = {}
        self._event_bus: EventBus | None = None
        # open buy orders' costs of the day (frozen_cash): order id -> (order, units, price, cost)
        self._held_day: Any = None
        self._held_for: dict[int, tuple[Any, float, float, float]] = {}
        event_bus = getattr(_env(), "event_bus", None)
        if event_bus is not None:
            self.register_event(event_bus)

    def register_event(self, event_bus: EventBus) -> None:
        """Book the trades published on ``event_bus`` for this account (once per bus)."""
        if self._event_bus is not event_bus:
            self._event_bus = event_bus
            event_bus.add_listener(EVENT.TRADE, self._on_trade)

    # values
    @property
    def transaction_cost(self) -> float:
        """Fees paid so far."""
        return self._transaction_cost

    @property
    def market_value(self) -> float:
        return sum(p.market_value for p in self.positions.values())

    def _parts(self, position: Position) -> tuple[float, float, float, float]:
        if _keeps_own(position):
            parts: tuple[float, float, float, float] = position.value_parts()  # type: ignore[attr-defined]
            return parts
        return position.market_value, position.unconfirmed_value, 0.0, 0.0

    def valuation(self) -> tuple[float, float, float, float, float]:
        """``(cash, market_value, unconfirmed_value, cash_in_transit, dividend_receivable)``, each
        position read once; their sum in this order is ``total_value``. The market value of each
        position is kept in ``position_values``."""
        values = self.position_values = {}
        return self._valued(values)

    def _valued(
        self, values: dict[str, float] | None
    ) -> tuple[float, float, float, float, float]:
        market = unconfirmed = transit = receivable = 0.0
        first = True
        keeps_own = _KEEPS_OWN
        for oid, position in self.positions.items():
            keeps = keeps_own.get(type(position))
            if keeps is None:
                keeps = _keeps_own(position)
            if keeps:
                value, waiting, coming, owed = position.value_parts()  # type: ignore[attr-defined]
            else:  # what _parts gives a plain position, without the call
                value, waiting = position.market_value, position.unconfirmed_value
                coming = owed = 0.0
            if values is not None:
                values[oid] = value
            if first:  # the same float sums as sums that start from the int 0
                market, unconfirmed, transit, receivable = value, waiting, coming, owed
                first = False
            else:
                market += value
                unconfirmed += waiting
                transit += coming
                receivable += owed
        generic = sum(d.amount for d in self._dividends_due)
        return (
            self.cash,
            market if not first else 0,
            unconfirmed if not first else 0,
            transit if not first else 0,
            (receivable if not first else 0) + generic,
        )

    @property
    def dividend_receivable(self) -> float:
        return self._valued(None)[4]

    @property
    def unconfirmed_value(self) -> float:
        """Units bought and not yet delivered, at what they cost."""
        return self._valued(None)[2]

    @property
    def cash_in_transit(self) -> float:
        """Sale proceeds not yet arrived."""
        return self._valued(None)[3]

    @property
    def total_value(self) -> float:
        cash, market, unconfirmed, transit, receivable = self._valued(None)
        return cash + market + unconfirmed + transit + receivable

    @property
    def frozen_cash(self) -> float:
        """Cash set aside for open buy orders, costs included.

        An amount order holds its ``cash_amount``; a unit order its units at the price known when
        it was made.
        """
        env = _env()
        if env is None:
            return 0.0
        # each unit order's cost is worked out once a day while its units and price stay the same
        day = getattr(env, "trading_dt", None)
        if day is not self._held_day:
            self._held_day, self._held_for = day, {}
        kept = self._held_for
        held: float = 0
        for o in env.get_open_orders():
            if o.side != SIDE.BUY or env.get_account(o.order_book_id) is not self:
                continue
            amount = getattr(o, "cash_amount", None)
            if amount is None:
                units, price = o.unfilled_quantity, o.frozen_price
                known = kept.get(id(o))
                if known is not None and known[0] is o and known[1:3] == (units, price):
                    amount = known[3]
                else:
                    amount = self.buy_cost(o.order_book_id, units, price)
                    kept[id(o)] = (o, units, price, amount)
            held += amount
        return held

    def buy_cost(self, order_book_id: str, quantity: float, price: float) -> float:
        """Cash a buy of ``quantity`` at ``price`` takes: its value and its transaction cost."""
        env = _env()
        instrument = env.get_instrument(order_book_id)
        decider = env.get_transaction_cost_decider(
            None if instrument is None else instrument.type
        )
        cost: TransactionCost = decider.calc(
            TransactionCostArgs(
                instrument=instrument,
                price=price,
                quantity=quantity,
                side=SIDE.BUY,
                order_book_id=order_book_id,
            )
        )
        return quantity * price + cost.total

    def get_position(self, order_book_id: str) -> Position:
        """The position held, or an empty one (not kept) when nothing is held."""
        position = self.positions.get(order_book_id)
        return position if position is not None else self._new_position(order_book_id)

    def _new_position(self, order_book_id: str) -> Position:
        env = _env()
        instrument = (
            None
            if getattr(env, "data_proxy", None) is None
            else env.get_instrument(order_book_id)
        )
        return get_position_model(None if instrument is None else instrument.type)(
            order_book_id
        )

    def _position(self, order_book_id: str) -> Position:
        """The position booked on: the one held, else the one emptied earlier (whose life
        totals go on), else a new one."""
        position = self.positions.get(order_book_id)
        if position is None:
            position = self._emptied.pop(order_book_id, None)
            if position is None:
                position = self._new_position(order_book_id)
            self.positions[order_book_id] = position
        return position

    # cash
    def deposit(self, amount: float) -> None:
        """Add cash from outside (counted in ``cash_in``, not as a gain)."""
        if not (
            isinstance(amount, (int, float)) and math.isfinite(amount) and amount > 0
        ):
            raise ValueError(f"deposit must be a positive amount, got {amount!r}")
        self.cash += float(amount)
        self.cash_in += float(amount)

    # trades
    def _on_trade(self, event: Event) -> None:
        if getattr(event, "account", None) is self:
            self.apply_trade(event.trade, getattr(event, "order", None))

    def apply_trade(self, trade: Trade, order: Any = None) -> None:
        """Book the trade's cost (as its matcher priced it, else priced here with the decider of
        its instrument type), then move cash and units."""
        env = _env()
        if not getattr(trade, "priced", False):
            instrument = env.get_instrument(trade.order_book_id)
            decider = env.get_transaction_cost_decider(
                None if instrument is None else instrument.type
            )
            cost: TransactionCost = decider.calc(
                TransactionCostArgs(
                    instrument=instrument,
                    price=trade.last_price,
                    quantity=trade.last_quantity,
                    side=trade.side,
                    position_effect=trade.position_effect,
                    order_book_id=trade.order_book_id,
                )
            )
            trade.commission = cost.commission
            trade.tax = cost.tax
            trade.transaction_cost = cost.total
        total = trade.transaction_cost
        if order is not None:
            order.fee += total
        value = trade.last_price * trade.last_quantity
        position = self._position(trade.order_book_id)
        position.apply_trade(trade)
        if _keeps_own(position):
            self.cash += position.trade_cash(trade)  # type: ignore[attr-defined]
        elif trade.side == SIDE.BUY:
            self.cash -= value + total
        else:
            self.cash += value - total
        self._transaction_cost += total

    def collect_holding_cash(self) -> None:
        """Add what the positions that keep their own cash rules paid out, in order (a dividend
        part counted as dividends received)."""
        keeps_own = _KEEPS_OWN
        for position in self.positions.values():
            keeps = keeps_own.get(type(position))
            if not (keeps or (keeps is None and _keeps_own(position))):
                continue
            released = position.released_cash()  # type: ignore[attr-defined]
            if not released:
                continue
            for cash, dividend in released:
                if cash:
                    self.cash += cash
                if dividend:
                    self.dividends_received += dividend

    # corporate actions and end of day
    def start_of_day(
        self, env: Any, trading_date: Any, previous_trading_date: Any | None
    ) -> None:
        """Collect what positions with their own rules paid out; book dividends and apply splits
        of the other positions whose ex date falls after the previous trading day up to today.

        Runs before the strategy trades, so dividends go to the holding at the end of the
        previous trading day and units bought today at the new price are not split again.
        Dividends payable by today are paid in cash unless they are to be reinvested.
        """
        self.collect_holding_cash()
        today = convert_date_to_date_int(trading_date)
        since = (
            convert_date_to_date_int(previous_trading_date)
            if previous_trading_date is not None
            else today - 1
        )
        keeps_own = _KEEPS_OWN
        held = [
            p
            for p in self.positions.values()
            if p.quantity > 0
            and not (keeps_own[type(p)] if type(p) in keeps_own else _keeps_own(p))
        ]
        for position in held:
            if position.order_book_id not in self._indexed:
                self._index_ex_days(env, position.order_book_id)
        due = self._funds_going_ex(since, today)
        if due:
            for position in held:
                if position.order_book_id in due:
                    self._book_dividends(env, position, since, today)
            for position in held:
                if position.order_book_id in due:
                    self._apply_splits(env, position, since, today)
        if not self.dividend_reinvestment:
            self._pay_dividends(env, today, reinvest=False)

    def _index_ex_days(self, env: Any, order_book_id: str) -> None:
        """Note the ex days of the fund's dividends and splits."""
        self._indexed.add(order_book_id)
        days: set[int] = set()
        dividends = env.data_proxy.get_dividend(order_book_id)
        if dividends is not None and len(dividends):
            days.update(int(d) for d in dividends["ex_dividend_date"])
        splits = env.data_proxy.get_split(order_book_id)
        if splits is not None and len(splits):
            days.update(_as_day(int(d)) for d in splits["ex_date"])
        for day in days:
            funds = self._ex_funds.get(day)
            if funds is None:
                funds = self._ex_funds[day] = set()
                bisect.insort(self._ex_days, day)
            funds.add(order_book_id)

    def _funds_going_ex(self, since: int, today: int) -> set[str]:
        """Instruments with a dividend or split whose ex day is after ``since``, up to ``today``."""
        lo = bisect.bisect_right(self._ex_days, since)
        hi = bisect.bisect_right(self._ex_days, today)
        if lo == hi:
            return set()
        return set().union(*(self._ex_funds[d] for d in self._ex_days[lo:hi]))

    def _book_dividends(
        self, env: Any, position: Position, since: int, today: int
    ) -> None:
        records = env.data_proxy.get_dividend(position.order_book_id)
        if records is None or len(records) == 0:
            return
        ex_dates = self._ex_dates(records)
        if ex_dates is not None:  # sorted: most days, nothing is due
            lo, hi = ex_dates.searchsorted([since, today], side="right").tolist()
            if lo == hi:
                return
        ex_dates = records["ex_dividend_date"]
        due = (ex_dates > since) & (ex_dates <= today)
        if not due.any():
            return
        for record in records[due]:
            ex_date = int(record["ex_dividend_date"])
            per_unit = float(record["dividend_cash_before_tax"]) / float(
                _field(record, "round_lot", 1.0)
            )
            amount = position.quantity * per_unit
            if not math.isfinite(amount):
                raise ValueError(
                    f"{position.order_book_id}: dividend of ex date {ex_date} is not a number "
                    f"(dividend_cash_before_tax={record['dividend_cash_before_tax']!r})"
                )
            payable = int(_field(record, "payable_date", 0))
            self._dividends_due.append(
                _DividendDue(position.order_book_id, payable, amount)
            )
            position.dividend_receivable += amount
            system_log.debug(
                f"{position.order_book_id}: dividend {amount} booked on {today}, payable {payable}"
            )

    def _ex_dates(self, records: np.ndarray) -> np.ndarray | None:
        """The ex dates of a dividend array when they are sorted (None if not), kept per array."""
        kept = self._ex_date_cache.get(id(records))
        if kept is None or kept[0] is not records:
            ex = np.ascontiguousarray(records["ex_dividend_date"], dtype=np.int64)
            kept = (
                records,
                ex if len(ex) < 2 or bool((ex[1:] >= ex[:-1]).all()) else None,
            )
            if len(self._ex_date_cache) >= 4096:
                self._ex_date_cache.clear()
            self._ex_date_cache[id(records)] = kept
        return kept[1]

    def _apply_splits(
        self, env: Any, position: Position, since: int, today: int
    ) -> None:
        records = env.data_proxy.get_split(position.order_book_id)
        if records is None:
            return
        for record in records:
            if since < _as_day(int(record["ex_date"])) <= today:
                position.apply_split(float(record["split_factor"]))

    def _pay_dividends(self, env: Any, today: int, reinvest: bool) -> None:
        still_due = []
        for due in self._dividends_due:
            if due.payable_date > today:
                still_due.append(due)
                continue
            position = self._position(due.order_book_id)
            if reinvest:
                price = self._reinvestment_price(env, due.order_book_id)
                if price is None:
                    still_due.append(
                        due
                    )  # no price today: reinvest on the next day that has one
                    continue
                position.reinvest(due.amount / price, due.amount, today)
            else:
                self.cash += due.amount
            position.dividend_receivable -= due.amount
            position.dividends_received += due.amount
            self.dividends_received += due.amount
        self._dividends_due = still_due

    def _reinvestment_price(self, env: Any, order_book_id: str) -> float | None:
        """The day's price a dividend is reinvested at; None while there is none."""
        price = env.get_bar(order_book_id).last
        if isinstance(price, (int, float)) and math.isfinite(price) and price > 0:
            return price
        return None

    def settle(self, env: Any, trading_date: Any) -> None:
        """End of day: reinvest dividends due, collect what positions with their own rules paid
        out, settle each position, drop empty positions."""
        if self.dividend_reinvestment:
            self._pay_dividends(
                env, convert_date_to_date_int(trading_date), reinvest=True
            )
        self.collect_holding_cash()
        positions = list(self.positions.values())
        closes = env.data_proxy.get_closes(
            [p.order_book_id for p in positions], trading_date
        )
        close_only = self._close_only
        for position, close in zip(positions, closes, strict=True):
            known = close_only.get(position.order_book_id)
            if known is None or known[0] is not position:
                known = close_only[position.order_book_id] = (
                    position,
                    type(position).settle is Position.settle,
                )
            if known[1]:  # what Position.settle does, without the call
                if isinstance(close, (int, float)) and math.isfinite(close):
                    position.last_price = float(close)
            elif _takes_close(type(position)):
                position.settle(env, trading_date, close)
            else:  # a position model written before settle took the day's close
                position.settle(env, trading_date)
        owed = {d.order_book_id for d in self._dividends_due}
        for order_book_id, position in list(self.positions.items()):
            if position.quantity == 0 and order_book_id not in owed:
                if _keeps_own(position) and not position.finished():  # type: ignore[attr-defined]
                    continue
                self._emptied[order_book_id] = self.positions.pop(order_book_id)

    def __repr__(self) -> str:
        return f"Account({self.account_type!r}, cash={self.cash}, positions={len(self.positions)})"


_TAKES_CLOSE: dict[type[Position], bool] = {}


def _takes_close(model: type[Position]) -> bool:
    """Whether the model's ``settle`` accepts the day's close (asked once per class)."""
    takes = _TAKES_CLOSE.get(model)
    if takes is None:
        try:
            parameters = inspect.signature(model.settle).parameters
        except (TypeError, ValueError):
            parameters = {}  # type: ignore[assignment]
        takes = _TAKES_CLOSE[model] = len(parameters) >= 4 or any(
            p.kind is inspect.Parameter.VAR_POSITIONAL for p in parameters.values()
        )
    return takes


def _env() -> Any:
    from quorvex.environment import Environment

    return Environment.get_instance_or_none()
