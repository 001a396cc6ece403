"""The units an amount buys, worked out at matching: tables of amounts at the boundary where the fee
decides the last 0.01 unit, and of deciders with and without a first guess of their own."""

from __future__ import annotations

import math
import types

import pytest
from quorvex.const import SIDE
from quorvex.interface import TransactionCost

from quorvex_mod_fund.transaction import FundTransactionDecider, subscription_units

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
