"""The status check of fund orders, run at matching: a table of sides and statuses."""

from __future__ import annotations

import datetime
import types

import pytest
from quorvex.const import SIDE

from quorvex_mod_fund.validator import FundStatusValidator


class Env:
    def __init__(self, bar, trading_dt=datetime.datetime(2024, 3, 15)):
        self.bar = bar
        self.trading_dt = trading_dt

    def get_bar(self, order_book_id):
        return self.bar


def order(side):
    return types.SimpleNamespace(order_book_id="F1", side=side)


@pytest.mark.parametrize(
    ("side", "subscribe_status", "redeem_status", "reason"),
    [
        (SIDE.BUY, "Open", "Open", None),
        (
            SIDE.BUY,
            "Limited",
            "Open",
            None,
        ),  # a limited subscription is capped, not refused
        (
            SIDE.BUY,
            "Suspended",
            "Open",
            "基金F1 在 2024-03-15 不接受申购：申购状态为 Suspended",
        ),
        (
            SIDE.BUY,
            b"Close",
            "Open",
            "基金F1 在 2024-03-15 不接受申购：申购状态为 Close",
        ),
        (
            SIDE.BUY,
            "Open",
            "Suspended",
            None,
        ),  # the other side's status does not matter
        (SIDE.SELL, "Suspended", "Open", None),
        (
            SIDE.SELL,
            "Open",
            "Close",
            "基金F1 在 2024-03-15 不接受赎回：赎回状态为 Close",
        ),
        (
            SIDE.SELL,
            "Open",
            b"Suspended",
            "基金F1 在 2024-03-15 不接受赎回：赎回状态为 Suspended",
        ),
        (
            SIDE.BUY,
            float("nan"),
            float("nan"),
            None,
        ),  # no status published: nothing to refuse
    ],
)
def test_status_of_the_day(side, subscribe_status, redeem_status, reason):
    bar = types.SimpleNamespace(
        subscribe_status=subscribe_status, redeem_status=redeem_status
    )
    validator = FundStatusValidator(Env(bar))
    assert validator.validate_matching(order(side)) == reason
    # placing the order reveals nothing of the day: it is never refused then
    assert validator.validate_submission(order(side)) is None


def test_without_a_trading_day_the_reason_says_the_day():
    bar = types.SimpleNamespace(subscribe_status="Close", redeem_status="Open")
    validator = FundStatusValidator(Env(bar, trading_dt=None))
    assert (
        validator.validate_matching(order(SIDE.BUY))
        == "基金F1 在 当日 不接受申购：申购状态为 Close"
    )
