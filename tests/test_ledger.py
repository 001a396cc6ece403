"""The holdings' day driven only by the host's events and the cash protocol.

A minimal account that offers nothing but a plain stock account's booking and ``CashProtocol`` (it books
a fund trade's cash as the holding says and collects what holdings pay out) and a hand-made environment
whose bus carries the day's events: redemption cash arrives after its delay, dividends go to the units
confirmed at book closure and are paid on their payable day, money-market units earn their income, and
the day's figures add up. A host without the protocol or one of the events is told at start-up, and its
holdings settle plainly.
"""

from __future__ import annotations

import datetime
import logging
import re
import types
from typing import Any

import numpy as np
import pandas as pd
import pytest
from quorvex.const import DEFAULT_ACCOUNT_TYPE, SIDE
from quorvex.core.events import EVENT, Event, EventBus
from quorvex.environment import Environment
from quorvex.model.trade import Trade

from quorvex_mod_fund import host_adapter
from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.ledger import CashProtocol, day_figures, deposit, install
from quorvex_mod_fund.position import FundPosition

# January 2024 weekdays; the 15th a holiday
CALENDAR = pd.bdate_range("2024-01-01", "2024-01-31").drop(pd.Timestamp("2024-01-15"))

DIVIDEND_DTYPE = np.dtype(
    [
        ("book_closure_date", "<i8"),
        ("ex_dividend_date", "<i8"),
        ("payable_date", "<i8"),
        ("dividend_cash_before_tax", "<f8"),
        ("round_lot", "<f8"),
    ]
)


class DataProxy:
    """The trading calendar and bars by day."""

    def __init__(self, bars: dict[str, dict[str, Any]]) -> None:
        self.bars = bars

    def get_next_trading_date(self, date: Any, n: int = 1) -> pd.Timestamp:
        upto = int(CALENDAR.searchsorted(pd.Timestamp(date), side="right"))
        pos = upto + n - 1 if n > 0 else upto + n
        if not 0 <= pos < len(CALENDAR):
            raise ValueError("beyond the calendar")
        return CALENDAR[pos]

    def get_previous_trading_date(self, date: Any, n: int = 1) -> pd.Timestamp:
        pos = int(CALENDAR.searchsorted(pd.Timestamp(date), side="left")) - n
        if pos < 0:
            raise ValueError("before the calendar")
        return CALENDAR[pos]

    def get_bar(self, order_book_id: str, dt: Any) -> Any:
        day = pd.Timestamp(str(dt)).strftime("%m-%d")
        last, profit = self.bars[order_book_id].get(day, (np.nan, np.nan))
        return types.SimpleNamespace(last=last, daily_profit=profit)


class Dividends:
    def __init__(self, records: dict[str, list[tuple]]) -> None:
        self.records = {
            k: np.array(v, dtype=DIVIDEND_DTYPE) for k, v in records.items()
        }

    def get_dividend(self, order_book_id: str) -> np.ndarray | None:
        return self.records.get(order_book_id)


class NoSplits:
    def get_factors(self, order_book_id: str) -> None:
        return None


SPLIT_DTYPE = np.dtype([("ex_date", "<i8"), ("split_factor", "<f8")])


class Splits:
    """Split factors by fund: (ex date YYYYMMDD, factor) pairs, dated as the host dates bars."""

    def __init__(self, factors: dict[str, list[tuple[int, float]]]) -> None:
        self.factors = {
            k: np.array([(d * 1_000_000, f) for d, f in v], dtype=SPLIT_DTYPE)
            for k, v in factors.items()
        }

    def get_factors(self, order_book_id: str) -> np.ndarray | None:
        return self.factors.get(order_book_id)


BAR_DTYPE = np.dtype([("datetime", "<u8"), ("close", "<f8"), ("daily_profit", "<f8")])


class BarRecords:
    """A day-bar store: each fund's records as rows ("MM-DD", (close, daily profit)) of January
    2024, dated as the host dates bars, in the order given."""

    def __init__(self, rows: dict[str, list[tuple[str, tuple[float, float]]]]) -> None:
        self.records = {
            fund: np.array(
                [
                    (int("2024" + day.replace("-", "")) * 1_000_000, *v)
                    for day, v in days
                ],
                dtype=BAR_DTYPE,
            )
            for fund, days in rows.items()
        }

    def get_bars(self, order_book_id: str) -> np.ndarray:
        return self.records[order_book_id]


