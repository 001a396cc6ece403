"""Tests of the fund matcher: fills within the subscription limits, caps in whole lots, rejections below
the lower limit and on days without a net value."""

import datetime
import logging
import math
import re
import types

import numpy as np
import pytest
from quorvex.const import POSITION_EFFECT, SIDE
from quorvex.core.events import EVENT

import quorvex_mod_fund.matcher as matcher_module
from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.matcher import FundMatcher

from .conftest import FakeEnv, FakeInstrument, bar


class RecordedTrade:
    created = []

    @classmethod
    def __from_create__(cls, **kwargs):
        trade = cls()
        trade.kwargs = kwargs
        cls.created.append(kwargs)
        return trade

    def set_cost(self, commission, tax, total):
        self.cost = (commission, tax, total)


class FakeOrder:
    """An order that records what the matcher does to it, in order."""

    def __init__(self, quantity, side=SIDE.BUY, order_book_id="F1"):
        self.order_id = 7
        self.order_book_id = order_book_id
        self.side = side
        self.position_effect = POSITION_EFFECT.OPEN
        self.frozen_price = 1.2
        self.quantity = quantity
        self.filled_quantity = 0
        self.log = []

    @property
    def unfilled_quantity(self):
        return self.quantity - self.filled_quantity

    def fill(self, trade):
        self.filled_quantity += trade.kwargs["amount"]
        self.log.append(("fill", trade.kwargs["amount"]))

    def mark_rejected(self, reason):
        self.log.append(("rejected", reason))

    def mark_cancelled(self, reason, user_warn=True):
        self.log.append(("cancelled", reason, user_warn))


@pytest.fixture(autouse=True)
def trades(monkeypatch):
    RecordedTrade.created = []
    monkeypatch.setattr(matcher_module, "Trade", RecordedTrade)
    return RecordedTrade.created


def run(order, day_bar, limit=True, round_lot=1.0, env=None):
    env = env or FakeEnv([FakeInstrument(order.order_book_id, round_lot=round_lot)])
    env.bars[order.order_book_id] = day_bar
    env.event_bus.publish_event = lambda event: order.log.append(
        ("event", event.event_type)
    )
    FundMatcher(env, limit).match("account", order, open_auction=False)
    return env


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]


@pytest.mark.parametrize(
    "quantity, side, limit, day_bar, fills",
    [
        (
            10000,
            SIDE.BUY,
            False,
            bar(1.25, upper=1000.0),
            [("fill", 10000), ("event", EVENT.TRADE)],
        ),
        (
            10000,
            SIDE.SELL,
            True,
            bar(1.25, upper=1.0, lower=1e9),
            [("fill", 10000), ("event", EVENT.TRADE)],
        ),
        (
            100,
            SIDE.BUY,
            True,
            bar(1.0, upper=1e6, lower=100.0),
            [("fill", 100), ("event", EVENT.TRADE)],
        ),
        (
            100,
            SIDE.BUY,
            True,
            bar(1.0, upper=np.nan, lower=np.nan),
            [("fill", 100), ("event", EVENT.TRADE)],
        ),
    ],
)
def test_orders_within_limits_fill_whole(
    caplog, trades, quantity, side, limit, day_bar, fills
):
    order = FakeOrder(quantity, side)
    run(order, day_bar, limit)
    assert order.log == fills
    assert warnings_of(caplog) == []
    assert trades == [
        dict(order_id=7, price=day_bar.last, amount=quantity, side=side,
             position_effect=POSITION_EFFECT.OPEN, frozen_price=1.2, order_book_id="F1")
    ]  # fmt: skip


def test_a_sell_reads_neither_limits_nor_lot():
    class SellBar:
        last = 1.25

        def __getattr__(self, name):
            raise AssertionError("read " + name)

    order = FakeOrder(500, SIDE.SELL)
    env = run(order, SellBar())
    assert order.log[0] == ("fill", 500)
    assert env.data_proxy.instrument_calls == []


def test_capped_subscription_fills_up_to_the_limit_then_cancels(caplog, trades):
    order = FakeOrder(10000)
    run(order, bar(1.25, upper=10000.0))
    assert warnings_of(caplog) == [
        "申购金额 12500.0001 超过上限 10000.0，实际成交数量：8000.0"
    ]
    assert order.log == [
        ("fill", 8000.0),
        ("event", EVENT.TRADE),
        ("cancelled", None, False),
    ]
    assert trades[0]["amount"] == 8000.0 and trades[0]["price"] == 1.25


