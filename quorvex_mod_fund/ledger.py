"""The plug-in's ledger: the day of every fund holding, driven by the host's usual events.

At the start of each trading day (before the strategy trades) redemption cash whose day has come is paid
out, dividends whose ex date falls after the previous trading day are booked on the units confirmed at
book closure, splits are applied, and dividends payable by the day are paid in cash. At the day's
settlement dividends to be reinvested buy units at the ex date's net value, and money-market holdings
earn the day's income. Positions keep what this moves (``quorvex_mod_fund.position``); the account
reaches it through ``CashProtocol`` alone.

A host whose account does not collect what holdings pay out, or that lacks one of the events, runs
without these rules: units are confirmed and redemption cash paid on the trade day, and fund dividends
and splits follow the host's own handling. One line at start-up names each feature that is off.

``day_figures`` gives the figures of an account's day (cash, market value, units awaiting confirmation,
cash in transit, dividends receivable, total value) as the record of the day keeps them;
``cash_in_transit`` and ``valuation_price`` the two the rebalancer needs; ``deposit`` adds cash from
outside to the stock account, counted in the cash paid in and not as a gain.
"""

from __future__ import annotations

import bisect
import datetime
import functools
import math
import operator
import weakref
from collections.abc import Callable
from typing import Any, NamedTuple, Protocol, runtime_checkable

import numpy as np
from quorvex.core.events import EVENT, Event
from quorvex.utils.logger import system_log

from quorvex_mod_fund import host_adapter as host
from quorvex_mod_fund.fund_run import FundRun


@runtime_checkable
class CashProtocol(Protocol):
    """How a holding that keeps its own rules reaches its account's cash: the account calls it.

    ``trade_cash`` when it books a trade of the holding, in place of moving the trade's value and
    cost itself; ``released_cash`` at the start of each day and after each settlement, adding each
    cash amount in order (and counting the dividend part as dividends received); ``value_parts``
    when it values the holding; ``finished`` before letting an emptied holding go. A holding that
    offers it keeps its own dividends and splits: the account's generic handling leaves it alone.
    """

    def trade_cash(self, trade: Any) -> float:
        """Cash the trade moves now (negative: taken from the account)."""
        ...

    def released_cash(self) -> list[tuple[float, float]]:
        """(cash, of it a dividend) paid out since last asked, in order; asking clears them."""
        ...

    def value_parts(self) -> tuple[float, float, float, float]:
        """(market value, units awaiting confirmation at cost, cash in transit, dividends receivable)."""
        ...

    def finished(self) -> bool:
        """Nothing held and nothing more to come."""
        ...


def _day_int(value: Any) -> int:
    """YYYYMMDD of a date, datetime or Timestamp."""
    return int(value.year) * 10000 + int(value.month) * 100 + int(value.day)


def _as_day(date_int: int) -> int:
    """YYYYMMDD from either integer date form."""
    return date_int // 1_000_000 if date_int >= 100_000_000 else date_int


def _field(record: np.void, name: str, default: Any) -> Any:
    return record[name] if name in (record.dtype.names or ()) else default


def _date(value: Any) -> datetime.date:
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    raise TypeError("not a date: {!r}".format(value))


# --- trading-date steps ---------------------------------------------------------------------------

#: calendar days searched for one trading day when the host offers only ``n=-1``
_MAX_GAP = 60


def trading_date_after(env: Any, day: datetime.date, n: int) -> datetime.date | None:
    """The ``n``-th trading day after ``day`` (None: beyond the calendar)."""
    if _steps_offered(env):
        try:
            return _date(env.data_proxy.get_next_trading_date(day, n))
        except ValueError:
            return None
    found = day
    for _ in range(n):
        step = found
        for _ in range(_MAX_GAP):
            step += datetime.timedelta(days=1)
            if _trading_day_on_or_before(env, step) == step:
                break
        else:
            return None
        found = step
    return found


def trading_date_before(env: Any, day: datetime.date) -> datetime.date | None:
    """The trading day before ``day`` (None: ``day`` is the calendar's first)."""
    if _steps_offered(env):
        try:
            return _date(env.data_proxy.get_previous_trading_date(day))
        except ValueError:
            return None
    try:
        before = _trading_day_on_or_before(env, day - datetime.timedelta(days=1))
    except ValueError:  # before the calendar's first day
        return None
    return before if before < day else None