class MinimalAccount:
    """Cash and positions; books trades published for it; collects what holdings pay out."""

    #: a plain account's own setting: dividends paid in cash
    dividend_reinvestment = False

    def __init__(
        self, bus: EventBus, cash: float, protocol: bool = True, listen: bool = True
    ) -> None:
        self.cash = cash
        self.positions: dict[str, Any] = {}
        self.dividends_received = 0.0
        self._protocol = protocol
        if protocol:
            self.collect_holding_cash = self._collect
        if listen:
            bus.add_listener(EVENT.TRADE, self._on_trade)

    def _on_trade(self, event: Event) -> None:
        trade = event.trade
        position = self.positions.setdefault(
            trade.order_book_id, FundPosition(trade.order_book_id)
        )
        position.apply_trade(trade)
        value = trade.last_price * trade.last_quantity
        if self._protocol and isinstance(position, CashProtocol):
            self.cash += position.trade_cash(trade)
        elif trade.side == SIDE.BUY:
            self.cash -= value + trade.transaction_cost
        else:
            self.cash += value - trade.transaction_cost

    def _collect(self) -> None:
        for position in self.positions.values():
            for cash, dividend in position.released_cash():
                self.cash += cash
                self.dividends_received += dividend


class Env:
    def __init__(self, instruments, bars, settlement="realistic") -> None:
        self.config = types.SimpleNamespace(
            base=types.SimpleNamespace(settlement=settlement)
        )
        self.event_bus = EventBus()
        self.data_proxy = DataProxy(bars)
        self.instruments = instruments
        self.trading_dt: datetime.datetime | None = None

    def get_instrument(self, order_book_id: str) -> Any:
        return self.instruments[order_book_id]

    def get_bar(self, order_book_id: str) -> Any:
        return self.data_proxy.get_bar(order_book_id, self.trading_dt)


def fund(confirm_days=1, redemption_cash_days=2, accrued_daily=False):
    return types.SimpleNamespace(
        confirm_days=confirm_days,
        redemption_cash_days=redemption_cash_days,
        accrued_daily=accrued_daily,
    )


class Host:
    """A run over ``days``: the events of each day, trades of ``orders`` ("MM-DD" -> [(fund, side,
    units)]) at the day's net value, the account's collections and the day's close."""

    def __init__(
        self,
        monkeypatch,
        instruments,
        bars,
        dividends=None,
        offered=None,
        ledger_hears_trades_first=False,
        splits=None,
        records=None,
    ):
        self.env = env = Env(instruments, bars)
        monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: env))
        monkeypatch.setattr(
            Environment, "get_instance_or_none", classmethod(lambda cls: env)
        )
        self.account = MinimalAccount(
            env.event_bus,
            10_000.0,
            protocol=(offered or {}).get("protocol", True),
            listen=not ledger_hears_trades_first,
        )
        env.portfolio = types.SimpleNamespace(
            accounts={DEFAULT_ACCOUNT_TYPE.STOCK: self.account}, deposit=self.deposit
        )
        run = FundRun(env, None)
        run.bars = records
        for name, value in ((offered or {}).get("extras") or {}).items():
            run.host._offered[name] = value
        self.ledger = install(
            env, Dividends(dividends or {}), NoSplits() if splits is None else splits
        )
        if ledger_hears_trades_first:
            env.event_bus.add_listener(EVENT.TRADE, self.account._on_trade)
        self.figures: dict[str, dict[str, float]] = {}
        self.deposited: list[float] = []

    def deposit(self, amount: float) -> None:
        self.account.cash += amount
        self.deposited.append(amount)

    def run(self, days: list[str], orders: dict[str, list[tuple]]) -> None:
        env, account, bus = self.env, self.account, self.env.event_bus
        for day in days:
            env.trading_dt = dt = datetime.datetime.fromisoformat(day)
            bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING, trading_dt=dt))
            if hasattr(account, "collect_holding_cash"):
                account.collect_holding_cash()
            for oid, side, units in orders.get(day[5:], []):
                price = env.get_bar(oid).last
                trade = Trade.__from_create__(
                    order_id=0,
                    price=price,
                    amount=units,
                    side=side,
                    position_effect=None,
                    order_book_id=oid,
                    trading_dt=dt,
                )
                bus.publish_event(Event(EVENT.TRADE, account=account, trade=trade))
            bus.publish_event(Event(EVENT.SETTLEMENT, trading_dt=dt))
            if hasattr(account, "collect_holding_cash"):
                account.collect_holding_cash()
            for position in account.positions.values():
                position.settle(env, dt)
            self.figures[day[5:]] = day_figures(env, account)


