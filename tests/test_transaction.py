"""Tests of the fee models: the flat fee on subscriptions, each fund's schedule by amount tier and by the
holding period of each lot."""

import datetime
import math
import re
import types
from dataclasses import dataclass

import lumerac.fund
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from quorvex.const import SIDE
from quorvex.interface import TransactionCost, TransactionCostArgs

from quorvex_mod_fund.data import LumeraFundFeeStore
from quorvex_mod_fund.transaction import (
    FeeSchedule,
    FundScheduleTransactionDecider,
    FundTransactionDecider,
    RedemptionTier,
    SubscriptionTier,
    round_to_cent,
    schedules_from,
)


def args(side, quantity, price):
    return types.SimpleNamespace(side=side, quantity=quantity, price=price)


@pytest.mark.parametrize(
    "side, quantity, price, ratio, commission",
    [
        (SIDE.BUY, 100, 1.5, 0.01, 1.5),
        (SIDE.BUY, 100, 1.5, 0, 0.0),
        (SIDE.SELL, 10**6, 3.0, 0.5, 0.0),
        (SIDE.BUY, 3, 0.1, 0.7, 3 * 0.1 * 0.7),  # left to right, as floats multiply
    ],
)
def test_commission_on_subscriptions_only(side, quantity, price, ratio, commission):
    cost = FundTransactionDecider(ratio).calc(args(side, quantity, price))
    assert isinstance(cost, TransactionCost)
    assert (cost.commission, cost.tax, cost.other_fees) == (commission, 0, 0)


def test_fee_ratio_is_a_float_and_bad_values_fail_at_once():
    assert FundTransactionDecider(fee_ratio=1).fee_ratio == 1.0
    assert type(FundTransactionDecider(1).fee_ratio) is float
    with pytest.raises((TypeError, ValueError)):
        FundTransactionDecider("a lot")


def test_order_cost_is_the_orders_own_fee_and_commission_can_be_overridden():
    order = types.SimpleNamespace(fee=12.34, side=SIDE.SELL)
    assert FundTransactionDecider(0.01).get_order_transaction_cost(order) == 12.34

    class Flat(FundTransactionDecider):
        def _get_commission(self, args):
            return 5.0

    assert Flat(0.01).calc(args(SIDE.SELL, 1, 1.0)).commission == 5.0


# --- fees as each fund charges them -------------------------------------------------------------

TODAY = datetime.date(2024, 3, 15)  # the fake environment's trading day


def fund(order_book_id="F", fund_type="Equity", accrued_daily=False):
    return types.SimpleNamespace(
        order_book_id=order_book_id, fund_type=fund_type, accrued_daily=accrued_daily
    )


MONEY_MARKET = fund("M", "MoneyMarket", accrued_daily=True)
EQUITY = fund("E", "Equity")
BOND = fund("B", "Bond")
OWN = fund("O", "Equity")
# O's own schedule: 1.2% listed with a 60% discount under 500,000 (0.48%), 300 from 500,000 on; redemption
# 0.1% under 30 days (below the 1.5% floor under 7 days), 0.05% under 180 days.
OWN_SCHEDULE = FeeSchedule(
    subscription=(
        SubscriptionTier(0, 500_000, rate=0.012, discount=0.4),
        SubscriptionTier(500_000, fixed_fee=300.0),
    ),
    redemption=(RedemptionTier(0, 30, 0.001), RedemptionTier(30, 180, 0.0005)),
)


def schedule_decider():
    return FundScheduleTransactionDecider({"O": OWN_SCHEDULE}.get)


def trade(instrument, side, quantity, price):
    return TransactionCostArgs(instrument, price, quantity, side)