def _trading_day_on_or_before(env: Any, day: datetime.date) -> datetime.date:
    return _date(env.data_proxy.get_next_trading_date(day.strftime("%Y%m%d"), n=-1))


# --- the ledger -----------------------------------------------------------------------------------


def _is_fund(position: Any) -> bool:
    from quorvex_mod_fund.position import FundPosition

    return isinstance(position, FundPosition)


def _fund_positions(account: Any) -> list[Any]:
    from quorvex_mod_fund.position import FundPosition

    return [p for p in account.positions.values() if isinstance(p, FundPosition)]


class FundLedger:
    """The day of the fund holdings of every account that trades funds in one run."""

    def __init__(
        self, env: Any, dividend_store: Any = None, split_store: Any = None
    ) -> None:
        # held weakly: the run object keeps the ledger, and a finished run's environment must go
        self._env_ref = weakref.ref(env)
        self._dividend_store = dividend_store
        self._split_store = split_store
        # held weakly where the host's accounts allow it: the run object keeps the ledger, and
        # an account reaches the environment through its event bus
        self._accounts: weakref.WeakValueDictionary[int, Any] | dict[int, Any] = (
            weakref.WeakValueDictionary()
        )
        # per account: its fund holdings by fund, the last one seen of each (the account lets an
        # emptied holding go; the ledger keeps it, with its life's totals, for the next trade)
        self._holdings: dict[int, dict[str, Any]] = {}
        # per holding: whether its settlement earns income (a money-market fund)
        self._earning: dict[Any, bool] = {}
        self.rules_on = True
        # the last day started: the previous trading day of the next one
        self._last_day: int | None = None
        # ex days (YYYYMMDD) of the dividends and splits of every fund held so far, indexed once
        # per fund when it is first held: the day's start looks up the days, never the arrays
        self._ex_funds: dict[int, set[str]] = {}
        self._ex_days: list[int] = []
        self._indexed: set[str] = set()
        # per dividend array seen: the array and its ex dates when sorted
        self._ex_date_cache: dict[int, tuple[np.ndarray, np.ndarray | None]] = {}

    @property
    def _env(self) -> Any:
        return self._env_ref()

    def listen(self, bus: Any) -> None:
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._on_start_of_day)
        bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)

    # --- events ----------------------------------------------------------------------------------

    def add_account(self, account: Any) -> None:
        """Keep the day of ``account``'s fund holdings (an account is added by its first fund trade;
        one whose holdings were made otherwise is added here)."""
        if id(account) not in self._accounts:
            try:
                self._accounts[id(account)] = account
            except TypeError:  # not weakly referable: kept as it is
                self._accounts = dict(self._accounts)
                self._accounts[id(account)] = account

    def add_holding(self, account: Any, position: Any) -> None:
        """Keep ``position`` as ``account``'s holding of its fund (one made otherwise than by a
        trade). A holding that is finished stays out of the account's positions: it is handed
        back when the account next trades the fund."""
        self.add_account(account)
        self._note(account, position)

    def holdings(self, account: Any) -> dict[str, Any]:
        """Every holding of ``account``: its positions in its order, then the fund holdings it has
        let go (emptied, their totals kept), by fund id."""
        held = dict(account.positions)
        known = self._holdings.get(id(account), {})
        for fund in sorted(known):
            if fund not in held:
                held[fund] = known[fund]
        return held

    def _note(self, account: Any, position: Any) -> None:
        known = self._holdings.get(id(account))
        if known is None:
            known = self._holdings[id(account)] = {}
        known[position.order_book_id] = position

    def _on_trade(self, event: Event) -> None:
        account = getattr(event, "account", None)
        if account is None:
            return
        self.add_account(account)
        order = getattr(event, "order", None)
        if order is not None:
            fund = order.order_book_id
        else:  # a trade booked without an order (a confirmation the tools book)
            fund = getattr(getattr(event, "trade", None), "order_book_id", None)
            if fund is None:
                return
        known = self._holdings.get(id(account))
        kept = None if known is None else known.get(fund)
        held = account.positions.get(fund)
        if kept is not None and kept is not held and kept.finished():
            if held is None:
                # the holding the account let go takes the trade: its life's totals go on
                account.positions[fund] = kept
                return
            if _is_fund(held):
                # the account booked the trade first, on a new holding: it takes the totals over
                held.carry_on(kept)
        if held is not None and held is not kept and _is_fund(held):
            self._note(account, held)

    def _on_start_of_day(self, event: Event) -> None:
        if not self.rules_on:
            return
        today = _day_int(event.trading_dt)
        since = self._last_day
        if since is None:  # the run's first day: the calendar's previous trading day
            previous = trading_date_before(self._env, _date(event.trading_dt))
            since = today - 1 if previous is None else _day_int(previous)
        self._last_day = today
        for account in self._accounts.values():
            self.start_of_day(account, since, today)

    def _on_settlement(self, event: Event) -> None:
        if not self.rules_on:
            return
        for account in self._accounts.values():
            self.settle(account, event.trading_dt)

    # --- the day ---------------------------------------------------------------------------------

    def start_of_day(self, account: Any, since: int, today: int) -> None:
        """Redemption cash due, dividends and splits going ex after ``since`` up to ``today``,
        dividends payable in cash."""
        env = self._env
        positions = _fund_positions(account)
        for position in positions:
            if position.cash_due:
                position.receive_cash_due(today)
        held = [p for p in positions if p.quantity > 0]
        for position in held:
            if position.order_book_id not in self._indexed:
                self._index_ex_days(position.order_book_id)
        due = self._funds_going_ex(since, today)
        if due:
            for position in held:
                if position.order_book_id in due:
                    self._book_dividends(position, since, today)
            for position in held:
                if position.order_book_id in due:
                    self._apply_splits(position, since, today)
        if not self._reinvests(account):
            for position in positions:
                if position.dividends_due:
                    position.pay_dividends(env, today, reinvest=False)

    def settle(self, account: Any, trading_date: Any) -> None:
        """Dividends reinvested, the day's money-market income."""
        env = self._env
        positions = _fund_positions(account)
        if self._reinvests(account):
            today = _day_int(trading_date)
            for position in positions:
                if position.dividends_due:
                    position.pay_dividends(env, today, reinvest=True)
        earning = self._earning
        for position in positions:
            earns = earning.get(position)
            if earns is None:  # a fund's kind does not change: asked once per holding
                earns = earning[position] = position.earns(env)
                self._note(account, position)
            if earns:
                position.accrue(env, trading_date)

    def _reinvests(self, account: Any) -> bool:
        run = FundRun.of(self._env)
        if run is not None and not run.host.has(host.DIVIDEND_REINVESTMENT):
            return False
        return bool(getattr(account, "dividend_reinvestment", False))

    # --- corporate actions -----------------------------------------------------------------------

    def _dividends(self, order_book_id: str) -> Any:
        if self._dividend_store is None:
            return None
        return self._dividend_store.get_dividend(order_book_id)

    def _splits(self, order_book_id: str) -> Any:
        if self._split_store is None:
            return None
        return self._split_store.get_factors(order_book_id)

    def _index_ex_days(self, order_book_id: str) -> None:
        """Note the ex days of the fund's dividends and splits."""
        self._indexed.add(order_book_id)
        days: set[int] = set()
        dividends = self._dividends(order_book_id)
        if dividends is not None and len(dividends):
            days.update(int(d) for d in dividends["ex_dividend_date"])
        splits = self._splits(order_book_id)
        if splits is not None and len(splits):
            days.update(_as_day(int(d)) for d in splits["ex_date"])
        for day in days:
            funds = self._ex_funds.get(day)
            if funds is None:
                funds = self._ex_funds[day] = set()
                bisect.insort(self._ex_days, day)
            funds.add(order_book_id)

    def _funds_going_ex(self, since: int, today: int) -> set[str]:
        """Funds with a dividend or split whose ex day is after ``since``, up to ``today``."""
        lo = bisect.bisect_right(self._ex_days, since)
        hi = bisect.bisect_right(self._ex_days, today)
        if lo == hi:
            return set()
        return set().union(*(self._ex_funds[d] for d in self._ex_days[lo:hi]))

    def _book_dividends(self, position: Any, since: int, today: int) -> None:
        records = self._dividends(position.order_book_id)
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
            closure = _field(record, "book_closure_date", None)
            units = position.dividend_units(
                None if closure is None else _as_day(int(closure))
            )
            amount = units * per_unit
            if not math.isfinite(amount):
                raise ValueError(
                    "fund {}: dividend of ex date {} is not a number "
                    "(dividend_cash_before_tax={!r})".format(
                        position.order_book_id,
                        ex_date,
                        record["dividend_cash_before_tax"],
                    )
                )
            payable = int(_field(record, "payable_date", 0))
            position.book_dividend(amount, payable, ex_date)
            system_log.debug(
                "quorvex-mod-fund: {}: dividend {} booked on {}, payable {}".format(
                    position.order_book_id, amount, today, payable
                )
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

    def _apply_splits(self, position: Any, since: int, today: int) -> None:
        records = self._splits(position.order_book_id)
        if records is None:
            return
        for record in records:
            if since < _as_day(int(record["ex_date"])) <= today:
                position.apply_split(float(record["split_factor"]))


# --- installing and asking -----------------------------------------------------------------------

#: The extras the settlement rules need; without any of them the rules are off.
_RULES_NEED = (host.HOLDING_CASH, host.START_OF_DAY_EVENT, host.SETTLEMENT_EVENT)


def install(
    env: Any, dividend_store: Any = None, split_store: Any = None
) -> FundLedger:
    """Give the run its ledger, listening on the host's events; log each feature that is off.

    ``dividend_store`` and ``split_store`` are the mod's own stores of fund dividends and split
    factors (the same the host's data source serves); without them no dividend or split is applied.
    """
    run = FundRun.of(env)
    if run is None:
        run = FundRun(env, None)
    ledger = FundLedger(env, dividend_store, split_store)
    run.ledger = ledger
    ledger.rules_on = all(run.host.has(needed) for needed in _RULES_NEED)
    _asked[:] = [None, False, True]
    run.host.announce(_SECTION)
    if ledger.rules_on:
        ledger.listen(env.event_bus)
    return ledger


_SECTION = (
    host.HOLDING_CASH,
    host.START_OF_DAY_EVENT,
    host.SETTLEMENT_EVENT,
    host.TRADING_DATE_STEPS,
    host.DIVIDEND_REINVESTMENT,
    host.PORTFOLIO_DEPOSIT,
)


def ledger_of(env: Any) -> FundLedger | None:
    run = FundRun.of(env)
    ledger = None if run is None else run.ledger
    return ledger if isinstance(ledger, FundLedger) else None


#: (environment (weakly), rules off, trading-date steps offered) of the run last asked about: a
#: run asks once per trade and holding, always about the same environment
_asked: list[Any] = [None, False, True]


def _answers(env: Any) -> list[Any]:
    seen = _asked[0]
    if seen is None or seen() is not env:
        ledger = ledger_of(env)
        run = FundRun.of(env)
        answers = [
            ledger is not None and not ledger.rules_on,
            run is None or run.host.has(host.TRADING_DATE_STEPS),
        ]
        try:
            _asked[:] = [weakref.ref(env), *answers]
        except TypeError:  # an environment that cannot be weakly referenced: not kept
            _asked[:] = [None, False, True]
            return [None, *answers]
    return _asked


def rules_off(env: Any) -> bool:
    """True when the run's host lacks what the settlement rules need."""
    off: bool = _answers(env)[1]
    return off


def _steps_offered(env: Any) -> bool:
    offered: bool = _answers(env)[2]
    return offered


#: per holding class: whether it offers every method of the cash protocol (asked once a class;
#: the protocol's isinstance check is slow, and runs once a holding a day)
_CASH_CLASSES: dict[type, bool] = {}
_CASH_METHODS = ("trade_cash", "released_cash", "value_parts", "finished")


def keeps_own_cash(position: Any) -> bool:
    """Whether a holding keeps its own cash rules (the cash protocol)."""
    kind = type(position)
    known = _CASH_CLASSES.get(kind)
    if known is None:
        known = _CASH_CLASSES[kind] = all(
            callable(getattr(kind, name, None)) for name in _CASH_METHODS
        )
    return known or isinstance(position, CashProtocol)


def _parts(position: Any) -> tuple[float, float, float, float]:
    if keeps_own_cash(position):
        return position.value_parts()  # type: ignore[no-any-return]
    return position.market_value, 0.0, 0.0, 0.0


class HoldingParts(NamedTuple):
    """An account's holdings read in one pass: their ids and the holdings in the account's order,
    each one's parts (market value, units awaiting confirmation at cost, cash in transit,
    dividends receivable; a holding the host keeps itself: its market value and zeros), and what
    the holdings the host keeps itself have awaiting delivery and owed (``beside``), summed."""

    ids: list[str]
    holdings: list[Any]
    parts: list[tuple[float, float, float, float]]
    waiting: float
    owed: float


def holding_parts(
    ids: list[str],
    holdings: list[Any],
    beside: Callable[[Any], tuple[float, float]] | None = None,
) -> HoldingParts:
    """The parts of ``holdings`` (an account's, in its order, by ``ids``), each holding asked
    once. ``beside(position)`` gives, for a holding the host keeps itself (no cash rules of its
    own), what it has awaiting delivery and owed, as the host tells."""
    known = _CASH_CLASSES.get
    if all(known(kind) for kind in set(map(type, holdings))):
        # every holding keeps its own cash rules (a class that says so): their own parts
        return HoldingParts(
            ids, holdings, [p.value_parts() for p in holdings], 0.0, 0.0
        )
    parts = []
    waiting = owed = 0.0
    for position in holdings:
        if keeps_own_cash(position):
            parts.append(position.value_parts())
        else:
            parts.append((position.market_value, 0.0, 0.0, 0.0))
            if beside is not None:
                w, o = beside(position)
                waiting += w
                owed += o
    return HoldingParts(ids, holdings, parts, waiting, owed)


def account_parts(
    account: Any, beside: Callable[[Any], tuple[float, float]] | None = None
) -> HoldingParts:
    """``holding_parts`` of every holding of ``account``."""
    positions = account.positions
    return holding_parts(list(positions), list(positions.values()), beside)


#: the sum of a column of parts from its first entry on, in order: the sums of the loop
#: ``total = first; total += next`` (Python's own sum starts from the int 0, and from 3.12 on
#: compensates its float sums)
_in_order = functools.partial(functools.reduce, operator.add)


def day_figures(
    env: Any,
    account: Any,
    beside: Callable[[Any], tuple[float, float]] | None = None,
    parts: HoldingParts | None = None,
) -> dict[str, float]:
    """An account's figures of the day: ``cash``, ``market_value``, ``unconfirmed_value`` (units
    awaiting confirmation, at cost), ``cash_in_transit``, ``dividend_receivable`` and their sum
    ``total_value``, each part summed over the holdings in their order, in one pass.

    ``beside(position)`` gives, for a holding the host keeps itself (no cash rules of its own),
    what it has awaiting delivery and owed, as the host tells; they are added after the sums.
    ``parts``: the account's holdings read already (``account_parts``), in place of reading them."""
    if parts is None:
        parts = account_parts(account, beside)
    market: float
    unconfirmed: float
    transit: float
    receivable: float
    if parts.parts:  # the same float sums as sums that start from the int 0
        market, unconfirmed, transit, receivable = map(
            _in_order, zip(*parts.parts, strict=True)
        )
    else:
        market = unconfirmed = transit = receivable = 0
    cash = float(account.cash)
    total = cash + market + unconfirmed + transit + receivable
    waiting, owed = parts.waiting, parts.owed
    if waiting or owed:  # the sums as they are when nothing is added
        unconfirmed += waiting
        receivable += owed
        total += waiting + owed
    return {
        "cash": cash,
        "market_value": market,
        "unconfirmed_value": unconfirmed,
        "cash_in_transit": transit,
        "dividend_receivable": receivable,
        "total_value": total,
    }


def cash_in_transit(env: Any, account: Any) -> float:
    """Redemption cash of the account's fund holdings still on its way."""
    return day_figures(env, account)["cash_in_transit"]


def valuation_price(position: Any) -> float:
    """The price a holding's units are valued at: the latest net value, else (never priced) the
    average cost."""
    last = float(getattr(position, "last_price", math.nan))
    return last if math.isfinite(last) else float(getattr(position, "avg_price", 0.0))


def deposit(amount: Any) -> None:
    """Cash from outside into the stock account: counted in the cash paid in, never as a gain (the
    unit value buys units with it at its value before the deposit)."""
    if not (
        isinstance(amount, (int, float))
        and not isinstance(amount, bool)
        and math.isfinite(amount)
        and amount > 0
    ):
        raise ValueError("deposit must be a positive amount, got {!r}".format(amount))
    from quorvex.environment import Environment

    env = Environment.get_instance()
    run = FundRun.of(env)
    if run is None or run.host.has(host.PORTFOLIO_DEPOSIT):
        env.portfolio.deposit(float(amount))
        return
    from quorvex.const import DEFAULT_ACCOUNT_TYPE

    try:
        account = env.portfolio.accounts[DEFAULT_ACCOUNT_TYPE.STOCK]
    except (AttributeError, KeyError):
        raise ValueError(
            "deposit of {!r}: this host offers no stock account to take it".format(
                amount
            )
        ) from None
    account.cash += float(amount)
