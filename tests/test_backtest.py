"""End-to-end backtests through the host's runner on small hand-made stores.

Every store holds a few funds over a few days, with figures chosen so that the expected cash, units, fees
and dividends can be worked out by hand; the arithmetic is written beside each expectation. On day T the
strategy's orders fill at T's net value; the fee is 1% of the subscribed value; redemptions are free.
These runs settle at once (``base.settlement`` "instant"): units are held from their trade day and
redemption cash is paid on it. ``test_settlement.py`` has the runs with realistic settlement.
"""

from __future__ import annotations

import gc
import logging
import math
import re
import weakref
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import lumerac.fund
import numpy as np
import pandas as pd
import pytest
import quorvex.api
from lumerac.share.errors import PermissionDenied
from quorvex.const import ORDER_STATUS
from quorvex.environment import Environment

from quorvex_mod_fund.tools.backtest import RunResult

from . import harness
from .harness import Harness, place

# Tuesday to Friday: four trading days.
DAYS = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])
CASH = 100_000.0
FEE = 0.01

# F1: an ordinary fund; F2: a second one at a flat 1.00; D pays 0.05 a unit (ex 01-04, paid 01-05);
# S splits 2-for-1 (ex 01-04), its net value halving that day.
NAV = {
    "F1": [1.00, 1.25, 1.30, 1.20],
    "F2": [1.00, 1.00, 1.00, 1.00],
    "D": [1.00, 1.25, 1.30, 1.20],
    "S": [2.00, 2.50, 1.30, 1.20],
}
DIVIDEND = pd.DataFrame(
    {
        "order_book_id": ["D"],
        "ex_dividend_date": pd.to_datetime(["2024-01-04"]),
        "book_closure_date": pd.to_datetime(["2024-01-03"]),
        "payable_date": pd.to_datetime(["2024-01-05"]),
        "dividend_before_tax": [0.05],
    }
)
SPLIT = pd.DataFrame(
    {
        "order_book_id": ["S"],
        "ex_dividend_date": pd.to_datetime(["2024-01-04"]),
        "split_ratio": [2.0],
    }
)

# Subscribing 10,000 of F1 on 01-03 at 1.25: the most units, to 0.01, whose cost with the fee stays
# within 10,000 (10000 / (1.25 * 1.01) = 7920.792...).
UNITS = 7920.79
COST = UNITS * 1.25  # 9900.9875
FEE_PAID = UNITS * 1.25 * FEE  # 99.009875
CASH_AFTER = CASH - COST - FEE_PAID  # 90000.002625
# What the matcher weighs against the limits: the value rounded up to the next 0.0001.
AMOUNT_TEXT = "9900.9875"


def money(value: float) -> Any:
    """Equal to the cent."""
    return pytest.approx(value, abs=0.005)


@pytest.fixture
def make_store(backtest: Harness) -> Callable[..., Path]:
    """A store of the funds in ``nav`` and the money-market funds in ``accrued`` (every day Open
    unless ``status`` says otherwise)."""

    def build(
        nav: Mapping[str, list[float]] = NAV,
        status: Mapping[tuple[str, str], Mapping[str, Any]] | None = None,
        days: pd.DatetimeIndex = DAYS,
        accrued: Mapping[str, list[float]] | None = None,
        dividend: pd.DataFrame | None = DIVIDEND,
        split: pd.DataFrame | None = SPLIT,
    ) -> Path:
        funds: dict[str, dict[str, Any]] = {
            f: {"nav": values, "accrued_daily": False} for f, values in nav.items()
        }
        for f, profits in (accrued or {}).items():
            funds[f] = {"profit": profits, "accrued_daily": True}
        return backtest.store(
            funds, days, status=status, dividend=dividend, split=split
        )

    return build


def run(
    store: Path,
    orders: Mapping[str, list[tuple]] | None = None,
    *,
    fund: Mapping[str, Any] | None = None,
    base: Mapping[str, Any] | None = None,
    init: Callable[[Any], None] | None = None,
    days: pd.DatetimeIndex = DAYS,
) -> RunResult:
    """Run a strategy that places ``orders`` ("MM-DD" -> [(api function name, *args)]) with the fund mod on.

    What each call returned is kept, in order, as ``result.placed``.
    """
    placed: list[Any] = []
    strategy: dict[str, Any] = {"handle_bar": place(orders or {}, placed)}
    if init is not None:
        strategy["init"] = init
    result = harness.run(
        store,
        strategy,
        days,
        cash=CASH,
        base={"settlement": "instant", **(base or {})},
        fund={
            "fee_ratio": FEE,
            "subscription_limit": True,
            "status_limit": True,
            **(fund or {}),
        },
    )
    result.placed = placed
    return result