@pytest.mark.parametrize(
    "instrument, quantity, price, fee",
    [
        # the default of an open-end fund: 1.5% / 1.0% listed, 90% off; 1,000 from 5 million
        (EQUITY, 10_000, 1.0, 15.00),  # 10,000 x 0.15%
        (EQUITY, 4000, 2.5, 15.00),  # the value counts, not the units
        (EQUITY, 1234.56, 1.0, 1.85),  # 1.85184
        (EQUITY, 1030, 1.0, 1.55),  # 1.545: half a cent rounds up
        (EQUITY, 998_000, 1.0, 1497.00),  # paid 999,497: under 1 million
        (
            EQUITY,
            999_000,
            1.0,
            999.00,
        ),  # 999,000 x 1.0015 = 1,000,498.5 paid: the 0.1% tier
        (EQUITY, 4_000_000, 1.0, 4000.00),
        (EQUITY, 4_996_000, 1.0, 1000.00),  # 5,000,996 paid at 0.1%: the fixed fee
        (EQUITY, 20_000_000, 1.3, 1000.00),
        # bonds: 0.8% / 0.5% listed, 90% off
        (BOND, 10_000, 1.0, 8.00),
        (BOND, 2_000_000, 1.0, 1000.00),  # 0.05%
        # a fund's own schedule
        (OWN, 10_000, 1.0, 48.00),  # 0.48%
        (OWN, 497_000, 1.0, 2385.60),  # 499,385.60 paid: under 500,000
        (OWN, 498_000, 1.0, 300.00),  # 500,390.40 paid at 0.48%: the fixed fee
        # money-market funds charge nothing
        (MONEY_MARKET, 1_000_000, 1.0, 0.0),
    ],
)
def test_subscription_fee_by_amount_tier(fake_env, instrument, quantity, price, fee):
    cost = schedule_decider().calc(trade(instrument, SIDE.BUY, quantity, price))
    assert (cost.commission, cost.tax, cost.other_fees) == (fee, 0, 0)


@pytest.mark.parametrize(
    "instrument, amount, net",
    [
        (EQUITY, 10_000, 10_000 / 1.0015),
        (
            EQUITY,
            1_000_000,
            1_000_000 / 1.001,
        ),  # an amount of 1 million is in the second tier
        (EQUITY, 5_000_000, 4_999_000),  # the fixed fee comes off
        (BOND, 10_000, 10_000 / 1.0008),
        (OWN, 600_000, 599_700),
        (MONEY_MARKET, 10_000, 10_000),
    ],
)
def test_cash_left_for_units(fake_env, instrument, amount, net):
    assert schedule_decider().net_subscription_amount(
        instrument, amount
    ) == pytest.approx(net)


def test_flat_model_sets_its_fee_aside_from_the_amount():
    assert (
        FundTransactionDecider(0.0015).net_subscription_amount(EQUITY, 10_015) == 10_000
    )


@settings(max_examples=300, deadline=None)
@given(
    amount=st.floats(10, 2e7, allow_nan=False),
    price=st.floats(0.3, 8.0, allow_nan=False),
    instrument=st.sampled_from([EQUITY, BOND, OWN]),
)
def test_units_sized_from_the_cash_left_pay_the_fee_of_the_amounts_tier(
    amount, price, instrument
):
    """What a subscription of ``amount`` buys: the units the cash left for them allows, to 0.01, less the
    few steps that the fee's rounding up by half a cent may take; charged as the amount's tier charges."""
    decider = schedule_decider()
    units = (
        math.floor(decider.net_subscription_amount(instrument, amount) / price * 100)
        / 100
    )

    def cost(quantity):
        return decider.calc(trade(instrument, SIDE.BUY, quantity, price)).total

    steps = 0
    while units * price + cost(units) > amount:
        units = round(units - 0.01, 2)
        steps += 1
    assert steps <= 1 + math.ceil(0.005 / (0.01 * price))
    tier = decider.schedule_of(instrument).tier_for_amount(amount)
    assert cost(units) == round_to_cent(tier.fee(units * price))


@dataclass
class Lot:
    units: float
    trade_date: datetime.date
    confirmed_on: datetime.date
    cost: float = 0.0


def days_ago(days):
    return TODAY - datetime.timedelta(days=days)


