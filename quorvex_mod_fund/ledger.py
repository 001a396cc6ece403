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
import itertools
import math
import operator
import weakref
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Protocol, runtime_checkable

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
    """The ``n``-th trading day after ``day`` (None: beyond the calendar); each answer asked of
    the host once per run."""
    answers = _answers(env)
    steps: dict[tuple[datetime.date, int], datetime.date | None] = answers[3]
    try:
        return steps[day, n]
    except KeyError:
        found = steps[day, n] = _trading_date_after(env, day, n, answers[2])
    except TypeError:  # a day that cannot be a key: asked each time
        found = _trading_date_after(env, day, n, answers[2])
    return found


def _trading_date_after(
    env: Any, day: datetime.date, n: int, steps_offered: bool
) -> datetime.date | None:
    if steps_offered:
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


def _position_class() -> type:
    """The fund position model (imported when first asked: it imports this module)."""
    kind = _FUND_POSITION[0]
    if kind is None:
        from quorvex_mod_fund.position import FundPosition

        kind = _FUND_POSITION[0] = FundPosition
    return kind


_FUND_POSITION: list[type | None] = [None]


def _is_fund(position: Any) -> bool:
    return isinstance(position, _position_class())


class _Book:
    """One account's fund holdings as the ledger last saw them, and what each day asks of them.

    ``seen`` is the account's positions when last looked at: while they are the same objects in
    the same order, everything else here holds. ``funds`` are the fund holdings among them,
    ``earning`` the money-market ones, ``waiting`` those with redemption cash or dividends still
    to pay out (by id), ``unindexed`` those whose fund's ex days are not indexed yet.
    """

    __slots__ = ("seen", "members", "funds", "earning", "waiting", "unindexed")

    def __init__(self) -> None:
        self.seen: list[Any] = []
        self.members: dict[int, Any] = {}
        self.funds: list[Any] = []
        self.earning: list[Any] = []
        self.waiting: dict[int, Any] = {}
        self.unindexed: list[Any] = []


def _pays_out_later(position: Any) -> bool:
    """Whether a fund holding has redemption cash on its way or dividends booked and not paid."""
    return bool(position.cash_due) or bool(position.dividends_due)