def units_of(result: RunResult, fund: str) -> float:
    position = result.portfolio.positions.get(fund)
    return 0.0 if position is None else position.quantity


def messages(caplog: pytest.LogCaptureFixture, level: int) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.levelno == level]


SUBSCRIBE = {"01-03": [("subscribe", "F1", 10_000)]}


@pytest.mark.parametrize(
    ("status", "fund", "orders", "cash", "units", "fees", "outcome"),
    [
        pytest.param(
            None,
            None,
            SUBSCRIBE,
            CASH_AFTER,
            UNITS,
            FEE_PAID,
            (ORDER_STATUS.FILLED, ""),
            id="subscription-with-fee",
        ),
        pytest.param(
            {("F1", "2024-01-03"): {"subscribe_upper_limit": 5000.0}},
            None,
            SUBSCRIBE,
            CASH
            - 4000
            * 1.25
            * (1 + FEE),  # capped to 5000 / 1.25 = 4000 whole units: 94950
            4000.0,
            4000 * 1.25 * FEE,  # 50
            (ORDER_STATUS.CANCELLED, ""),
            id="capped-subscription",
        ),
        pytest.param(
            {("F1", "2024-01-03"): {"subscribe_lower_limit": 20_000.0}},
            None,
            SUBSCRIBE,
            CASH,
            0.0,
            0.0,
            (
                ORDER_STATUS.REJECTED,
                "申购失败：申购金额" + AMOUNT_TEXT + "低于申购下限20000.0",
            ),
            id="under-the-lower-limit",
        ),
        pytest.param(
            {
                ("F1", "2024-01-03"): {
                    "subscribe_upper_limit": 5000.0,
                    "subscribe_lower_limit": 20_000.0,
                }
            },
            {"subscription_limit": False},
            SUBSCRIBE,
            CASH_AFTER,
            UNITS,
            FEE_PAID,
            (ORDER_STATUS.FILLED, ""),
            id="limits-switched-off",
        ),
        pytest.param(
            {("F1", "2024-01-03"): {"subscribe_status": "Suspended"}},
            None,
            SUBSCRIBE,
            CASH,
            0.0,
            0.0,
            (
                ORDER_STATUS.REJECTED,
                "基金F1 在 2024-01-03 不接受申购：申购状态为 Suspended",
            ),
            id="subscription-suspended",
        ),
        pytest.param(
            {("F1", "2024-01-03"): {"subscribe_status": "Close"}},
            {"status_limit": False},
            SUBSCRIBE,
            CASH_AFTER,
            UNITS,
            FEE_PAID,
            (ORDER_STATUS.FILLED, ""),
            id="status-check-switched-off",
        ),
        pytest.param(
            # a suspended redemption does not stop a subscription
            {("F1", "2024-01-03"): {"redeem_status": "Suspended"}},
            None,
            SUBSCRIBE,
            CASH_AFTER,
            UNITS,
            FEE_PAID,
            (ORDER_STATUS.FILLED, ""),
            id="only-redemption-suspended",
        ),
        pytest.param(
            None,
            None,
            {**SUBSCRIBE, "01-05": [("redeem", "F1")]},
            CASH_AFTER
            + UNITS * 1.20,  # every unit back at 01-05's 1.20, no fee: 99504.950625
            0.0,
            FEE_PAID,
            (ORDER_STATUS.FILLED, ""),
            id="redemption",
        ),
        pytest.param(
            None,
            None,
            {**SUBSCRIBE, "01-04": [("redeem", "F1", 2000.5)]},
            CASH_AFTER + 2000.5 * 1.30,  # 92600.652625
            UNITS - 2000.5,
            FEE_PAID,
            (ORDER_STATUS.FILLED, ""),
            id="partial-redemption",
        ),
        pytest.param(
            {("F1", "2024-01-05"): {"redeem_status": "Close"}},
            None,
            {**SUBSCRIBE, "01-05": [("redeem", "F1")]},
            CASH_AFTER,
            UNITS,
            FEE_PAID,
            (
                ORDER_STATUS.REJECTED,
                "基金F1 在 2024-01-05 不接受赎回：赎回状态为 Close",
            ),
            id="redemption-closed",
        ),
    ],
)
def test_one_fund_orders(make_store, status, fund, orders, cash, units, fees, outcome):
    result = run(make_store(status=status), orders, fund=fund)

    assert result.portfolio.cash == money(cash)
    assert units_of(result, "F1") == money(units)
    assert result.portfolio.transaction_cost == money(fees)
    last = result.placed[-1]
    assert (last.status, last.message) == outcome
    # the day's value: cash plus the units at 01-05's net value
    assert result.daily["total_value"].iloc[-1] == money(cash + units * 1.20)