def lot(units, held_days):
    """A lot confirmed ``held_days`` calendar days before the trading day (bought the day before that)."""
    return Lot(units, days_ago(held_days + 1), days_ago(held_days))


@pytest.fixture
def holding(fake_env):
    """Give the fake environment a position of ``lots`` in the instrument's fund."""

    def hold(instrument, lots):
        position = types.SimpleNamespace(lots=lots, quantity=sum(x.units for x in lots))
        account = types.SimpleNamespace(positions={instrument.order_book_id: position})
        fake_env.get_account = lambda order_book_id: account

    return hold


@pytest.mark.parametrize(
    "instrument, held_days, fee",
    [
        # 10,000 units at 1.2345 redeemed: 12,345 of value
        (EQUITY, 0, 185.18),  # 185.175: under 7 days at least 1.5%
        (EQUITY, 6, 185.18),
        (EQUITY, 7, 61.73),  # 0.5%: 61.725
        (EQUITY, 364, 61.73),
        (EQUITY, 365, 30.86),  # 0.25%: 30.8625
        (EQUITY, 729, 30.86),
        (EQUITY, 730, 0.0),  # past the last tier
        (BOND, 3, 185.18),
        (BOND, 29, 12.35),  # 0.1%: 12.345
        (BOND, 30, 0.0),
        (OWN, 6, 185.18),  # the fund's 0.1% is below the floor of 1.5% under 7 days
        (OWN, 7, 12.35),  # 0.1%
        (OWN, 30, 6.17),  # 0.05%: 6.1725
        (OWN, 180, 0.0),
        (MONEY_MARKET, 1, 0.0),  # no floor for money-market funds
    ],
)
def test_redemption_fee_by_holding_period(holding, instrument, held_days, fee):
    holding(instrument, [lot(10_000, held_days)])
    cost = schedule_decider().calc(trade(instrument, SIDE.SELL, 10_000, 1.2345))
    assert (cost.commission, cost.tax, cost.other_fees) == (fee, 0, 0)


def test_a_round_trip_within_seven_days_pays_one_and_a_half_percent(holding):
    # subscribed on Monday 03-11 and confirmed on 03-12; redeemed on Friday 03-15, three days later
    holding(
        EQUITY, [Lot(9985.02, datetime.date(2024, 3, 11), datetime.date(2024, 3, 12))]
    )
    decider = schedule_decider()
    assert (
        decider.calc(trade(EQUITY, SIDE.SELL, 9985.02, 1.05)).commission == 157.26
    )  # 157.2640...
    assert (
        FundTransactionDecider(0.0015)
        .calc(trade(EQUITY, SIDE.SELL, 9985.02, 1.05))
        .total
        == 0
    )


@pytest.mark.parametrize(
    "quantity, fee",
    [
        (900, 4.50),  # from the first lot alone, held 62 days: 900 x 0.5%
        (1000, 5.00),  # the first lot in full
        (1200, 8.00),  # 1,000 x 0.5% + 200 of the second lot, held 3 days, x 1.5%
        (1500, 12.50),  # both lots: 5.00 + 500 x 1.5%
        (1600, 12.50),  # the lot not yet confirmed is not taken
    ],
)
def test_lots_are_redeemed_first_in_first_out(holding, quantity, fee):
    holding(
        EQUITY,
        [
            Lot(
                1000, datetime.date(2024, 1, 12), datetime.date(2024, 1, 13)
            ),  # 62 days by 03-15
            Lot(500, datetime.date(2024, 3, 11), datetime.date(2024, 3, 12)),  # 3 days
            Lot(
                800, datetime.date(2024, 3, 14), datetime.date(2024, 3, 18)
            ),  # confirmed later
        ],
    )
    assert (
        schedule_decider().calc(trade(EQUITY, SIDE.SELL, quantity, 1.0)).commission
        == fee
    )