@pytest.mark.parametrize(
    "quantity, last, upper, round_lot, fill, text",
    [
        (
            10000,
            1.0,
            10000.0,
            1.0,
            10000.0,
            "10000.0",
        ),  # rounding lifts the amount over the limit
        (
            10000,
            1.25,
            10000.0,
            100,
            8000,
            "8000",
        ),  # an integer lot gives an integer fill
        (
            10000,
            1.25,
            120.0,
            100,
            0,
            "0",
        ),  # a limit below one lot's value: a zero trade, then cancelled
        (3000, 1.2, 1000.0, 100.0, 800.0, "800.0"),  # 1000/1.2/100 = 8.33 lots
    ],
)
def test_cap_in_whole_lots(caplog, quantity, last, upper, round_lot, fill, text):
    order = FakeOrder(quantity)
    run(order, bar(last, upper=upper), round_lot=round_lot)
    assert warnings_of(caplog)[0].endswith("实际成交数量：" + text)
    assert order.log[0] == ("fill", fill) and type(order.log[0][1]) is type(fill)
    cancelled = quantity != fill
    assert (order.log[-1] == ("cancelled", None, False)) is cancelled


@pytest.mark.parametrize(
    "quantity, last, lower, rejected",
    [
        (50, 1.0, 100.0, "申购失败：申购金额50.0001低于申购下限100.0"),
        (50, 2.0, 100.0001, None),  # exactly at the limit after rounding: not rejected
    ],
)
def test_lower_limit(trades, quantity, last, lower, rejected):
    order = FakeOrder(quantity)
    run(order, bar(last, lower=lower))
    if rejected:
        assert order.log == [("rejected", rejected)]
        assert trades == []
    else:
        assert order.log[0] == ("fill", quantity)


def test_only_the_upper_limit_applies_when_both_would(caplog):
    order = FakeOrder(10000)
    run(order, bar(1.25, upper=10000.0, lower=1e9))
    assert order.log[0] == ("fill", 8000.0)


def test_a_day_without_net_value_is_refused(trades):
    order = FakeOrder(100, SIDE.SELL)
    run(order, bar(math.nan))
    assert order.log == [("rejected", "委托失败：基金F1 在 2024-03-15 没有净值")]
    assert trades == []


@pytest.mark.parametrize("quantity", [-5, math.nan])
def test_bad_quantities_are_an_error_not_a_trade(trades, quantity):
    with pytest.raises(ValueError, match=re.escape(str(quantity))):
        run(FakeOrder(quantity), bar(1.0, upper=10.0))
    assert trades == []


def test_open_auction_and_update_change_nothing():
    env = FakeEnv([FakeInstrument("F1")], {"F1": bar(2.0)})
    matcher = FundMatcher(env, 1)
    assert matcher.update(object()) is None
    results = []
    for auction in (True, False):
        order = FakeOrder(10)
        env.event_bus.publish_event = lambda event, order=order: order.log.append(
            "event"
        )
        matcher.match(None, order, auction)
        results.append(order.log)
    assert results[0] == results[1]


@pytest.mark.parametrize("round_lot", [0, -100.0, math.nan])
def test_a_lot_that_is_not_positive_is_an_error_not_a_trade(trades, round_lot):
    with pytest.raises(ValueError, match="round_lot"):
        run(FakeOrder(10000), bar(1.25, upper=10000.0), round_lot=round_lot)
    assert trades == []


class AmountOrder(FakeOrder):
    """A subscription by amount: no units until it is matched."""

    def __init__(self, cash_amount):
        super().__init__(0.0)
        self.cash_amount = cash_amount


class OnePercent:
    fee_ratio = 0.01

    def calc(self, args):
        from quorvex.interface import TransactionCost

        return TransactionCost(commission=args.quantity * args.price * 0.01)