def test_capped_subscription_warns_and_cancels_the_rest(make_store, caplog):
    caplog.set_level(logging.DEBUG)
    result = run(
        make_store(status={("F1", "2024-01-03"): {"subscribe_upper_limit": 5000.0}}),
        SUBSCRIBE,
    )

    order = result.placed[0]
    assert (order.quantity, order.filled_quantity) == (UNITS, 4000.0)
    assert (
        "申购金额 " + AMOUNT_TEXT + " 超过上限 5000.0，实际成交数量：4000.0"
        in messages(caplog, logging.WARNING)
    )
    assert result.summary["orders_capped"] == 1
    assert result.trades[["price", "quantity", "commission"]].values.tolist() == [
        [1.25, 4000.0, 50.0]
    ]


def test_subscriptions_of_one_day_share_the_cash(make_store):
    # 10,000 of cash: 8,000 into F1 leaves about 2,000 free, so a second 8,000 into F2 is refused.
    result = run(
        make_store(),
        {"01-03": [("subscribe", "F1", 8000), ("subscribe", "F2", 8000)]},
        base={"accounts": {"STOCK": 10_000.0}},
    )

    first, second = result.placed
    assert (
        first.status == ORDER_STATUS.FILLED and first.filled_quantity == 6336.63
    )  # 8000 / 1.2625
    assert second.status == ORDER_STATUS.REJECTED
    # free cash: 10000 - 6336.63 * 1.25 * 1.01 held for F1, its fee included
    assert "but only 2000.00 cash is free" in second.message
    assert result.portfolio.cash == money(10_000 - 6336.63 * 1.25 * 1.01)  # 2000.004625
    assert result.portfolio.cash >= 0


def test_amounts_a_strategy_passes(make_store):
    # a numpy number is an amount like any other
    result = run(make_store(), {"01-03": [("subscribe", "F1", np.int64(10_000))]})
    assert units_of(result, "F1") == UNITS

    # after the run, on its last day (01-05), with UNITS of F1 held
    bad = [
        (
            "subscribe",
            True,
            "subscription amount of fund F1 must be a positive number, got True",
        ),
        (
            "subscribe",
            0,
            "subscription amount of fund F1 must be a positive number, got 0",
        ),
        (
            "subscribe",
            math.inf,
            "subscription amount of fund F1 must be a positive number, got inf",
        ),
        (
            "subscribe",
            "100",
            "subscription amount of fund F1 must be a positive number, got '100'",
        ),
        (
            "redeem",
            True,
            "redemption of fund F1 must be a non-negative number of units, got True",
        ),
        (
            "redeem",
            -1,
            "redemption of fund F1 must be a non-negative number of units, got -1",
        ),
        (
            "redeem",
            math.nan,
            "redemption of fund F1 must be a non-negative number of units, got nan",
        ),
    ]
    for name, amount, message in bad:
        with pytest.raises(ValueError, match=re.escape(message)):
            getattr(quorvex.api, name)("F1", amount)
    for name, fund in [("subscribe", "F9"), ("redeem", "F9"), ("subscribe", 7)]:
        with pytest.raises(ValueError, match=re.escape(f"unknown fund: {fund!r}")):
            getattr(quorvex.api, name)(fund, 1000)
    # more units than held is an order refused with its reason, not an error that ends the run;
    # the units go by position, as units= (the documented keyword) or quantity= (its earlier name)
    for kwargs in [{}, {"units": UNITS + 1}, {"quantity": UNITS + 1}]:
        args = () if kwargs else (UNITS + 1,)
        order = quorvex.api.redeem("F1", *args, **kwargs)
        assert (order.status, order.message) == (
            ORDER_STATUS.REJECTED,
            f"赎回失败：基金F1 在 2024-01-05 申请赎回 {UNITS + 1} 份，可赎回份额 {UNITS} 份",
        )
    with pytest.raises(
        TypeError,
        match=re.escape(
            "redemption of fund F1: give the units once, as units= (or quantity=), not both (1 and 2)"
        ),
    ):
        quorvex.api.redeem("F1", units=1, quantity=2)