def flat(days, value=1.0, profit=np.nan):
    return {day[5:]: (value, profit) for day in days}


JANUARY = [f"2024-01-{d:02d}" for d in (2, 3, 4, 5, 8, 9, 10, 11, 12, 16)]


def columns(figures):
    return (
        figures["cash"],
        figures["market_value"],
        figures["unconfirmed_value"],
        figures["cash_in_transit"],
        figures["dividend_receivable"],
        figures["total_value"],
    )


def test_redemption_cash_is_in_transit_until_its_day(monkeypatch):
    # 1,000 units bought on 01-02 (confirmed 01-03); 400 redeemed on 01-03, cash 2 trading days later
    host = Host(monkeypatch, {"E": fund()}, {"E": flat(JANUARY)})
    host.run(
        JANUARY[:5],
        {"01-02": [("E", SIDE.BUY, 1000.0)], "01-03": [("E", SIDE.SELL, 400.0)]},
    )
    assert {day: columns(f) for day, f in host.figures.items()} == {
        "01-02": (9000.0, 0.0, 1000.0, 0.0, 0.0, 10_000.0),
        "01-03": (9000.0, 600.0, 0.0, 400.0, 0.0, 10_000.0),
        "01-04": (9000.0, 600.0, 0.0, 400.0, 0.0, 10_000.0),
        "01-05": (
            9400.0,
            600.0,
            0.0,
            0.0,
            0.0,
            10_000.0,
        ),  # arrived before the day's trading
        "01-08": (9400.0, 600.0, 0.0, 0.0, 0.0, 10_000.0),
    }


def test_dividend_goes_to_units_confirmed_at_book_closure_and_is_paid_once(monkeypatch):
    # book closure 01-04, ex 01-05, payable 01-09, 0.1 a unit; the 500 units bought on 01-04 are
    # confirmed on 01-05, after book closure: only the first 1,000 units receive it
    host = Host(
        monkeypatch,
        {"D": fund()},
        {"D": flat(JANUARY)},
        dividends={"D": [(20240104, 20240105, 20240109, 0.1, 1.0)]},
    )
    orders = {"01-02": [("D", SIDE.BUY, 1000.0)], "01-04": [("D", SIDE.BUY, 500.0)]}
    host.run(JANUARY[:6], orders)
    receivable = {day: f["dividend_receivable"] for day, f in host.figures.items()}
    assert receivable == {
        "01-02": 0.0, "01-03": 0.0, "01-04": 0.0, "01-05": 100.0, "01-08": 100.0, "01-09": 0.0
    }  # fmt: skip
    assert host.account.cash == 8500.0 + 100.0
    assert host.account.dividends_received == 100.0
    assert host.account.positions["D"].dividends_received == 100.0


def day_twice(bars):
    rows = []
    for day, (last, profit) in bars.items():
        rows.append((day, (last, profit)))
        if (
            day == "01-10"
        ):  # a second record of the day, after the first: not the day's bar
            rows.append((day, (last, 7.0)))
    return rows


