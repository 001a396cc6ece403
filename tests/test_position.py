"""Fund positions as lots: confirmation, first-in first-out redemptions, dividends at book closure and
money-market income from the confirmation day, under realistic and instant settlement."""

from __future__ import annotations

import datetime
import math
import types

import pandas as pd
import pytest
from quorvex.const import SIDE
from quorvex.environment import Environment

from quorvex_mod_fund.position import FundPosition, Lot, day_rows

# January 2024 weekdays; the 15th a holiday
CALENDAR = pd.bdate_range("2024-01-01", "2024-01-31").drop(pd.Timestamp("2024-01-15"))


class Calendar:
    def get_next_trading_date(self, date, n=1):
        return CALENDAR[CALENDAR.searchsorted(pd.Timestamp(date), side="right") + n - 1]

    def get_previous_trading_date(self, date, n=1):
        return CALENDAR[CALENDAR.searchsorted(pd.Timestamp(date), side="left") - n]


class Env:
    def __init__(self, settlement, instrument, bar=None):
        self.config = types.SimpleNamespace(
            base=types.SimpleNamespace(settlement=settlement)
        )
        self.data_proxy = Calendar()
        self.instrument = instrument
        self.bar = bar
        self.trading_dt = None

    def get_instrument(self, order_book_id):
        return self.instrument

    def get_bar(self, order_book_id):
        return self.bar


def fund(confirm_days=1, redemption_cash_days=3, accrued_daily=False):
    return types.SimpleNamespace(
        confirm_days=confirm_days,
        redemption_cash_days=redemption_cash_days,
        accrued_daily=accrued_daily,
    )


@pytest.fixture
def make_env(monkeypatch):
    def make(settlement="realistic", instrument=None, bar=None):
        env = Env(settlement, instrument or fund(), bar)
        monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: env))
        return env

    return make


def goto(env, day):
    env.trading_dt = datetime.datetime.fromisoformat(day)


def trade(side, units, price, day, fee=0.0):
    return types.SimpleNamespace(
        side=side,
        last_quantity=units,
        last_price=price,
        transaction_cost=fee,
        trading_datetime=datetime.datetime.fromisoformat(day),
    )


D = datetime.date.fromisoformat


@pytest.mark.parametrize(
    ("settlement", "confirmed", "on_the_9th"),
    [
        # (redeemable, unconfirmed value at cost, market value at the last price 2.0) on 01-09
        ("realistic", [D("2024-01-09"), D("2024-01-10")], (100.0, 101.0, 200.0)),
        ("instant", [D("2024-01-08"), D("2024-01-09")], (150.0, 0.0, 300.0)),
    ],
)
def test_lots_are_confirmed_then_redeemed_oldest_first(
    make_env, settlement, confirmed, on_the_9th
):
    env = make_env(settlement)
    position = FundPosition("F")
    goto(env, "2024-01-08")
    position.apply_trade(trade(SIDE.BUY, 100.0, 1.0, "2024-01-08", fee=1.0))
    goto(env, "2024-01-09")
    position.apply_trade(trade(SIDE.BUY, 50.0, 2.0, "2024-01-09", fee=1.0))
    assert [lot.confirmed_on for lot in position.lots] == confirmed
    assert position.quantity == 150.0
    assert (
        position.redeemable_quantity,
        position.unconfirmed_value,
        position.market_value,
    ) == on_the_9th

    goto(env, "2024-01-10")
    # 120 at 3.0, free: the 100 of the first lot (cost 101) and 20 of the second (cost 101 * 20/50)
    position.apply_trade(trade(SIDE.SELL, 120.0, 3.0, "2024-01-10"))
    assert position.lots == [
        Lot(30.0, D("2024-01-09"), confirmed[1], pytest.approx(60.6))
    ]
    assert position.realized_gain == pytest.approx(360 - 101 - 40.4)
    assert (position.cash_in, position.cash_out, position.fees_paid) == (
        202.0,
        360.0,
        2.0,
    )
    assert position.quantity == 30.0


