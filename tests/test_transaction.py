import types

import pytest
from quorvex.const import SIDE
from quorvex.interface import TransactionCost

from quorvex_mod_fund.transaction import FundTransactionDecider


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
