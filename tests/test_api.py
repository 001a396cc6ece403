"""The units an amount buys, worked out at matching: tables of amounts at the boundary where the fee
decides the last 0.01 unit, and of deciders with and without a first guess of their own."""

from __future__ import annotations

import math
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from quorvex.const import SIDE
from quorvex.interface import TransactionCost

from quorvex_mod_fund.transaction import (
    FeeSchedule,
    FundScheduleTransactionDecider,
    FundTransactionDecider,
    SubscriptionTier,
    fill_cost,
    subscription_units,
)

OPEN_END = types.SimpleNamespace(order_book_id="F", round_lot=1.0)
LISTED = types.SimpleNamespace(order_book_id="L", round_lot=100.0)


def cost(decider, instrument, units, price):
    return (
        units * price
        + decider.calc(
            types.SimpleNamespace(
                side=SIDE.BUY, quantity=units, price=price, instrument=instrument
            )
        ).total
    )


@pytest.mark.parametrize(
    ("amount", "price", "ratio", "instrument", "units"),
    [
        (
            101.0,
            1.0,
            0.01,
            OPEN_END,
            100.0,
        ),  # 100 units cost 100 + 1 fee: exactly the amount
        # a hair under it: 100 units would cost more, so the fee takes the last 0.01 unit
        (math.nextafter(101.0, 0.0), 1.0, 0.01, OPEN_END, 99.99),
        (100.0, 1.0, 0.01, OPEN_END, 99.0),  # 99.01 units would cost 100.0001
        (100.0, 1.0, 0.0, OPEN_END, 100.0),  # no fee: the amount buys units to the cent
        (10_000.0, 1.25, 0.01, OPEN_END, 7920.79),  # 10000 / 1.2625 = 7920.792...
        (1001.5, 1.0, 0.0015, OPEN_END, 1000.0),  # 1000 + 1.5 fee, exactly
        (1001.49, 1.0, 0.0015, OPEN_END, 999.99),
        (
            10_000.0,
            1.2,
            0.01,
            LISTED,
            8200.0,
        ),  # whole lots of 100: 10000 / 1.212 = 8250.8...
        (0.5, 1.0, 0.01, OPEN_END, 0.49),
        (0.01, 1.0, 0.01, OPEN_END, 0.0),  # not even 0.01 unit with its fee
        (50.0, 1.0, 0.0, LISTED, 0.0),  # not one lot
    ],
)
def test_the_most_units_within_the_amount(amount, price, ratio, instrument, units):
    decider = FundTransactionDecider(ratio)
    got = subscription_units(amount, price, instrument, decider)
    assert got == units
    assert cost(decider, instrument, got, price) <= amount
    step = 100.0 if instrument is LISTED else 0.01
    assert cost(decider, instrument, round(got + step, 2), price) > amount


class FixedFee:
    """5.0 a subscription, whatever its size; no fee ratio and no first guess of its own."""

    def calc(self, args):
        return TransactionCost(commission=5.0 if args.quantity > 0 else 0.0)


class LowGuess(FundTransactionDecider):
    """A flat fee whose first guess is far too low: the units step up to the most that fit."""

    def net_subscription_amount(self, instrument, amount):
        return amount / 2


@pytest.mark.parametrize(
    ("decider", "amount", "units"),
    [
        (FixedFee(), 100.0, 95.0),  # guessed at 100 units, stepped down to 100 - 5 fee
        (FixedFee(), 5.01, 0.01),
        (LowGuess(0.01), 101.0, 100.0),  # guessed at 50 units, stepped up
    ],
)
def test_the_first_guess_is_corrected_both_ways(decider, amount, units):
    assert subscription_units(amount, 1.0, OPEN_END, decider) == units


# --- the fee models' own figures, worked out directly ----------------------------------------------


def fund(order_book_id, fund_type="Equity", accrued_daily=False, round_lot=1.0):
    return types.SimpleNamespace(
        order_book_id=order_book_id,
        fund_type=fund_type,
        accrued_daily=accrued_daily,
        round_lot=round_lot,
    )


FUNDS = [
    fund("E"),
    fund("B", "Bond"),
    fund("M", "MoneyMarket", accrued_daily=True),
    fund("O"),  # a schedule of its own
    fund("L", round_lot=100.0),
]
OWN = FeeSchedule(
    subscription=(
        SubscriptionTier(0, 500_000, rate=0.012, discount=0.4),
        SubscriptionTier(500_000, fixed_fee=300.0),
    )
)


def priced_step_by_step(cash_amount, price, instrument, decider):
    """The units as the decider's own methods price each step: the reference."""
    lot = 100.0 if instrument.round_lot > 1 else 0.01

    def cost(units):
        fee = decider.price_fill(instrument, SIDE.BUY, units, price)
        return units * price + fee.commission + fee.tax + fee.other_fees

    steps = max(
        math.floor(
            decider.net_subscription_amount(instrument, cash_amount) / price / lot
            + 1e-9
        ),
        0,
    )
    while steps > 0 and cost(round(steps * lot, 2)) > cash_amount:
        steps -= 1
    while cost(round((steps + 1) * lot, 2)) <= cash_amount:
        steps += 1
    return round(steps * lot, 2)


def deciders():
    return [
        FundTransactionDecider(0.0015),
        FundTransactionDecider(0.0),
        FundScheduleTransactionDecider({"O": OWN}.get),
    ]


@settings(max_examples=300, deadline=None)
@given(
    cash_amount=st.floats(0.01, 2e7),
    price=st.floats(0.05, 50.0),
    which=st.integers(0, len(FUNDS) * 3 - 1),
)
def test_units_and_fees_are_the_models_own(cash_amount, price, which):
    instrument, decider = FUNDS[which % len(FUNDS)], deciders()[which // len(FUNDS)]
    units = subscription_units(cash_amount, price, instrument, decider)
    assert units == priced_step_by_step(cash_amount, price, instrument, decider)
    for side in (SIDE.BUY, SIDE.SELL):
        assert fill_cost(decider, instrument, None, None, price, units, side) == (
            decider.price_fill(instrument, side, units, price, None, None)
        )


class TwiceTheFlatFee(FundTransactionDecider):
    def _get_commission(self, args):
        return 2 * super()._get_commission(args)


class TenOnEverySubscription(FundScheduleTransactionDecider):
    def price_fill(self, instrument, side, quantity, price, position=None, today=None):
        return TransactionCost(commission=10.0 if side == SIDE.BUY else 0.0)


@pytest.mark.parametrize(
    ("decider", "units", "fee"),
    [
        # 1000 units at 1.0 cost 1000 + 2 x 1.5 (the flat fee alone would buy 1001.49)
        (TwiceTheFlatFee(0.0015), 1000.0, 3.0),
        # 1003 less the fee of 10 (the default schedule alone would buy 1001.5)
        (TenOnEverySubscription(lambda order_book_id: None), 993.0, 10.0),
    ],
)
def test_a_decider_that_redefines_its_pricing_is_asked(decider, units, fee):
    instrument = fund("E", round_lot=1.0)
    assert subscription_units(1003.0, 1.0, instrument, decider) == units
    cost = fill_cost(decider, instrument, None, None, 1.0, units, SIDE.BUY)
    assert cost.commission == pytest.approx(fee)