def test_redeeming_unconfirmed_units_is_an_error_of_the_position(make_env):
    env = make_env()
    position = FundPosition("F")
    goto(env, "2024-01-08")
    position.apply_trade(trade(SIDE.BUY, 100.0, 1.0, "2024-01-08"))
    with pytest.raises(
        ValueError, match="fund F: cannot redeem 50.0 units, 0.0 redeemable"
    ):
        position.apply_trade(trade(SIDE.SELL, 50.0, 1.0, "2024-01-08"))


@pytest.mark.parametrize(
    ("settlement", "instrument", "days"),
    [
        ("realistic", fund(redemption_cash_days=7), 7),
        ("realistic", fund(redemption_cash_days=0), 0),
        ("instant", fund(redemption_cash_days=7), 0),
    ],
)
def test_days_until_redemption_cash(make_env, settlement, instrument, days):
    make_env(settlement, instrument)
    assert FundPosition("F").sale_cash_days() == days


@pytest.mark.parametrize(
    ("settlement", "closure", "units"),
    [
        ("realistic", 20240108, 0.0),  # bought on 01-08, confirmed 01-09
        ("realistic", 20240109, 100.0),
        ("realistic", 20240110, 150.0),  # the second lot confirmed on 01-10
        ("realistic", None, 150.0),  # no book closure given: every unit
        ("instant", 20240108, 150.0),  # instant: every unit held
    ],
)
def test_dividend_units_are_those_confirmed_at_book_closure(
    make_env, settlement, closure, units
):
    env = make_env(settlement)
    position = FundPosition("F")
    goto(env, "2024-01-08")
    position.apply_trade(trade(SIDE.BUY, 100.0, 1.0, "2024-01-08"))
    goto(env, "2024-01-09")
    position.apply_trade(trade(SIDE.BUY, 50.0, 1.0, "2024-01-09"))
    assert position.dividend_units(closure) == units


def test_split_and_reinvested_dividend_keep_the_lots(make_env):
    env = make_env()
    position = FundPosition("F")
    goto(env, "2024-01-08")
    position.apply_trade(trade(SIDE.BUY, 100.0, 1.0, "2024-01-08"))
    position.apply_split(2.0)
    position.reinvest(10.0, 5.0, 20240109)
    assert [(lot.units, lot.cost) for lot in position.lots] == [
        (200.0, 100.0),
        (10.0, 5.0),
    ]
    assert position.quantity == 210.0 and position.avg_price == pytest.approx(105 / 210)


# Income of the day: 2.0 per 10,000 units since the previous trading day
@pytest.mark.parametrize(
    ("settlement", "bought", "today", "growth"),
    [
        (
            "realistic",
            "2024-01-10",
            "2024-01-11",
            1.0002,
        ),  # confirmed 01-11: that one day
        ("realistic", "2024-01-11", "2024-01-11", 1.0),  # not confirmed yet
        (
            "realistic",
            "2024-01-09",
            "2024-01-11",
            1.0002,
        ),  # confirmed before: the whole span
        # bought Friday 01-12, confirmed Tuesday 01-16 after the weekend and the holiday: of the
        # four calendar days 01-13 .. 01-16 the day's income covers, only the last
        ("realistic", "2024-01-12", "2024-01-16", 1.0002**0.25),
        (
            "instant",
            "2024-01-12",
            "2024-01-16",
            1.0002,
        ),  # the trading day after its purchase
        ("instant", "2024-01-16", "2024-01-16", 1.0),
    ],
)
def test_money_market_income_from_confirmation(
    make_env, settlement, bought, today, growth
):
    bar = types.SimpleNamespace(daily_profit=2.0, last=1.0)
    env = make_env(settlement, fund(accrued_daily=True), bar)
    position = FundPosition("MM")
    goto(env, bought)
    position.apply_trade(trade(SIDE.BUY, 10_000.0, 1.0, bought))
    goto(env, today)
    position.accrue(env, pd.Timestamp(today))  # the ledger's settlement of the day
    position.settle(env, pd.Timestamp(today))  # the account's: the day's price
    assert position.quantity == pytest.approx(10_000 * growth, rel=1e-14)
    assert position.accrued_income == pytest.approx(10_000 * (growth - 1), abs=1e-9)
    assert math.isclose(position.last_price, 1.0)