class _IncomeColumns:
    """A money-market fund's published income and price by day, from its bar records: the days
    of its records in order, and their ``daily_profit`` and ``close`` columns (NaN when the records
    have none). A day's row is its first record, as the host's bar of the day is."""

    __slots__ = ("days", "order", "profit", "last", "_next")

    def __init__(self, bars: np.ndarray) -> None:
        names = bars.dtype.names or ()
        stamps = np.asarray(bars["datetime"]).astype(np.int64)
        days = np.where(stamps >= 100_000_000, stamps // 1_000_000, stamps)
        # rows by day, a day's rows in their order (the records come in order: nothing moves)
        self.order: np.ndarray | None = None
        if len(days) > 1 and not bool((days[1:] >= days[:-1]).all()):
            self.order = np.argsort(days, kind="stable")
            days = days[self.order]
        self.days: list[int] = days.tolist()
        # the columns as plain floats, in the days' order: a day's row is read without numpy
        nan = [math.nan] * len(days)
        order = self.order
        self.profit: list[float] = (
            self._column(bars["daily_profit"], order)
            if "daily_profit" in names
            else nan
        )
        self.last: list[float] = (
            self._column(bars["close"], order) if "close" in names else nan
        )
        # the row after the day last read: the next trading day's, as the run asks day by day
        self._next = 0

    @staticmethod
    def _column(values: Any, order: np.ndarray | None) -> list[float]:
        column = np.asarray(values, dtype=np.float64)
        listed: list[float] = (column if order is None else column[order]).tolist()
        return listed

    def of_day(self, day: int) -> tuple[float, float]:
        """(daily profit, price) of the day; NaN for a day without a record."""
        days = self.days
        at = self._next
        # the day's first record: the row after the last one read, else found by halving
        if not (
            at < len(days) and days[at] == day and (at == 0 or days[at - 1] != day)
        ):
            at = bisect.bisect_left(days, day)
            if at == len(days) or days[at] != day:
                return math.nan, math.nan
        self._next = at + 1
        return self.profit[at], self.last[at]


class _Dividends:
    """A fund's dividend records as plain values, read once: for each record, in the array's
    order, its ex date, cash per unit, book-closure day (None: not given) and payable date (0:
    at once)."""

    __slots__ = ("records", "ex", "per_unit", "closure", "payable", "in_order")

    def __init__(self, records: np.ndarray) -> None:
        names = records.dtype.names or ()
        count = len(records)

        def column(name: str) -> list[Any] | None:
            return np.asarray(records[name]).tolist() if name in names else None

        self.records = records
        self.ex: list[int] = [int(d) for d in column("ex_dividend_date") or ()]
        cash = column("dividend_cash_before_tax") or []
        lot = column("round_lot") or [1.0] * count
        self.per_unit = [float(c) / float(r) for c, r in zip(cash, lot, strict=True)]
        closure = column("book_closure_date")
        self.closure: list[int | None] = (
            [None] * count if closure is None else [_as_day(int(c)) for c in closure]
        )
        self.payable = [int(p) for p in column("payable_date") or [0] * count]
        self.in_order = all(a <= b for a, b in itertools.pairwise(self.ex))

    def going_ex(self, since: int, today: int) -> Iterable[int]:
        """The records whose ex date is after ``since``, up to ``today``, in the array's order."""
        ex = self.ex
        if self.in_order:
            return range(bisect.bisect_right(ex, since), bisect.bisect_right(ex, today))
        return [row for row, day in enumerate(ex) if since < day <= today]


def _same(a: float, b: float) -> bool:
    return a == b or (a != a and b != b)


#: A money-market fund whose income is read from the host's bar of the day, one bar at a time.
_FROM_HOST_BARS = object()


class FundLedger:
    """The day of the fund holdings of every account that trades funds in one run.

    A day costs what is due on it: the ex days of the funds held are indexed once per fund, the
    holdings with cash or dividends on their way are kept apart until they have paid them out,
    and the money-market holdings too, so that a day with nothing due walks no holdings. Each
    account's fund holdings are looked at again only when its positions change.
    """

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
        # per account: its fund holdings as last seen, and what each day asks of them
        self._books: dict[int, _Book] = {}
        # holdings that said they have cash or a dividend to pay out later, by id: each goes to
        # its account's book when that account's day is next looked at
        self._expected: dict[int, Any] = {}
        # per money-market fund: its income and price by day (``_IncomeColumns``), or
        # ``_FROM_HOST_BARS``
        self._income: dict[str, Any] = {}
        # the day whose span of calendar days was last worked out, and the span
        self._span: tuple[datetime.date | None, int | None] = (None, None)
        self.rules_on = True
        # whether the run settles at once (``instant_settlement``), asked when first needed
        self._instant: bool | None = None
        # the last day started: the previous trading day of the next one
        self._last_day: int | None = None
        # ex days (YYYYMMDD) of the dividends and splits of every fund held so far, indexed once
        # per fund when it is first held: the day's start looks up the days, never the arrays
        self._ex_funds: dict[int, set[str]] = {}
        self._ex_days: list[int] = []
        self._indexed: set[str] = set()
        # per fund: its dividend records as plain values (``_Dividends``)
        self._payouts: dict[str, _Dividends] = {}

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
        for account in self._live_accounts():
            self.start_of_day(account, since, today)
        # a holding in no account's book is looked at again when it first shows in one
        self._expected.clear()

    def _on_settlement(self, event: Event) -> None:
        if not self.rules_on:
            return
        for account in self._live_accounts():
            self.settle(account, event.trading_dt)

    def _live_accounts(self) -> list[Any]:
        """The accounts kept, in the order they were added (those gone left out)."""
        accounts = self._accounts
        if isinstance(accounts, weakref.WeakValueDictionary):
            live = [ref() for ref in accounts.valuerefs()]
            return [account for account in live if account is not None]
        return list(accounts.values())

    # --- the day ---------------------------------------------------------------------------------

    def expect(self, position: Any) -> None:
        """``position`` has redemption cash or a dividend to pay out on a later day: its
        account's day looks at it from then on, until it has paid everything out."""
        if self.rules_on:
            self._expected[id(position)] = position

    def _book(self, account: Any) -> _Book:
        """The account's book, looked at again when its positions changed."""
        book = self._books.get(id(account))
        if book is None:
            book = self._books[id(account)] = _Book()
        seen = list(account.positions.values())
        if len(seen) != len(book.seen) or not all(map(operator.is_, seen, book.seen)):
            self._look_again(account, book, seen)
        expected = self._expected
        if expected:
            members = book.members
            for key in [k for k, p in expected.items() if members.get(k) is p]:
                book.waiting[key] = expected.pop(key)
        return book

    def _look_again(self, account: Any, book: _Book, seen: list[Any]) -> None:
        kind = _position_class()
        env = self._env
        earning = self._earning
        before = book.members
        book.seen = seen
        book.funds = [p for p in seen if isinstance(p, kind)]
        book.members = {id(p): p for p in book.funds}
        book.earning = []
        for position in book.funds:
            earns = earning.get(position)
            if earns is None:  # a fund's kind does not change: asked once per holding
                earns = earning[position] = position.earns(env)
            if before.get(id(position)) is not position:  # a holding new to the book
                self._note(account, position)
                if _pays_out_later(position):
                    book.waiting[id(position)] = position
            if earns:
                book.earning.append(position)
        book.waiting = {
            key: p for key, p in book.waiting.items() if book.members.get(key) is p
        }
        book.unindexed = [p for p in book.funds if p.order_book_id not in self._indexed]

    def start_of_day(self, account: Any, since: int, today: int) -> None:
        """Redemption cash due, dividends and splits going ex after ``since`` up to ``today``,
        dividends payable in cash."""
        book = self._book(account)
        waiting = book.waiting
        for position in waiting.values():
            if position.cash_due:
                position.receive_cash_due(today)
        if book.unindexed:
            self._index_held(book)
        due = self._funds_going_ex(since, today)
        if due:
            held = [p for p in book.funds if p.order_book_id in due and p.quantity > 0]
            for position in held:
                self._book_dividends(position, since, today)
            for position in held:
                self._apply_splits(position, since, today)
            for position in held:
                if position.dividends_due:
                    waiting[id(position)] = position
        if waiting:
            if not self._reinvests(account):
                env = self._env
                for position in waiting.values():
                    if position.dividends_due:
                        position.pay_dividends(env, today, reinvest=False)
            self._paid_out(book)

    def _index_held(self, book: _Book) -> None:
        """Index the ex days of the funds held now whose days are not indexed yet."""
        waiting = []
        for position in book.unindexed:
            fund = position.order_book_id
            if fund in self._indexed:
                continue
            if position.quantity > 0:
                self._index_ex_days(fund)
            else:
                waiting.append(position)
        book.unindexed = waiting

    @staticmethod
    def _paid_out(book: _Book) -> None:
        """Let go of the holdings that have paid everything out."""
        waiting = book.waiting
        done = [key for key, p in waiting.items() if not _pays_out_later(p)]
        for key in done:
            del waiting[key]

    def settle(self, account: Any, trading_date: Any) -> None:
        """Dividends reinvested, the day's money-market income."""
        book = self._book(account)
        if book.waiting and self._reinvests(account):
            env = self._env
            today = _day_int(trading_date)
            for position in book.waiting.values():
                if position.dividends_due:
                    position.pay_dividends(env, today, reinvest=True)
            self._paid_out(book)
        if book.earning:
            self._earn(book.earning, trading_date)

    def _earn(self, earning: list[Any], trading_date: Any) -> None:
        """The day's money-market income of the holdings that have any to act on, each fund's
        income and price of the day read from its bar records by the day's row."""
        holding = [p for p in earning if p.awaits_income()]
        if not holding:
            return
        env = self._env
        day = _day_int(trading_date)
        today = _date(trading_date)
        instant = self._instant
        if instant is None:  # the run's settlement does not change: asked once
            from quorvex_mod_fund.position import instant_settlement

            instant = self._instant = instant_settlement(env)
        income = self._income

        def span() -> int | None:
            return self._span_of(today)

        for position in holding:
            fund = position.order_book_id
            columns = income.get(fund)
            if columns is None:
                columns = income[fund] = self._income_columns(env, fund, day)
            if columns is _FROM_HOST_BARS:
                day_bar = env.get_bar(fund)
                profit = getattr(day_bar, "daily_profit", math.nan)
                last = day_bar.last
            else:
                profit, last = columns.of_day(day)
            position.earn(env, today, profit, last, instant, span)

    def _income_columns(self, env: Any, fund: str, day: int) -> Any:
        """Where a money-market fund's income is read: its bar records, when the run's day-bar
        store has them and the host's bar of the day says the same; else the host's bar of each
        day."""
        run = FundRun.of(env)
        store = None if run is None else run.bars
        if store is None:
            return _FROM_HOST_BARS
        bars = store.get_bars(fund)
        if bars is None or "datetime" not in (bars.dtype.names or ()):
            return _FROM_HOST_BARS
        columns = _IncomeColumns(bars)
        profit, last = columns.of_day(day)
        day_bar = env.get_bar(fund)
        if not (
            _same(profit, getattr(day_bar, "daily_profit", math.nan))
            and _same(last, day_bar.last)
        ):
            return _FROM_HOST_BARS
        return columns

    def _span_of(self, today: datetime.date) -> int | None:
        """The calendar days the income of ``today`` covers, worked out once a day."""
        if self._span[0] != today:
            from quorvex_mod_fund.position import span_days

            self._span = (today, span_days(self._env, today))
        return self._span[1]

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
        payouts = self._payouts_of(order_book_id)
        if payouts is not None:
            days.update(payouts.ex)
        splits = self._splits(order_book_id)
        if splits is not None and len(splits):
            days.update(_as_day(int(d)) for d in np.asarray(splits["ex_date"]).tolist())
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

    def _payouts_of(self, order_book_id: str) -> _Dividends | None:
        """The fund's dividend records as plain values (None: none), read once per array."""
        records = self._dividends(order_book_id)
        if records is None or len(records) == 0:
            return None
        kept = self._payouts.get(order_book_id)
        if kept is None or kept.records is not records:
            kept = self._payouts[order_book_id] = _Dividends(records)
        return kept

    def _book_dividends(self, position: Any, since: int, today: int) -> None:
        payouts = self._payouts_of(position.order_book_id)
        if payouts is None:
            return
        for row in payouts.going_ex(since, today):
            ex_date = payouts.ex[row]
            units = position.dividend_units(payouts.closure[row])
            amount = units * payouts.per_unit[row]
            if not math.isfinite(amount):
                raise ValueError(
                    "fund {}: dividend of ex date {} is not a number "
                    "(dividend_cash_before_tax={!r})".format(
                        position.order_book_id,
                        ex_date,
                        payouts.records[row]["dividend_cash_before_tax"],
                    )
                )
            payable = payouts.payable[row]
            position.book_dividend(amount, payable, ex_date)
            system_log.debug(
                "quorvex-mod-fund: {}: dividend {} booked on {}, payable {}".format(
                    position.order_book_id, amount, today, payable
                )
            )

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
    _asked[:] = [None, False, True, {}]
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


#: (environment (weakly), rules off, trading-date steps offered, trading days after a day by
#: (day, n)) of the run last asked about: a run asks once per trade and holding, always about the
#: same environment
_asked: list[Any] = [None, False, True, {}]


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
            _asked[:] = [weakref.ref(env), *answers, {}]
        except TypeError:  # an environment that cannot be weakly referenced: not kept
            _asked[:] = [None, False, True, {}]
            return [None, *answers, {}]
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


#: the parts' four columns of no holdings
_NO_COLUMNS: tuple[tuple[float, ...], ...] = ((), (), (), ())


class HoldingParts:
    """An account's holdings read in one pass: their ids and the holdings in the account's order,
    each one's parts (market value, units awaiting confirmation at cost, cash in transit,
    dividends receivable; a holding the host keeps itself: its market value and zeros), and what
    the holdings the host keeps itself have awaiting delivery and owed (``beside``), summed.

    The parts are kept as the reading made them: one tuple per holding (``parts``) or one column
    per part (``columns``); the other form is made when first asked."""

    __slots__ = ("ids", "holdings", "waiting", "owed", "_parts", "_columns")

    def __init__(
        self,
        ids: list[str],
        holdings: list[Any],
        parts: list[tuple[float, float, float, float]] | None,
        waiting: float,
        owed: float,
        columns: tuple[Sequence[float], ...] | None = None,
    ) -> None:
        if (parts is None) == (columns is None):
            raise ValueError("holding parts need either their rows or their columns")
        self.ids = ids
        self.holdings = holdings
        self.waiting = waiting
        self.owed = owed
        self._parts = parts
        self._columns = columns

    @property
    def parts(self) -> list[tuple[float, float, float, float]]:
        parts = self._parts
        if parts is None:
            assert self._columns is not None
            parts = self._parts = list(zip(*self._columns, strict=True))
        return parts

    @property
    def columns(self) -> tuple[Sequence[float], ...]:
        """The market values, costs awaiting confirmation, cash in transit and dividends
        receivable of the holdings, in their order."""
        columns = self._columns
        if columns is None:
            assert self._parts is not None
            columns = self._columns = (
                tuple(zip(*self._parts, strict=True)) if self._parts else _NO_COLUMNS
            )
        return columns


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
    columns = parts.columns
    if columns[0]:  # the same float sums as sums that start from the int 0
        market, unconfirmed, transit, receivable = map(_in_order, columns)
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