@pytest.mark.parametrize("reinvest", [False, True], ids=["cash", "reinvested"])
def test_dividend(make_store, reinvest):
    def init(context):
        context.dividend_reinvestment = reinvest

    result = run(make_store(), {"01-03": [("subscribe", "D", 10_000)]}, init=init)

    # booked on the ex date 01-04 for the units held at 01-03's close
    dividend = UNITS * 0.05  # 396.0395
    assert result.portfolio.dividends_received == money(dividend)
    daily = result.daily
    # 01-04: receivable, counted in the value but not yet in cash
    assert daily["cash"].iloc[2] == money(CASH_AFTER)
    assert daily["total_value"].iloc[2] == money(CASH_AFTER + UNITS * 1.30 + dividend)
    if reinvest:
        # paid on 01-05, bought at the net value of the ex date 01-04 (1.30): 8225.4357...
        units = UNITS + dividend / 1.30
        cash = CASH_AFTER
    else:
        units, cash = UNITS, CASH_AFTER + dividend  # 90396.042125
    assert units_of(result, "D") == pytest.approx(units, abs=1e-6)
    assert daily["cash"].iloc[3] == money(cash)
    assert daily["total_value"].iloc[3] == money(cash + units * 1.20)


def test_split_then_redeem_the_new_units(make_store):
    result = run(
        make_store(),
        {"01-03": [("subscribe", "S", 10_000)], "01-05": [("redeem", "S")]},
    )

    units = 3960.39  # 10000 / (2.50 * 1.01) = 3960.396...
    cost = units * 2.50 * 1.01  # 9999.98475
    split_units = units * 2  # 7920.78 from 01-04
    daily = result.daily
    assert daily["market_value"].iloc[2] == money(split_units * 1.30)  # 10297.014
    sale = result.trades.iloc[-1]
    assert (sale["side"], sale["position_effect"], sale["price"]) == (
        "SELL",
        "CLOSE",
        1.20,
    )
    assert sale["quantity"] == pytest.approx(split_units, abs=1e-9)
    assert result.portfolio.cash == money(
        CASH - cost + split_units * 1.20
    )  # 99504.951250
    assert "S" not in result.portfolio.positions


def test_a_fund_redeemed_in_full_and_bought_again_keeps_its_first_round(make_store):
    result = run(
        make_store(),
        {
            "01-02": [("subscribe", "F1", 10_000)],
            "01-03": [("redeem", "F1")],
            "01-04": [("subscribe", "F1", 5_000)],
            "01-05": [("redeem", "F1", 1000)],
        },
    )

    # round 1: 10000 / (1.00 * 1.01) = 9900.990... -> 9900.99 units for 9999.9999 (fee 99.0099),
    # all redeemed at 1.25 for 12376.2375, a gain of 2376.2376
    # round 2: 5000 / (1.30 * 1.01) = 3808.073... -> 3808.07 units for 4999.99591 (fee 49.50491),
    # 1.313 a unit; 1000 of them redeemed at 1.20 for 1200, which cost 1313.00: a loss of 113.00
    row = result.funds.set_index("order_book_id").loc["F1"]
    assert row["cash_in"] == money(9999.9999 + 4999.99591)  # 14999.99581
    assert row["cash_out"] == money(12376.2375 + 1200.0)  # 13576.2375
    assert row["fees"] == money(99.0099 + 49.50491)  # 148.51481
    assert row["realized_gain"] == money(2376.2376 - 113.0)  # 2263.2376
    assert row["quantity"] == pytest.approx(2808.07)
    assert row["market_value"] == money(2808.07 * 1.20)  # 3369.684
    assert row["unrealized_gain"] == money(2808.07 * (1.20 - 1.313))  # -317.31191