@pytest.mark.parametrize(
    ("today", "dividends"),
    [
        ("2024-01-10", []),  # the second lot awaits confirmation
        ("2024-01-11", []),  # every lot confirmed
        ("2024-01-11", [(0, 7.5)]),  # a dividend receivable
    ],
)
def test_the_day_row_reads_as_value_parts(make_env, today, dividends):
    env = make_env()
    goto(env, today)
    position = FundPosition.from_values(
        "F",
        [
            Lot(100.0, D("2024-01-08"), D("2024-01-09"), 101.0),
            Lot(50.0, D("2024-01-10"), D("2024-01-11"), 60.0),
        ],
        cash_due=[(20240112, 250.0)],
        last_price=1.5,
    )
    for payable, amount in dividends:
        position.book_dividend(amount, payable, 20240110)
    trading_dt = env.trading_dt
    row = position.day_row(trading_dt, trading_dt.date())
    assert row == (position.quantity, 1.5, *position.value_parts())
    assert day_rows([position]) == [row]


def test_a_holding_made_from_plain_values(make_env):
    env = make_env()
    goto(env, "2024-01-10")
    position = FundPosition.from_values(
        "F",
        [
            Lot(100.0, D("2024-01-08"), D("2024-01-09"), 101.0),
            Lot(50.0, D("2024-01-10"), D("2024-01-11"), 60.0),
        ],
        cash_due=[(20240112, 250.0)],
        last_price=1.5,
    )
    assert (position.quantity, position.redeemable_quantity) == (150.0, 100.0)
    assert position.value_parts() == (150.0, 60.0, 250.0, 0.0)
    assert position.avg_price == pytest.approx(161 / 150)
    position.receive_cash_due(20240111)
    assert position.released_cash() == []
    position.receive_cash_due(20240112)
    assert position.released_cash() == [(250.0, 0.0)] and position.cash_in_transit == 0


def test_money_market_units_still_earning_are_read_out_and_made_again(make_env):
    # 10,000 units bought 01-08 (confirmed 01-09), 2,000 more 01-09 (confirmed 01-10); 11,000
    # redeemed on Friday 01-12 take both lots: a holding rebuilt from what is read out earns on
    # Tuesday 01-16 what the original does
    bar = types.SimpleNamespace(daily_profit=2.0, last=1.0)
    env = make_env("realistic", fund(accrued_daily=True), bar)
    held = FundPosition("MM")
    for day, units in (("2024-01-08", 10_000.0), ("2024-01-09", 2000.0)):
        goto(env, day)
        held.apply_trade(trade(SIDE.BUY, units, 1.0, day))
    goto(env, "2024-01-12")
    held.apply_trade(trade(SIDE.SELL, 11_000.0, 1.0, "2024-01-12"))
    earning = held.still_earning()
    assert earning == [
        (D("2024-01-12"), 10_000.0, D("2024-01-08"), D("2024-01-09")),
        (D("2024-01-12"), 1000.0, D("2024-01-09"), D("2024-01-10")),
    ]
    again = FundPosition.from_values(
        "MM", [Lot(1000.0, D("2024-01-09"), D("2024-01-10"), 1000.0)]
    )
    for row in earning:
        again.keep_earning(*row)
    assert again.still_earning() == earning
    goto(env, "2024-01-16")
    for position in (held, again):
        position.accrue(env, pd.Timestamp("2024-01-16"))
    assert again.released_cash() == held.released_cash() != []
    assert again.still_earning() == held.still_earning() == []


def test_a_lot_amended_in_place_is_counted_again(make_env):
    env = make_env()
    goto(env, "2024-01-10")
    position = FundPosition.from_values(
        "F", [Lot(100.0, D("2024-01-08"), D("2024-01-09"), 100.0)]
    )
    assert position.redeemable_quantity == 100.0
    # the company confirms the units later than the fund's usual day
    position.lots[-1].confirmed_on = D("2024-01-11")
    position.recount()
    assert (position.redeemable_quantity, position.unconfirmed_value) == (0.0, 100.0)
    assert position.confirmation_date(env, D("2024-01-12")) == D("2024-01-16")