@pytest.mark.parametrize(
    ("records", "bars_read"),
    [
        (None, 6),
        (lambda bars: list(bars.items()), 1),
        (lambda bars: list(reversed(bars.items())), 1),
        (day_twice, 1),
        (lambda bars: [(d, (v, 3 * p)) for d, (v, p) in bars.items()], 1 + 6),
    ],
    ids=[
        "no day-bar store: the host's bar of each day",
        "income read from the records",
        "records out of order",
        "a day recorded twice",
        "records that are not the host's bars: the host's bar of each day",
    ],
)
def test_money_market_units_earn_held_and_redeemed(monkeypatch, records, bars_read):
    # 10,000 units bought on Monday 01-08, confirmed 01-09; 4,000 redeemed on Friday 01-12 earn its
    # 1.0 / 10,000 (0.40) and 3 of the 4 days of Tuesday 01-16's 2.0 / 10,000 record (the weekend
    # and the holiday): 4,000 x (1.0002 ** (3/4) - 1), paid in cash with Tuesday's settlement
    days = [
        "2024-01-08",
        "2024-01-09",
        "2024-01-10",
        "2024-01-11",
        "2024-01-12",
        "2024-01-16",
    ]
    profit = {
        "01-08": 1.0,
        "01-09": 1.0,
        "01-10": 1.0,
        "01-11": 1.0,
        "01-12": 1.0,
        "01-16": 2.0,
    }
    bars = {day: (1.0, p) for day, p in profit.items()}
    host = Host(
        monkeypatch,
        {"MM": fund(accrued_daily=True, redemption_cash_days=0)},
        {"MM": bars},
        records=None if records is None else BarRecords({"MM": records(bars)}),
    )
    # the host's bars read by the ledger's settlement
    read, settling = [], []
    settle, get_bar = host.ledger.settle, host.env.data_proxy.get_bar

    def settle_counted(account, trading_date):
        settling.append(trading_date)
        settle(account, trading_date)
        settling.pop()

    def get_bar_counted(oid, dt):
        if settling:
            read.append(oid)
        return get_bar(oid, dt)

    monkeypatch.setattr(host.ledger, "settle", settle_counted)
    monkeypatch.setattr(host.env.data_proxy, "get_bar", get_bar_counted)
    host.run(
        days,
        {"01-08": [("MM", SIDE.BUY, 10_000.0)], "01-12": [("MM", SIDE.SELL, 4000.0)]},
    )
    # the records read: the host's bar once in all, to see that they are the host's bars
    assert len(read) == bars_read
    position = host.account.positions["MM"]
    # one day on 01-09 (confirmed that day, after a one-day span), all of 01-10 and 01-11; on 01-12
    # the 6,000 left and then 01-16's whole record
    held = (10_000 * 1.0001**3 - 4000) * 1.0001 * 1.0002
    income = 4000 * 0.0001 + 4000 * (1.0002**0.75 - 1)
    assert position.quantity == pytest.approx(held, rel=1e-12)
    assert host.account.cash == pytest.approx(4000.0 + income, abs=1e-9)
    assert position.cash_out == pytest.approx(4000.0 + income, abs=1e-9)
    assert host.figures["01-16"]["total_value"] == pytest.approx(
        4000.0 + income + held, abs=1e-9
    )


@pytest.mark.parametrize(
    ("offered", "line"),
    [
        ({"protocol": False}, host_adapter.HOLDING_CASH.without),
        (
            {"extras": {"EVENT.PRE_BEFORE_TRADING": False}},
            host_adapter.START_OF_DAY_EVENT.without,
        ),
        (
            {"extras": {"EVENT.SETTLEMENT": False}},
            host_adapter.SETTLEMENT_EVENT.without,
        ),
    ],
    ids=["no protocol", "no start-of-day event", "no settlement event"],
)
def test_a_host_without_what_the_rules_need_says_so_and_settles_plainly(
    monkeypatch, caplog, offered, line
):
    caplog.set_level(logging.INFO)
    host = Host(monkeypatch, {"E": fund()}, {"E": flat(JANUARY)}, offered=offered)
    assert [r.getMessage() for r in caplog.records] == ["quorvex-mod-fund: " + line]
    # bought and redeemed on the same day: confirmed at once, the cash paid at once
    host.run(JANUARY[:2], {"01-02": [("E", SIDE.BUY, 1000.0), ("E", SIDE.SELL, 400.0)]})
    assert columns(host.figures["01-02"]) == (9400.0, 600.0, 0.0, 0.0, 0.0, 10_000.0)
    assert host.account.cash == 9400.0