# A month of a money-market fund: January 2024's 22 trading days, income per 10,000 units each day
# (Mondays carry the weekend).
MONTH = pd.bdate_range("2024-01-02", "2024-01-31")
PROFITS = [
    0.50 + 0.01 * i + (0.9 if day.weekday() == 0 else 0.0)
    for i, day in enumerate(MONTH)
]


def test_a_month_of_money_market_income(make_store):
    store = make_store(
        nav={}, accrued={"MM": PROFITS}, days=MONTH, dividend=None, split=None
    )
    result = run(
        store,
        {"01-02": [("subscribe", "MM", 10_000)], "01-16": [("redeem", "MM", 4000)]},
        fund={"fee_ratio": 0.0},
        days=MONTH,
    )

    # 10,000 units bought on 01-02 at 1.00 start earning on 01-03; each day the units held at the
    # previous close grow by that day's income / 10,000. The 4,000 redeemed on Tuesday 01-16 still earn
    # that day's income, in cash: 4,000 x 0.60 / 10,000 = 0.24 (01-17 follows at once: nothing more).
    units = 10_000.0
    for day, profit in zip(MONTH[1:], PROFITS[1:], strict=True):
        if day == pd.Timestamp("2024-01-16"):
            units -= 4000
        units *= 1 + profit / 10_000
    redeemed_income = 4000 * PROFITS[10] / 10_000
    assert units_of(result, "MM") == money(units)
    assert result.portfolio.cash == money(CASH - 10_000 + 4000 + redeemed_income)
    assert result.daily["total_value"].iloc[-1] == money(
        CASH - 10_000 + 4000 + redeemed_income + units
    )
    assert result.portfolio.positions["MM"].accrued_income == money(
        units - 6000 + redeemed_income
    )
    # income before the redemption: 01-03 .. 01-15 on 10,000 units
    before = 10_000 * math.prod(1 + p / 10_000 for p in PROFITS[1:10])
    assert result.daily["market_value"].iloc[9] == money(before)


def test_data_service_refusal_leaves_funds_out_and_the_run_goes_on(
    make_store, monkeypatch, caplog
):
    def refuse(order_book_ids):
        raise PermissionDenied("no fund data for this account")

    monkeypatch.setattr(lumerac.fund, "get_dividend", refuse)
    caplog.set_level(logging.DEBUG)
    seen = []

    def init(context):
        seen.append(quorvex.api.instruments("F1"))

    result = run(make_store(), init=init)

    assert messages(caplog, logging.ERROR) == [
        "quorvex-mod-fund: permission error, disabled"
    ]
    assert seen == [None]
    assert len(result.daily) == len(DAYS)
    assert result.daily["total_value"].tolist() == [CASH] * len(DAYS)
    with pytest.raises(ValueError, match="unknown fund: 'F1'"):
        quorvex.api.subscribe("F1", 1000)


def test_not_a_backtest(make_store, caplog):
    caplog.set_level(logging.DEBUG)
    result = run(make_store(), base={"run_type": "PAPER_TRADING"})

    assert "quorvex-mod-fund: only support backtest, disabled" in messages(
        caplog, logging.INFO
    )
    assert not any("quorvex-mod-fund" in m for m in messages(caplog, logging.ERROR))
    assert result.env.data_proxy.instruments("F1") is None
    assert len(result.daily) == len(DAYS)


# --- fees as each fund charges them (fee_model "schedule"; the store's funds have no schedule of their own,
# so an ordinary fund follows the open-end default: 0.15% under 1 million, 1.5% on units held under 7 days)
SCHEDULE = {"fee_model": "schedule"}


def test_a_subscription_pays_its_funds_schedule(make_store):
    result = run(make_store(), SUBSCRIBE, fund=SCHEDULE)

    units = 7988.01  # 10000 / 1.0015 / 1.25 = 7988.0179...
    fee = 14.98  # 9985.0125 x 0.15% = 14.9775..., to the cent
    assert units_of(result, "F1") == units
    assert result.trades["commission"].tolist() == [fee]
    assert result.portfolio.cash == money(CASH - units * 1.25 - fee)  # 90000.0075


def test_money_market_parking_pays_nothing(make_store):
    store = make_store(
        nav={}, accrued={"MM": PROFITS}, days=MONTH, dividend=None, split=None
    )
    result = run(
        store,
        {"01-02": [("subscribe", "MM", 50_000)], "01-04": [("redeem", "MM", 20_000)]},
        fund=SCHEDULE,
        days=MONTH,
    )

    assert result.trades["commission"].tolist() == [0.0, 0.0]
    assert result.portfolio.transaction_cost == 0
    assert result.trades["quantity"].tolist() == [
        50_000.0,
        20_000.0,
    ]  # every unit of the amount


