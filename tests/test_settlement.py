"""End-to-end runs with realistic settlement, on small stores whose figures are worked out by hand.

Subscribed units are confirmed on a later trading day (redeemable, and earning in a money-market fund,
from then on) and redemption cash arrives on a later trading day, each fund's delays read from its
instrument. Beside each run, the same one with ``--settlement instant`` where the two differ. Amounts are
chosen so that the units, cash and values can be computed by hand; the arithmetic is in the comments.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from typing import Any

import lumerac
import numpy as np
import pandas as pd
import pytest
import quorvex.api
from lumerac.store import create_store
from quorvex.const import ORDER_STATUS
from quorvex.environment import Environment

from quorvex_mod_fund import ledger
from quorvex_mod_fund.tools.backtest import RunResult, run_strategy


def money(value: float) -> Any:
    """Equal to the cent."""
    return pytest.approx(value, abs=0.005)


@pytest.fixture
def store(tmp_path: Path) -> Iterator[Callable[..., Path]]:
    """A store of ``funds`` ({id: dict of instrument columns and "nav"/"profit" lists}) over ``days``."""

    def build(
        funds: Mapping[str, Mapping[str, Any]],
        days: list[str],
        dividend: pd.DataFrame | None = None,
        status: Mapping[tuple[str, str], Mapping[str, Any]] | None = None,
        name: str = "funds.duckdb",
    ) -> Path:
        dates = pd.to_datetime(days)
        instruments = pd.DataFrame(
            [
                {
                    "order_book_id": fund,
                    "symbol": fund,
                    **{k: v for k, v in traits.items() if k not in ("nav", "profit")},
                }
                for fund, traits in funds.items()
            ]
        )
        nav, trading = [], []
        for fund, traits in funds.items():
            values = traits.get("nav") or [1.0] * len(days)
            profits = traits.get("profit") or [np.nan] * len(days)
            for day, value, profit in zip(dates, values, profits, strict=True):
                if value is None:  # no net value published that day
                    continue
                nav.append(
                    {
                        "order_book_id": fund,
                        "datetime": day,
                        "unit_net_value": value,
                        "daily_profit": profit,
                    }
                )
                row = {"subscribe_status": "Open", "redeem_status": "Open"}
                row.update((status or {}).get((fund, f"{day:%m-%d}"), {}))
                trading.append({"order_book_id": fund, "datetime": day, **row})
        path = tmp_path / name
        create_store(
            path,
            instruments=instruments,
            nav=pd.DataFrame(nav),
            transaction_status=pd.DataFrame(trading),
            dividend=dividend,
            trading_dates=dates,
        )
        return path

    yield build
    lumerac.reset()
    Environment._env = None


def run(
    path: Path,
    days: list[str],
    strategy: Mapping[str, Callable[..., Any]],
    *,
    settlement: str = "realistic",
    cash: float = 100_000.0,
    fee: float = 0.0,
) -> RunResult:
    config = {
        "base": {
            "start_date": days[0],
            "end_date": days[-1],
            "accounts": {"STOCK": cash},
            "settlement": settlement,
        },
        "mod": {"fund": {"fee_ratio": fee}},
        "extra": {"store": str(path)},
    }
    return run_strategy(dict(strategy), config)


def on(orders: Mapping[str, list[tuple]]) -> Callable[[Any, Any], None]:
    """handle_bar placing ``orders`` ("MM-DD" -> [(api function name, *args)])."""

    def handle_bar(context: Any, bar_dict: Any) -> None:
        for name, *args in orders.get(f"{context.now:%m-%d}", []):
            getattr(quorvex.api, name)(*args)

    return handle_bar


def units(result: RunResult, fund: str) -> float:
    position = result.portfolio.positions.get(fund)
    return 0.0 if position is None else position.quantity


def day(result: RunResult, date: str) -> pd.Series:
    return result.daily.loc[pd.Timestamp(date)]


# --- money-market income from the confirmation day ---------------------------------------------------

# Thursday, Friday, then Tuesday after the Monday holiday (2024-06-10), Wednesday, Thursday.
HOLIDAY_WEEK = ["2024-06-06", "2024-06-07", "2024-06-11", "2024-06-12", "2024-06-13"]
# Income per 10,000 units since the previous trading day: Tuesday's covers Saturday to Tuesday (4 days).
PROFIT = [0.5, 0.5, 2.0, 0.5, 0.5]
MM = {"MM": {"fund_type": "MoneyMarket", "accrued_daily": True, "profit": PROFIT}}

# Realistic: 10,000 units subscribed on Friday 06-07 are confirmed on Tuesday 06-11 (T+1) and earn from
# that day only: of Tuesday's four days, the last one, (1 + 2.0/10,000) ** (1/4); then all of 06-12, 06-13.
REALISTIC_MM = 10_000 * 1.0002**0.25 * 1.00005**2  # 10001.500... units
# Instant: units bought on Friday earn from the next trading day, the weekend and the holiday included.
INSTANT_MM = 10_000 * 1.0002 * 1.00005**2  # 10003.0005...


@pytest.mark.parametrize(
    ("settlement", "friday", "tuesday", "end_units"),
    [
        # Friday's close: units awaiting confirmation, at cost; Tuesday: confirmed, earning one day
        ("realistic", (0.0, 10_000.0), (10_000 * 1.0002**0.25, 0.0), REALISTIC_MM),
        ("instant", (10_000.0, 0.0), (10_000 * 1.0002, 0.0), INSTANT_MM),
    ],
)
def test_money_market_subscription_before_a_holiday(
    store, settlement, friday, tuesday, end_units
):
    result = run(
        store(MM, HOLIDAY_WEEK),
        HOLIDAY_WEEK,
        {"handle_bar": on({"06-07": [("subscribe", "MM", 10_000)]})},
        settlement=settlement,
    )

    assert units(result, "MM") == pytest.approx(end_units, rel=1e-12)
    for date, (market, unconfirmed) in (
        ("2024-06-07", friday),
        ("2024-06-11", tuesday),
    ):
        row = day(result, date)
        assert (row["market_value"], row["unconfirmed_value"]) == (
            money(market),
            money(unconfirmed),
        )
        assert row["total_value"] == money(90_000 + market + unconfirmed)
    assert result.portfolio.positions["MM"].accrued_income == money(end_units - 10_000)
    assert result.daily["total_value"].iloc[-1] == money(90_000 + end_units)


# --- money-market income of units redeemed ------------------------------------------------------------

# Units redeemed on T earn T's income and that of the calendar days before the next trading day N: N's
# record covers the k calendar days since T, of which they earn the first k - 1, compounded evenly. 50,000
# units are subscribed on the first day (confirmed the next); the income is paid in cash.
REDEMPTIONS = [
    pytest.param(
        # Monday to Friday; 15,000 redeemed on Wednesday 06-05 earn its 0.55 / 10,000; Thursday
        # follows at once: 15,000 x 0.000055 = 0.825
        ["2024-06-03", "2024-06-04", "2024-06-05", "2024-06-06", "2024-06-07"],
        [0.5, 0.5, 0.55, 0.5, 0.5],
        "06-05",
        15_000,
        15_000 * 0.000055,
        id="wednesday",
    ),
    pytest.param(
        # 15,000 redeemed on Friday 06-07 earn its 0.5 / 10,000 (0.75) and Saturday and Sunday of
        # Monday's 1.5 / 10,000 over three days: 15,000 x (1.00015 ** (2/3) - 1) = 1.49995
        ["2024-06-05", "2024-06-06", "2024-06-07", "2024-06-10", "2024-06-11"],
        [0.5, 0.5, 0.5, 1.5, 0.5],
        "06-07",
        15_000,
        15_000 * 0.00005 + 15_000 * (1.00015 ** (2 / 3) - 1),
        id="friday",
    ),
    pytest.param(
        # 20,000 redeemed on Monday 09-30, before a holiday to Friday 10-11: 09-30's 0.5 / 10,000 (1.00)
        # and 10 of the 11 days of 10-11's 5.5 / 10,000: 20,000 x (1.00055 ** (10/11) - 1) = 9.9998
        ["2024-09-26", "2024-09-27", "2024-09-30", "2024-10-11", "2024-10-14"],
        [0.5, 0.5, 0.5, 5.5, 0.5],
        "09-30",
        20_000,
        20_000 * 0.00005 + 20_000 * (1.00055 ** (10 / 11) - 1),
        id="before-a-holiday",
    ),
]


@pytest.mark.parametrize("settlement", ["realistic", "instant"])
@pytest.mark.parametrize(
    ("days", "profits", "on_day", "redeemed", "income"), REDEMPTIONS
)
def test_money_market_units_earn_through_the_day_before_the_next_trading_day(
    store, settlement, days, profits, on_day, redeemed, income
):
    mm = {"MM": {"fund_type": "MoneyMarket", "accrued_daily": True, "profit": profits}}
    first = days[0][5:]
    result = run(
        store(mm, days),
        days,
        {
            "handle_bar": on(
                {
                    first: [("subscribe", "MM", 50_000)],
                    on_day: [("redeem", "MM", redeemed)],
                }
            )
        },
        settlement=settlement,
    )

    # the redemption's units at 1.00, then their income (0.83, 2.25, 11.00)
    assert result.portfolio.cash == money(50_000 + redeemed + income)
    fund = result.funds.set_index("order_book_id").loc["MM"]
    assert fund["cash_out"] == money(redeemed + income)
    assert result.portfolio.positions["MM"].quantity > 50_000 - redeemed


# --- money-market income read from the day-bar records -----------------------------------------------

# June 2024 weekdays, the Monday 06-10 a holiday. A: subscribed, partly redeemed, redeemed in full (the
# holding let go) and subscribed again within the month, one day without income published; B, quoted at
# 100 on an exchange, subscribed twice and partly redeemed.
JUNE = [
    d
    for d in pd.bdate_range("2024-06-03", "2024-06-28").strftime("%Y-%m-%d")
    if d != "2024-06-10"
]
JUNE_MM = {
    "A": {
        "fund_type": "MoneyMarket",
        "accrued_daily": True,
        "profit": [0.5 + 0.01 * i if i != 7 else np.nan for i in range(len(JUNE))],
    },
    "B": {
        "fund_type": "MoneyMarket",
        "accrued_daily": True,
        "exchange": "XSHG",
        "profit": [0.45 + 0.02 * (i % 3) for i in range(len(JUNE))],
    },
}
JUNE_ORDERS = {
    "06-03": [("subscribe", "A", 30_000), ("subscribe", "B", 20_000)],
    "06-05": [("redeem", "A", 10_000)],
    "06-07": [("subscribe", "B", 10_000)],
    "06-12": [("redeem", "A")],
    "06-14": [("redeem", "B", 50)],
    "06-19": [("subscribe", "A", 15_000)],
    "06-21": [("redeem", "A", 5_000)],
}


@pytest.mark.parametrize("settlement", ["realistic", "instant"])
def test_money_market_income_read_from_the_bar_records_is_the_hosts_bars(
    store, monkeypatch, settlement
):
    path = store(JUNE_MM, JUNE)
    days_read = []
    of_day = ledger._IncomeColumns.of_day

    def read(columns: Any, day: int) -> tuple[float, float]:
        days_read.append(day)
        return of_day(columns, day)

    monkeypatch.setattr(ledger._IncomeColumns, "of_day", read)
    strategy = {"handle_bar": on(JUNE_ORDERS)}
    from_records = run(path, JUNE, strategy, settlement=settlement)
    assert days_read  # each day's income and price read from the records
    days_read.clear()
    monkeypatch.setattr(
        ledger.FundLedger,
        "_income_columns",
        lambda self, env, fund, day: ledger._FROM_HOST_BARS,
    )
    from_bars = run(path, JUNE, strategy, settlement=settlement)
    assert not days_read  # each day's bar from the host

    # the same to the last digit
    pd.testing.assert_frame_equal(from_records.daily, from_bars.daily, check_exact=True)
    ids = ["exec_id", "order_id"]  # numbered across runs
    pd.testing.assert_frame_equal(
        from_records.trades.drop(columns=ids),
        from_bars.trades.drop(columns=ids),
        check_exact=True,
    )
    pd.testing.assert_frame_equal(from_records.funds, from_bars.funds, check_exact=True)
    # every order filled; A earned income beside its 35,000 redeemed, and is held again
    assert len(from_records.trades) == len(sum(JUNE_ORDERS.values(), []))
    funds = from_records.funds.set_index("order_book_id")
    assert funds.loc["A", "cash_out"] > 35_000 and funds.loc["A", "quantity"] > 10_000


# --- a QDII redemption paid a week later, then spent --------------------------------------------------

JANUARY = [f"2024-01-{d:02d}" for d in (2, 3, 4, 5, 8, 9, 10, 11, 12, 15, 16)]
QDII_FUNDS = {
    # confirmation T+2, redemption cash T+7: the QDII defaults, taken from the fund type
    "Q": {
        "fund_type": "QDII",
        "nav": [1.00, 1.05, 1.10, 1.20, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0],
    },
    # confirm_days and redemption_cash_days given in the instrument table
    "E": {
        "fund_type": "Equity",
        "confirm_days": 1,
        "redemption_cash_days": 3,
        "nav": [1.0] * 11,
    },
}
Q_UNITS = (
    9900.99  # 10,000 / (1.00 * 1.01) = 9900.990...; cost 9900.99 * 1.01 = 9999.9999
)
Q_PROCEEDS = Q_UNITS * 1.10  # redeemed on 01-04 at 1.10, no redemption fee: 10891.089


def spend_free_cash(context: Any, bar_dict: Any) -> None:
    """Subscribe E with whatever cash is free once it is at least 1,000."""
    account = context.portfolio.stock_account
    free = account.cash - account.frozen_cash
    if free >= 1000:
        quorvex.api.subscribe("E", math.floor(free * 100) / 100)


def test_qdii_redemption_cash_arrives_a_week_later_and_is_spent(store):
    placed = []

    def handle_bar(context, bar_dict):
        today = f"{context.now:%m-%d}"
        if today == "01-02":
            placed.append(quorvex.api.subscribe("Q", 10_000))
        elif (
            today == "01-03"
        ):  # units of 01-02 are confirmed on 01-04 (T+2): nothing to redeem yet
            placed.append(quorvex.api.redeem("Q", 100))
        elif today == "01-04":
            placed.append(quorvex.api.redeem("Q"))
        spend_free_cash(context, bar_dict)

    result = run(
        store(QDII_FUNDS, JANUARY),
        JANUARY,
        {"handle_bar": handle_bar},
        cash=10_000.0,
        fee=0.01,
    )

    bought, refused, redeemed = placed
    assert bought.filled_quantity == Q_UNITS and bought.cash_amount == 10_000.0
    assert (refused.status, refused.message) == (
        ORDER_STATUS.REJECTED,
        "赎回失败：基金Q 在 2024-01-03 申请赎回 100.0 份，可赎回份额 0.0 份",
    )
    assert (
        redeemed.status == ORDER_STATUS.FILLED and redeemed.filled_quantity == Q_UNITS
    )
    cash_left = 10_000 - Q_UNITS * 1.01  # 0.0001
    # 01-04 to 01-12: the proceeds are in transit, in the value but not spendable
    for date in JANUARY[2:9]:
        row = day(result, date)
        assert (row["cash"], row["cash_in_transit"]) == (
            money(cash_left),
            money(Q_PROCEEDS),
        )
        assert row["total_value"] == money(cash_left + Q_PROCEEDS)
    # 7 trading days after 01-04 is 01-15: the cash arrives before the strategy's day and is spent
    spent = math.floor((cash_left + Q_PROCEEDS) * 100) / 100  # 10891.08
    e_units = math.floor(spent / 1.01 * 100) / 100  # 10783.24, cost 10891.0724
    e_trade = result.trades.loc[result.trades["order_book_id"] == "E"]
    assert e_trade["datetime"].dt.strftime("%m-%d").tolist() == ["01-15"]
    assert e_trade["quantity"].tolist() == [e_units]
    row = day(result, "2024-01-15")
    assert row["cash_in_transit"] == 0.0
    assert row["cash"] == money(cash_left + Q_PROCEEDS - e_units * 1.01)
    assert row["unconfirmed_value"] == money(e_units * 1.01)  # confirmed on 01-16 (T+1)
    assert day(result, "2024-01-16")["market_value"] == money(e_units)
    assert result.summary["orders_rejected"] == 1


def test_instant_settlement_pays_the_redemption_on_its_day(store):
    result = run(
        store(QDII_FUNDS, JANUARY),
        JANUARY,
        {
            "handle_bar": lambda context, bar_dict: (
                quorvex.api.subscribe("Q", 10_000)
                if f"{context.now:%m-%d}" == "01-02"
                else quorvex.api.redeem("Q")
                if f"{context.now:%m-%d}" == "01-04"
                else spend_free_cash(context, bar_dict)
            )
        },
        cash=10_000.0,
        fee=0.01,
        settlement="instant",
    )
    assert (result.daily["cash_in_transit"] == 0).all()
    assert (result.daily["unconfirmed_value"] == 0).all()
    assert day(result, "2024-01-04")["cash"] == money(
        10_000 - Q_UNITS * 1.01 + Q_PROCEEDS
    )
    e_trade = result.trades.loc[result.trades["order_book_id"] == "E"]
    assert e_trade["datetime"].dt.strftime("%m-%d").tolist() == ["01-05"]


# --- a rebalance across settlement ----------------------------------------------------------------------

REBALANCE_FUNDS = {
    "B": {"fund_type": "Bond", "nav": [1.0] * 11},  # confirmation T+1, cash T+2
    "E": {
        "fund_type": "Equity",
        "nav": [1.0, 1.0, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5],
    },
}


@pytest.mark.parametrize(
    ("settlement", "b_bought_on"),
    [
        # E redeemed on 01-05; its cash arrives 3 trading days later (01-10) and buys B that day
        ("realistic", "01-10"),
        # paid at the redemption's matching on 01-05; B is bought before the next day's trading
        ("instant", "01-08"),
    ],
)
def test_rebalance_by_weight_across_settlement(store, settlement, b_bought_on, caplog):
    caplog.set_level(logging.INFO)
    result = run(
        store(REBALANCE_FUNDS, JANUARY),
        JANUARY,
        {
            "handle_bar": on(
                {
                    "01-02": [("order_target_weights", {"B": 0.6, "E": 0.4})],
                    # seen on 01-05: E at 01-04's 1.5, so 60,000 + 40,000 * 1.5 = 120,000 in all;
                    # targets B 72,000 and E 48,000: 8,000 units of E out, 12,000 into B
                    "01-05": [("order_target_weights", {"B": 0.6, "E": 0.4})],
                }
            )
        },
        settlement=settlement,
    )

    trades = [
        (f"{t.datetime:%m-%d}", t.order_book_id, t.side, t.quantity)
        for t in result.trades.itertuples()
    ]
    assert trades == [
        ("01-02", "B", "BUY", 60_000.0),
        ("01-02", "E", "BUY", 40_000.0),
        ("01-05", "E", "SELL", 8000.0),
        (b_bought_on, "B", "BUY", 12_000.0),
    ]
    assert result.summary["orders_rejected"] == 0
    assert units(result, "B") == 72_000.0 and units(result, "E") == 32_000.0
    assert result.daily["total_value"].iloc[-1] == money(120_000)
    if settlement == "realistic":
        # the shortfall waits while the redemption cash is in transit, and says so
        pending = [m for m in caplog.messages if "基金B 尚待申购 12000.00" in m]
        assert pending and pending[0].startswith("2024-01-05")
        assert day(result, "2024-01-09")["cash_in_transit"] == money(12_000)


def test_the_ledgers_day_figures_are_the_daily_record(store):
    from quorvex_mod_fund.ledger import cash_in_transit, day_figures

    days = JANUARY[:4]
    result = run(
        store({f: {"fund_type": t} for f, t in (("B", "Bond"), ("E", "Equity"))}, days),
        days,
        {
            "handle_bar": on(
                {
                    "01-02": [("subscribe", "B", 50_000), ("subscribe", "E", 20_000)],
                    "01-04": [("redeem", "B", 10_000)],  # its cash arrives on 01-08
                    "01-05": [("subscribe", "E", 5_000)],  # confirmed on 01-08
                }
            )
        },
    )
    account = result.portfolio.stock_account
    figures = day_figures(result.env, account)
    last = result.daily.iloc[-1]
    assert figures == {
        "cash": last["cash"],
        "market_value": last["market_value"],
        "unconfirmed_value": last["unconfirmed_value"],
        "cash_in_transit": last["cash_in_transit"],
        "dividend_receivable": 0.0,
        "total_value": last["total_value"],
    }
    assert (figures["cash_in_transit"], figures["unconfirmed_value"]) == (
        money(10_000),
        money(5_000),
    )
    assert cash_in_transit(result.env, account) == figures["cash_in_transit"]


def test_a_monthly_60_40_plan_has_no_rejection(store):
    months = [
        f"2024-{m:02d}-{d:02d}"
        for m in range(1, 7)
        for d in (2, 3, 4, 5, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19, 22, 23, 24, 25, 26)
        if pd.Timestamp(f"2024-{m:02d}-{d:02d}").weekday() < 5
    ]
    rng = np.random.default_rng(3)
    funds = {
        "B": {"fund_type": "Bond", "nav": list(np.round(np.cumprod(1 + rng.normal(2e-4, 2e-3, len(months))), 4))},
        "E": {"fund_type": "Equity", "nav": list(np.round(np.cumprod(1 + rng.normal(3e-4, 2e-2, len(months))), 4))},
    }  # fmt: skip
    seen = {"month": None}

    def handle_bar(context, bar_dict):
        if context.now.month != seen["month"]:
            seen["month"] = context.now.month
            quorvex.api.deposit(2000)
            quorvex.api.order_target_weights({"B": 0.6, "E": 0.4})

    result = run(store(funds, months), months, {"handle_bar": handle_bar}, fee=0.0015)

    assert result.summary["orders_rejected"] == 0
    assert result.summary["orders_filled"] >= 12
    value = result.daily["total_value"].iloc[-1]
    b_share = result.portfolio.positions["B"].market_value / value
    assert b_share == pytest.approx(0.6, abs=0.03)


# --- dividends go to the units confirmed at book closure ----------------------------------------------

DIVIDEND = pd.DataFrame(
    {
        "order_book_id": ["D"],
        "ex_dividend_date": pd.to_datetime(["2024-01-04"]),
        "book_closure_date": pd.to_datetime(["2024-01-03"]),
        "payable_date": pd.to_datetime(["2024-01-05"]),
        "dividend_before_tax": [0.05],
    }
)


@pytest.mark.parametrize(
    ("subscribed", "settlement", "paid"),
    [
        (
            "01-02",
            "realistic",
            10_000 * 0.05,
        ),  # confirmed on 01-03, the book closure: paid
        (
            "01-03",
            "realistic",
            0.0,
        ),  # confirmed on 01-04, after the book closure: nothing
        ("01-03", "instant", 10_000 * 0.05),  # held at 01-03's close: paid
    ],
)
def test_dividend_to_the_units_confirmed_at_book_closure(
    store, subscribed, settlement, paid
):
    funds = {"D": {"fund_type": "Bond", "nav": [1.0] * 4}}
    days = JANUARY[:4]
    result = run(
        store(funds, days, dividend=DIVIDEND),
        days,
        {"handle_bar": on({subscribed: [("subscribe", "D", 10_000)]})},
        settlement=settlement,
    )
    assert result.portfolio.dividends_received == money(paid)
    assert result.portfolio.positions["D"].dividends_received == money(paid)
    assert result.portfolio.cash == money(90_000 + paid)


# --- nothing on day T tells NAV(T) ---------------------------------------------------------------------

PROBE_DAYS = JANUARY[:4]
PROBE_VARIANTS = {
    "nav 1.25": ({"F1": [1.0, 1.25, 1.3, 1.2]}, None),
    "nav 1.40": ({"F1": [1.0, 1.40, 1.3, 1.2]}, None),
    "no nav": ({"F1": [1.0, None, 1.3, 1.2]}, None),
    "suspended": ({"F1": [1.0, 1.25, 1.3, 1.2]}, {("F1", "01-03"): {"subscribe_status": "Suspended"}}),
}  # fmt: skip

#: Fields of an order that name it rather than describe it.
_ORDER_NAMES = {"order_id"}


def snapshot(context: Any) -> dict[str, Any]:
    """Everything the probe can read about its orders, positions and portfolio."""
    account = context.portfolio.stock_account
    positions = {
        oid: {k: v for k, v in vars(p).items() if k != "lots"}
        | {
            "lots": [
                vars(lot) if hasattr(lot, "__dict__") else repr(lot) for lot in p.lots
            ],
            "market_value": p.market_value,
            "unconfirmed_value": p.unconfirmed_value,
            "redeemable": p.redeemable_quantity,
        }
        for oid, p in account.positions.items()
    }
    return {
        "cash": account.cash,
        "frozen": account.frozen_cash,
        "total": account.total_value,
        "market": account.market_value,
        "unconfirmed": account.unconfirmed_value,
        "transit": account.cash_in_transit,
        "positions": repr(positions),
        "open": [order_fields(o) for o in quorvex.api.get_open_orders()],
    }


def order_fields(order: Any) -> dict[str, Any]:
    if order is None:
        return {}
    fields = {k: repr(v) for k, v in vars(order).items() if k not in _ORDER_NAMES}
    fields["style"] = type(order.style).__name__
    return fields


@pytest.mark.parametrize("moment", ["before_trading", "handle_bar"])
def test_a_probe_cannot_learn_the_days_net_value(store, moment):
    seen: dict[str, list[Any]] = {}
    matched: dict[str, Any] = {}
    for name, (nav, status) in PROBE_VARIANTS.items():
        record: list[Any] = []
        placed: list[Any] = []

        def probe(context, bar_dict=None, record=record, placed=placed):
            if f"{context.now:%m-%d}" == "01-02":
                quorvex.api.subscribe("F1", 50_000)
            if f"{context.now:%m-%d}" != "01-03":
                return
            record.append(snapshot(context))
            for call in (
                lambda: quorvex.api.subscribe("F1", 10_000),
                lambda: quorvex.api.redeem("F1", 100),  # confirmed on 01-03: redeemable
                lambda: quorvex.api.redeem(
                    "F1", 10**9
                ),  # refused: more than redeemable
                lambda: quorvex.api.order_target_value("F1", 30_000),
                lambda: quorvex.api.fund_nav("F1", 5).to_dict(),
                lambda: quorvex.api.history_bars("F1", 5, "1d", "close").tolist(),
            ):
                result = call()
                placed.extend(result if isinstance(result, list) else [result])
                record.append(
                    [
                        order_fields(o) if hasattr(o, "order_book_id") else o
                        for o in placed
                    ]
                )
            record.append(snapshot(context))

        path = store(
            {"F1": {"fund_type": "Equity", "nav": nav["F1"]}},
            PROBE_DAYS,
            status=status,
            name=f"{name}.duckdb",
        )
        run(path, PROBE_DAYS, {moment: probe}, fee=0.01)
        seen[name] = record
        matched[name] = [
            (o.status, o.filled_quantity) for o in placed if hasattr(o, "status")
        ]

    first = seen["nav 1.25"]
    assert len(first) == 8
    for name, record in seen.items():
        assert record == first, name
    # while the matching that follows did see the day: units, and the reasons of the refusals
    assert len({tuple(m) for m in matched.values()}) == len(PROBE_VARIANTS)


# --- what a rebalance leaves undone is on record ----------------------------------------------------


def test_a_rebalance_that_skips_a_suspended_fund_says_so(store, tmp_path, capsys):
    from quorvex_mod_fund.tools.cli import main

    days = JANUARY[:4]
    path = store(
        {"B": {"fund_type": "Bond"}, "E": {"fund_type": "Equity"}},
        days,
        # published on 01-02, read by the rebalance of 01-03: E takes no subscriptions
        status={("E", "01-02"): {"subscribe_status": "Suspended"}},
    )
    strategy = tmp_path / "plan.py"
    strategy.write_text(
        "def handle_bar(context, bar_dict):\n"
        "    if context.now.day == 3:\n"
        "        order_target_weights({'B': 0.5, 'E': 0.4})\n"
    )
    out = tmp_path / "out"
    argv = ["run", str(strategy), "--store", str(path), "--quiet"]
    argv += ["--start", days[0], "--end", days[-1], "--cash", "100000"]
    assert main([*argv, "--output", str(out)]) == 0
    printed = capsys.readouterr()
    assert "  1 subscription not placed: subscriptions suspended\n" in printed.out
    assert "不申购" not in printed.err  # the mod's own note only with --verbose

    written = pd.read_csv(out / "decisions.csv", dtype={"order_book_id": str})
    assert written[
        ["date", "order_book_id", "side", "amount", "action", "reason"]
    ].to_dict("records") == [
        {
            "date": "2024-01-03",
            "order_book_id": "E",
            "side": "subscribe",
            "amount": 40_000.0,
            "action": "not placed",
            "reason": "subscriptions suspended",
        }
    ]
    orders = pd.read_csv(out / "orders.csv")
    assert orders["order_book_id"].tolist() == [
        "B"
    ]  # E was never ordered, so never rejected

    assert main([*argv, "--verbose"]) == 0
    assert "2024-01-03: 基金E 的 40000.00 不申购：上一交易日申购状态为 Suspended" in (
        capsys.readouterr().err
    )


def test_a_share_under_the_lower_limit_waits_for_the_cash_on_its_way(store):
    # E takes subscriptions of 20,000 or more. On 01-04 the rebalance owes E 40,000 but only
    # 10,000 is free until B's redemption cash arrives on 01-08: the whole amount waits and is
    # subscribed then, instead of being dropped because today's share is under the limit.
    days = JANUARY[:6]
    limit = {"subscribe_lower_limit": 20_000.0}
    path = store(
        {"B": {"fund_type": "Bond"}, "E": {"fund_type": "Equity"}},
        days,
        status={("E", day[5:]): limit for day in days},
    )
    result = run(
        path,
        days,
        {
            "handle_bar": on(
                {
                    "01-02": [("subscribe", "B", 90_000)],
                    "01-04": [("order_target_weights", {"B": 0.5, "E": 0.4})],
                }
            )
        },
    )
    assert units(result, "E") == 40_000
    assert units(result, "B") == 50_000
    decisions = result.decisions[["date", "order_book_id", "action", "reason"]]
    assert decisions.to_dict("records") == [
        {
            "date": d,
            "order_book_id": "E",
            "action": "waiting",
            "reason": "cash in transit",
        }
        for d in ("2024-01-04", "2024-01-05")
    ]