@pytest.mark.parametrize("amount", [0, -5, float("nan"), float("inf"), True, "100"])
def test_a_deposit_must_be_a_positive_amount(monkeypatch, amount):
    host = Host(monkeypatch, {"E": fund()}, {"E": flat(JANUARY)})
    with pytest.raises(
        ValueError,
        match=re.escape("deposit must be a positive amount, got {!r}".format(amount)),
    ):
        deposit(amount)
    assert host.account.cash == 10_000.0 and host.deposited == []


@pytest.mark.parametrize(
    ("offered", "deposited"),
    [(True, [250.0]), (False, [])],
    ids=["host", "no host deposit"],
)
def test_a_deposit_goes_through_the_hosts_unit_accounting(
    monkeypatch, caplog, offered, deposited
):
    caplog.set_level(logging.INFO)
    host = Host(
        monkeypatch,
        {"E": fund()},
        {"E": flat(JANUARY)},
        offered={"extras": {"Portfolio.deposit": offered}},
    )
    lines = [r.getMessage() for r in caplog.records]
    assert lines == (
        []
        if offered
        else ["quorvex-mod-fund: " + host_adapter.PORTFOLIO_DEPOSIT.without]
    )
    deposit(250)
    assert host.account.cash == 10_250.0 and host.deposited == deposited


@pytest.mark.parametrize(
    ("offered", "cash", "units"),
    [(True, 8500.0, 1010.0), (False, 8600.0, 1000.0)],
    ids=["reinvested", "host without the setting"],
)
def test_reinvestment_follows_the_accounts_setting(
    monkeypatch, caplog, offered, cash, units
):
    caplog.set_level(logging.INFO)
    host = Host(
        monkeypatch,
        {"D": fund()},
        {
            "D": flat(JANUARY, value=1.0) | {"01-05": (10.0, np.nan)}
        },  # ex date's net value
        dividends={"D": [(20240104, 20240105, 20240109, 0.1, 1.0)]},
        offered={"extras": {"Account.dividend_reinvestment": offered}},
    )
    host.account.dividend_reinvestment = True
    lines = [r.getMessage() for r in caplog.records]
    assert lines == (
        []
        if offered
        else ["quorvex-mod-fund: " + host_adapter.DIVIDEND_REINVESTMENT.without]
    )
    orders = {"01-02": [("D", SIDE.BUY, 1000.0)], "01-04": [("D", SIDE.BUY, 500.0)]}
    host.run(JANUARY[:6], orders)
    # 100 of dividends on the 1,000 units confirmed at book closure: 10 units at the ex date's 10.0
    position = host.account.positions["D"]
    assert (host.account.cash, position.quantity) == (cash, units + 500.0)
    assert host.account.dividends_received == 100.0


def publish_buy(host, day, units, price, fee):
    host.env.trading_dt = dt = datetime.datetime.fromisoformat(day)
    trade = Trade.__from_create__(
        order_id=0,
        price=price,
        amount=units,
        side=SIDE.BUY,
        position_effect=None,
        order_book_id="E",
        trading_dt=dt,
    )
    trade.set_cost(fee, 0.0, fee)
    host.env.event_bus.publish_event(
        Event(EVENT.TRADE, account=host.account, trade=trade)
    )