def positions_keep_lots() -> bool:
    from quorvex_mod_fund.position import FundPosition

    return hasattr(FundPosition("F1"), "lots")


@pytest.mark.skipif(not positions_keep_lots(), reason="fund positions keep no lots")
def test_a_round_trip_within_seven_days_pays_its_redemption_fee(make_store):
    # subscribed on 01-02 at 1.00, confirmed a trading day or two later, redeemed on 01-05 at 1.20
    result = run(
        make_store(),
        {"01-02": [("subscribe", "F1", 10_000)], "01-05": [("redeem", "F1")]},
        fund=SCHEDULE,
    )

    units = 9985.02  # 10000 / 1.0015 = 9985.0224...
    buy, sell = result.trades.to_dict("records")
    assert (buy["quantity"], buy["commission"]) == (
        units,
        14.98,
    )  # 9985.02 x 0.15% = 14.977...
    assert sell["quantity"] == units
    assert (
        sell["commission"] == 179.73
    )  # 9985.02 x 1.20 = 11982.024, x 1.5% = 179.73036
    # the report books that fee under the band of the units' holding: days from confirmation
    fees = result.tear_sheet.redemption_fees
    assert fees.to_dict() == {
        "under 7 days": 179.73,
        "7 days to a year": 0.0,
        "a year or longer": 0.0,
    }


def test_a_finished_run_lets_its_environment_go(make_store):
    """Runs one after the other in one process (a sweep) keep none of the finished ones: what the
    stores remember of a run (the dividends the account asked for, the split factors) goes with
    them."""
    result = run(
        make_store(),
        {"01-03": [("subscribe", "D", 10_000), ("subscribe", "S", 10_000)]},
    )
    assert result.portfolio.dividends_received > 0
    assert result.portfolio.positions["S"].quantity == 2 * 3960.39  # split on 01-04
    env = weakref.ref(result.env)
    del result
    Environment._env = None
    gc.collect()
    assert env() is None


@pytest.mark.parametrize(
    "missing",
    [
        ("all_instruments",),  # the funds the plug-in registered, from the data client
        (
            "get_previous_trading_date",
        ),  # the contract's get_next_trading_date(day before, -1)
        ("all_instruments", "get_previous_trading_date"),
    ],
)
def test_host_extras_with_an_equivalent_give_the_same_run(
    make_store, monkeypatch, caplog, missing
):
    """A host without these data-proxy extras: the same answers, orders and values, and no
    start-up line (nothing is off)."""
    from quorvex.data.data_proxy import DataProxy

    answers: list[Any] = []

    def handle_bar(context: Any, bar_dict: Any) -> None:
        day = f"{context.now:%m-%d}"
        answers.append(
            (
                sorted(f.order_book_id for f in quorvex.api.all_funds()),
                quorvex.api.fund_nav("F1", 3).to_dict(),
            )
        )
        if day == "01-02":
            quorvex.api.order_target_weights({"F1": 0.5, "D": 0.3})
        if day == "01-04":
            quorvex.api.order_target_value("F1", 10_000)

    def one_run() -> tuple[RunResult, list[str]]:
        caplog.clear()
        with caplog.at_level(logging.INFO):
            result = harness.run(
                make_store(), {"handle_bar": handle_bar}, DAYS, cash=CASH, fund={}
            )
        lines = [m for m in messages(caplog, logging.INFO) if "quorvex-mod-fund" in m]
        return result, lines

    full, full_lines = one_run()
    full_answers = answers[:]
    answers.clear()
    for name in missing:
        monkeypatch.delattr(DataProxy, name)
    plain, plain_lines = one_run()

    assert answers == full_answers
    assert full_answers[-1][0] == ["D", "F1", "F2", "S"]
    assert len(full_answers[-1][1]) == 3
    ids = ["exec_id", "order_id"]  # numbered on from the run before
    pd.testing.assert_frame_equal(
        plain.trades.drop(columns=ids), full.trades.drop(columns=ids)
    )
    assert len(full.trades) >= 3
    assert plain.daily["total_value"].tolist() == full.daily["total_value"].tolist()
    assert plain_lines == full_lines