@pytest.mark.parametrize(
    ("cash_amount", "last", "upper", "log"),
    [
        (10_000.0, 1.25, np.nan, [("fill", 7920.79), ("event", EVENT.TRADE)]),
        # units from the amount, then the upper limit caps them: 5000 / 1.25 = 4000 whole units
        (10_000.0, 1.25, 5000.0, [("fill", 4000.0), ("event", EVENT.TRADE), ("cancelled", None, False)]),
        (
            0.01,
            1.0,
            np.nan,
            [("rejected", "申购失败：申购金额0.01不足以按 2024-03-15 的净值1.0申购基金F1的最小份额")],
        ),
    ],
)  # fmt: skip
def test_an_amount_order_gets_its_units_at_matching(cash_amount, last, upper, log):
    order = AmountOrder(cash_amount)
    env = FakeEnv([FakeInstrument("F1")])
    FundRun(env, types.SimpleNamespace()).decider = OnePercent()
    run(order, bar(last, upper=upper), env=env)
    assert order.log == log
    if log[0][0] == "fill":
        assert order.quantity == 7920.79


def test_the_status_is_checked_at_matching(trades):
    class Closed:
        def validate_matching(self, order, account):
            return "closed"

    order = FakeOrder(100)
    env = FakeEnv([FakeInstrument("F1")], {"F1": bar(1.0)})
    closed = Closed()
    FundRun(env, types.SimpleNamespace()).status_validator = closed
    FundMatcher(env, True).match("account", order, open_auction=False)
    assert order.log == [("rejected", "closed")] and trades == []


def test_each_order_reads_its_funds_bar_and_status_afresh():
    from quorvex_mod_fund.validator import FundStatusValidator

    env = FakeEnv([FakeInstrument("F1"), FakeInstrument("F2")])
    run = FundRun(env, types.SimpleNamespace())
    validator = FundStatusValidator(env)  # the run holds it weakly
    run.status_validator = validator
    matcher = FundMatcher(env, False)
    reads = []

    def get_bar(order_book_id):
        reads.append(order_book_id)
        return env.bars[order_book_id]

    env.get_bar = get_bar
    days = [
        # (day, {fund: (subscription status, redemption status)}, [(fund, side, outcome)])
        (datetime.datetime(2024, 3, 15, 15), {"F1": ("Open", "Open"), "F2": ("Suspended", "Open")},
         [("F1", SIDE.BUY, "fill"), ("F2", SIDE.BUY, "基金F2 在 2024-03-15 不接受申购：申购状态为 Suspended"),
          ("F1", SIDE.BUY, "fill"), ("F2", SIDE.SELL, "fill"),
          ("F2", SIDE.BUY, "基金F2 在 2024-03-15 不接受申购：申购状态为 Suspended")]),
        # the next day the statuses have changed: nothing of the day before is kept
        (datetime.datetime(2024, 3, 18, 15), {"F1": ("Suspended", "Close"), "F2": ("Open", "Open")},
         [("F2", SIDE.BUY, "fill"), ("F1", SIDE.BUY, "基金F1 在 2024-03-18 不接受申购：申购状态为 Suspended"),
          ("F1", SIDE.SELL, "基金F1 在 2024-03-18 不接受赎回：赎回状态为 Close")]),
        (datetime.datetime(2024, 3, 19, 15), {"F1": ("Open", "Open")}, [("F1", SIDE.SELL, "fill")]),
    ]  # fmt: skip
    for day, statuses, orders in days:
        env.trading_dt = day
        env.bars = {
            oid: bar(1.0, subscribe_status=sub, redeem_status=red)
            for oid, (sub, red) in statuses.items()
        }
        reads.clear()
        for oid, side, outcome in orders:
            order = FakeOrder(100, side, oid)
            matcher.match("account", order, open_auction=False)
            assert order.log[0] == (
                ("fill", 100) if outcome == "fill" else ("rejected", outcome)
            )
        assert len(reads) == len(orders)  # nothing is kept from one order to the next


def test_without_a_trading_day_each_order_reads_its_bar():
    env = FakeEnv([FakeInstrument("F1")], {"F1": bar(math.nan)})
    env.trading_dt = None
    matcher = FundMatcher(env, False)
    first, second = FakeOrder(100), FakeOrder(100)
    matcher.match("account", first, open_auction=False)
    env.bars["F1"] = bar(1.0)
    matcher.match("account", second, open_auction=False)
    assert first.log == [("rejected", "委托失败：基金F1 在 当日 没有净值")]
    assert second.log[0] == ("fill", 100)