def test_money_market_parking_pays_nothing(holding):
    decider = schedule_decider()
    holding(MONEY_MARKET, [lot(1_000_000, 0)])
    assert decider.net_subscription_amount(MONEY_MARKET, 1_000_000) == 1_000_000
    for side in (SIDE.BUY, SIDE.SELL):
        assert decider.calc(trade(MONEY_MARKET, side, 1_000_000, 1.0)).total == 0


def test_a_position_without_lots_pays_no_redemption_fee(fake_env):
    fake_env.get_account = lambda order_book_id: types.SimpleNamespace(positions={})
    assert schedule_decider().calc(trade(EQUITY, SIDE.SELL, 100, 1.0)).total == 0


def test_schedules_come_from_the_store_once_per_fund():
    frame = pd.DataFrame(
        {
            "side": ["subscribe", "subscribe", "redeem", "redeem"],
            "lower_bound": [0.0, 500_000.0, 0.0, 30.0],
            "upper_bound": [500_000.0, np.nan, 30.0, 180.0],
            "rate": [0.012, np.nan, 0.001, 0.0005],
            "fixed_fee": [np.nan, 300.0, np.nan, np.nan],
            "discount": [0.4, 1.0, 1.0, 1.0],
        }
    )
    asked = []

    class Store:
        def get_fee_schedule(self, order_book_id):
            asked.append(order_book_id)
            return frame if order_book_id == "O" else None

    get_schedule = schedules_from(Store())
    assert get_schedule("O") == OWN_SCHEDULE
    assert get_schedule("O") == OWN_SCHEDULE and get_schedule("E") is None
    assert get_schedule("E") is None
    assert asked == ["O", "E"]


def test_a_trade_of_an_unknown_fund_is_a_clear_error(fake_env):
    fake_env.get_instrument = lambda order_book_id: (
        None
    )  # as the host answers an unknown id
    with pytest.raises(
        ValueError, match=re.escape("no fee schedule for 'X9': not a known fund")
    ):
        schedule_decider().calc(
            TransactionCostArgs(None, 1.0, 100, SIDE.BUY, order_book_id="X9")
        )


def test_a_data_client_without_fee_schedules_leaves_every_fund_to_its_default(
    monkeypatch,
):
    monkeypatch.delattr(lumerac.fund, "get_fee_schedule")
    assert LumeraFundFeeStore().get_fee_schedule("E") is None


def _cents_in_decimals(value):
    """The cent, half up, after the binary noise is dropped at a millionth of a cent."""
    return math.floor(round(value * 100, 6) + 0.5) / 100


@pytest.mark.parametrize(
    "value",
    [
        12345 * 0.015,  # 185.17499999999998: 185.18 in decimals
        0.005,
        -0.005,
        1.004999999,
        1.0049999999,  # within a millionth of a cent of the half: the noise goes first
        1.00500001,
        2.675,
        1e7 + 0.005,
        9999999.995,
        1e8 + 0.125,  # beyond the quick rounding's range
        -3.335,
        0.0,
    ],
)
def test_round_to_cent_gives_the_decimal_figure_near_half_cents(value):
    assert round_to_cent(value) == _cents_in_decimals(value)


@settings(max_examples=3000, deadline=None)
@given(
    st.one_of(
        st.floats(-1e9, 1e9, allow_nan=False),
        # near a half cent, where dropping the noise first decides the cent
        st.builds(
            lambda cents, noise: (cents + 0.5 + noise) / 100,
            st.integers(-(10**9), 10**9),
            st.floats(-2e-6, 2e-6),
        ),
        # amounts times rates, as fees are worked out
        st.builds(
            lambda amount, rate: amount * rate,
            st.integers(0, 10**8).map(lambda c: c / 100),
            st.sampled_from([0.015, 0.0015, 0.012, 0.005, 0.006, 0.0075, 0.001]),
        ),
    )
)
def test_round_to_cent_matches_the_decimal_rounding(value):
    assert round_to_cent(value) == _cents_in_decimals(value)