@pytest.mark.parametrize(
    "ledger_hears_trades_first", [True, False], ids=["ledger first", "account first"]
)
def test_a_holding_let_go_goes_on_with_its_totals(
    monkeypatch, ledger_hears_trades_first
):
    # 1,000 units bought on 01-02 at 1.0 with a fee of 2, all redeemed on 01-04 at 1.1 (cash two
    # days later), the holding let go once finished; 500 bought again on 01-10 with a fee of 1
    bars = {"E": {d[5:]: (1.1 if d >= "2024-01-04" else 1.0, np.nan) for d in JANUARY}}
    host = Host(
        monkeypatch,
        {"E": fund()},
        bars,
        ledger_hears_trades_first=ledger_hears_trades_first,
    )
    account = host.account
    publish_buy(host, "2024-01-02", 1000.0, 1.0, 2.0)
    host.run(JANUARY[:6], {"01-04": [("E", SIDE.SELL, 1000.0)]})
    emptied = account.positions["E"]
    assert emptied.finished()
    del account.positions["E"]  # as an account lets a finished holding go
    assert host.ledger.holdings(account) == {"E": emptied}
    publish_buy(host, "2024-01-10", 500.0, 1.1, 1.0)
    held = account.positions["E"]
    assert (held is emptied) == ledger_hears_trades_first
    totals = (
        held.quantity,
        held.cash_in,
        held.cash_out,
        held.fees_paid,
        held.realized_gain,
    )
    assert totals == (500.0, 1002.0 + 551.0, 1100.0, 3.0, 1100.0 - 1002.0)
    assert host.ledger.holdings(account) == {"E": held}


def test_a_dividend_and_a_split_going_ex_on_one_day(monkeypatch):
    # D: 1,000 units bought on 01-02 (confirmed 01-03); 0.1 a unit with book closure 01-04, ex 01-05,
    # payable 01-09, and a 2-for-1 split ex 01-05: the dividend goes to the 1,000 units held before
    # the split. S, bought on 01-04, splits 3-for-1 ex 01-05 too: its ex days are indexed on the
    # morning it is first held. E splits on 01-05 but is bought only that day: nothing to split.
    host = Host(
        monkeypatch,
        {"D": fund(), "S": fund(), "E": fund()},
        {"D": flat(JANUARY), "S": flat(JANUARY), "E": flat(JANUARY)},
        dividends={"D": [(20240104, 20240105, 20240109, 0.1, 1.0)]},
        splits=Splits(
            {"D": [(20240105, 2.0)], "S": [(20240105, 3.0)], "E": [(20240105, 5.0)]}
        ),
    )
    orders = {
        "01-02": [("D", SIDE.BUY, 1000.0)],
        "01-04": [("S", SIDE.BUY, 100.0)],
        "01-05": [("E", SIDE.BUY, 10.0)],
    }
    host.run(JANUARY[:6], orders)
    positions = host.account.positions
    assert {fund: p.quantity for fund, p in positions.items()} == {
        "D": 2000.0,
        "S": 300.0,
        "E": 10.0,
    }
    receivable = {day: f["dividend_receivable"] for day, f in host.figures.items()}
    assert receivable == {
        "01-02": 0.0, "01-03": 0.0, "01-04": 0.0, "01-05": 100.0, "01-08": 100.0, "01-09": 0.0
    }  # fmt: skip
    assert host.account.cash == 10_000.0 - 1110.0 + 100.0
    assert positions["D"].dividends_received == 100.0


@pytest.mark.parametrize(
    "stamps",
    [
        [20240603, 20240604, 20240605, 20240607],  # in order
        [20240604, 20240603, 20240607, 20240605],  # out of order
        [
            20240603,
            20240604,
            20240604,
            20240605,
        ],  # a day with two records: the first counts
        [20240604000000, 20240603000000, 20240604000000],  # date-times, two of one day
    ],
)
def test_a_days_income_is_its_first_record_whatever_the_order_of_asking(stamps):
    from quorvex_mod_fund.ledger import _IncomeColumns

    bars = np.zeros(
        len(stamps),
        dtype=[("datetime", "i8"), ("daily_profit", "f8"), ("close", "f8")],
    )
    bars["datetime"] = stamps
    bars["daily_profit"] = np.arange(len(stamps)) + 0.5
    bars["close"] = np.arange(len(stamps)) + 1.0
    days = [s // 1_000_000 if s >= 100_000_000 else s for s in stamps]

    def first_record(day: int) -> tuple[float, float]:
        if day not in days:
            return (np.nan, np.nan)
        row = days.index(day)
        return (float(bars["daily_profit"][row]), float(bars["close"][row]))

    columns = _IncomeColumns(bars)
    asked = [*sorted(set(days)), 20240606, *sorted(set(days)), 20240604, 20240604]
    for day in [*asked, *reversed(asked)]:
        np.testing.assert_equal(columns.of_day(day), first_record(day))
